// Open streams in the inspector with the scripted bridge: a row listed pending, growing and ending with
// how it ended; the WebSocket messages and Server-Sent Events of an open exchange, read again while it
// is open; "Send again" on the visitor's messages only.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { b64, detail, eventually, exchangeWith, openInspector, setUp, text, tunnel } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.close());

const T = tunnel();
// Streams: started three seconds ago, no answer head or body yet unless a test says otherwise.
const exchange = exchangeWith(() => ({
  started_at: new Date(Date.now() - 3000).toISOString(),
  duration_us: 0,
  response_headers: [],
  response_body_size: 0,
  kind: 'http',
}));
function item(index, overrides = {}) {
  return {
    index,
    at: new Date().toISOString(),
    from: 'visitor',
    type: 'text',
    size: 5,
    cut: false,
    compressed: false,
    undecoded: false,
    close_code: null,
    close_reason: '',
    id: '',
    event: '',
    data: b64('hello'),
    ...overrides,
  };
}

const inspect = (script) => openInspector(env, script);

const row = (page, seq) => page.locator(`[data-testid=exchange-row][data-seq='${seq}']`);

describe('open streams', () => {
  it('lists a stream pending, grows it while open, and ends it with how it ended', async () => {
    const sse = [['content-type', 'text/event-stream']];
    const { page, bridge } = await inspect({
      answers: {
        get_tunnel_requests: [
          { ok: [exchange(1, { status: 0, open: true }), exchange(2)] },
          { ok: [exchange(1, { status: 200, open: true, response_headers: sse, response_body_size: 2048 }), exchange(2)] },
          {
            ok: [
              exchange(1, { response_headers: sse, response_body_size: 4096, duration_us: 4_000_000, end: 'reset by the public client' }),
              exchange(2),
              exchange(3),
            ],
          },
        ],
      },
    });
    const first = row(page, 1);
    await eventually(async () => assert.equal(await first.locator('[data-testid=exchange-status]').innerText(), 'pending'));
    assert.equal(await first.getAttribute('data-open'), 'true');
    assert.match(await first.locator('[data-testid=exchange-kind]').innerText(), /open/);
    assert.match(await first.locator('[data-testid=exchange-duration]').innerText(), /so far$/);
    assert.equal(await row(page, 2).locator('[data-testid=exchange-kind]').count(), 0, 'a finished HTTP row has no badge');

    await eventually(async () => assert.equal(await first.locator('[data-testid=exchange-status]').innerText(), '200'), 3000);
    assert.equal(await first.locator('[data-testid=exchange-sizes]').innerText(), '0 B / 2 KB');
    await eventually(async () => assert.equal(await row(page, 3).count(), 1), 3000);
    assert.equal(await first.getAttribute('data-open'), null);
    assert.equal(await first.locator('[data-testid=exchange-sizes]').innerText(), '0 B / 4 KB');
    assert.equal(await first.locator('[data-testid=exchange-end]').innerText(), 'reset by the public client');
    assert.equal(await first.locator('[data-testid=exchange-duration]').innerText(), '4 s');

    // While a row is open the list is asked again from it; once none is, only for newer ones.
    await eventually(async () => {
      const afters = (await bridge.callsTo('get_tunnel_requests')).map((c) => c.args.after);
      assert.deepEqual(afters.slice(0, 4), [null, 0, 0, 3]);
    }, 3000);
  });

  it('shows the WebSocket messages of an open exchange as they come, and sends a visitor message again', async () => {
    const ws = exchange(4, { kind: 'websocket', status: 101, open: true, method: 'GET', path: '/chat' });
    const { page, bridge } = await inspect({
      defaults: {
        get_tunnel_requests: { ok: [ws] },
        get_tunnel_request: { ok: detail(ws) },
        get_tunnel_messages: { ok: [] },
        resend_ws_message: { ok: null },
      },
      answers: {
        get_tunnel_messages: [
          { ok: [item(1), item(2, { from: 'service', data: b64('hi there'), size: 8 })] },
          { ok: [] },
          {
            ok: [
              item(3, { type: 'binary', data: Buffer.from([0, 1, 0xfe]).toString('base64'), size: 3 }),
              item(4, { from: 'service', type: 'close', data: '', size: 5, close_code: 1000, close_reason: 'bye' }),
            ],
          },
        ],
      },
    });
    await row(page, 4).click();
    const items = page.locator('[data-testid=stream-item]');
    await eventually(async () => assert.equal(await items.count(), 2));
    assert.equal(await items.nth(0).locator('[data-testid=stream-item-data]').innerText(), 'hello');
    assert.equal(await items.nth(0).getAttribute('data-from'), 'visitor');
    assert.equal(await items.nth(1).locator('[data-testid=stream-item-data]').innerText(), 'hi there');
    await eventually(async () => assert.equal(await items.count(), 4), 4000);
    assert.equal(await items.nth(2).locator('[data-testid=stream-item-data]').innerText(), '00 01 fe');
    assert.equal(await items.nth(3).locator('[data-testid=stream-item-data]').innerText(), '1000 bye');
    // Each poll asks only for what came after the last item seen.
    const afters = (await bridge.callsTo('get_tunnel_messages')).map((c) => c.args.after);
    assert.deepEqual(afters.slice(0, 3), [null, 2, 2]);
    // "Send again" is offered on the visitor's text and binary messages only.
    assert.equal(await items.nth(0).locator('[data-testid=send-again]').count(), 1);
    assert.equal(await items.nth(1).locator('[data-testid=send-again]').count(), 0);
    assert.equal(await items.nth(3).locator('[data-testid=send-again]').count(), 0);
    await items.nth(0).locator('[data-testid=send-again]').click();
    await eventually(async () => assert.equal(await text(page, '[data-testid=stream-item] >> nth=0 >> [data-testid=send-again]'), 'Sent again'));
    assert.deepEqual((await bridge.callsTo('resend_ws_message')).map((c) => c.args), [
      { tunnelId: T.id, seq: 4, index: 1 },
    ]);

    // The connection ends: the list is read once more from the last item, nothing is doubled, and there
    // is nothing to send again on.
    const ended = { ...ws, open: undefined, end: 'completed', duration_us: 5_000_000 };
    await bridge.setDefault('get_tunnel_request', { ok: detail(ended) });
    await bridge.setDefault('get_tunnel_requests', { ok: [ended] });
    await eventually(async () => assert.equal(await text(page, '[data-testid=detail-end]'), '· completed'), 4000);
    await eventually(async () => assert.equal((await bridge.callsTo('get_tunnel_messages')).at(-1).args.after, 4));
    assert.equal(await items.count(), 4);
    assert.equal(await items.nth(0).locator('[data-testid=send-again]').isDisabled(), true);
  });

  it('lists the events of a Server-Sent Events answer', async () => {
    const sse = exchange(5, { response_headers: [['content-type', 'text/event-stream; charset=utf-8']] });
    const { page } = await inspect({
      defaults: {
        get_tunnel_requests: { ok: [sse] },
        get_tunnel_request: { ok: detail(sse) },
        get_tunnel_messages: { ok: [] },
      },
      answers: {
        get_tunnel_messages: [{ ok: [item(7, { from: 'service', type: 'event', id: '42', event: 'tick', data: b64('{"n":1}'), size: 7 })] }],
      },
    });
    await row(page, 5).click();
    const items = page.locator('[data-testid=stream-item]');
    await eventually(async () => assert.equal(await items.count(), 1));
    assert.equal(await items.locator('[data-testid=stream-item-id]').innerText(), 'id 42');
    assert.equal(await items.locator('[data-testid=stream-item-type]').innerText(), 'tick');
    assert.equal(await items.locator('[data-testid=stream-item-data]').innerText(), '{"n":1}');
    assert.equal(await items.locator('[data-testid=send-again]').count(), 0);
  });
});
