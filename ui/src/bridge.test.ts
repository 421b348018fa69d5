import { afterEach, describe, expect, it } from 'vitest';
import { invoke } from './bridge';

type Post = (m: { name: string; args: Record<string, unknown> }) => Promise<unknown>;

function installBridge(post: Post) {
  (globalThis as { window?: unknown }).window = { webkit: { messageHandlers: { ipc: { postMessage: post } } } };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('invoke', () => {
  it('posts the name and the arguments, an empty object by default, and resolves with the result', async () => {
    const posted: unknown[] = [];
    installBridge(async (m) => {
      posted.push(m);
      return [{ id: 'a' }];
    });
    await expect(invoke('get_tunnels')).resolves.toEqual([{ id: 'a' }]);
    await expect(invoke('close_tunnel', { tunnelId: 'x' })).resolves.toEqual([{ id: 'a' }]);
    expect(posted).toEqual([
      { name: 'get_tunnels', args: {} },
      { name: 'close_tunnel', args: { tunnelId: 'x' } },
    ]);
  });

  it.each([
    ['an Error (as WebKit rejects) becomes its message', new Error('Server error: taken'), 'Server error: taken'],
    ['a string stays the string', 'Tunnel not found', 'Tunnel not found'],
    ['an object stays an object', { code: 1 }, { code: 1 }],
    ['undefined stays undefined', undefined, undefined],
  ])('rejection: %s', async (_name, reason, expected) => {
    installBridge(() => Promise.reject(reason));
    const outcome = await invoke('create_tunnel').then(
      () => 'resolved',
      (e: unknown) => e,
    );
    expect(outcome).toStrictEqual(expected);
  });

  it('turns a synchronous throw of the handler into a rejection', async () => {
    installBridge(() => {
      throw new Error('cannot post');
    });
    await expect(invoke('get_tunnels')).rejects.toBe('cannot post');
  });

  it('rejects with a text when there is no bridge', async () => {
    (globalThis as { window?: unknown }).window = {};
    const e = await invoke('get_tunnels').catch((x: unknown) => x);
    expect(typeof e).toBe('string');
  });
});
