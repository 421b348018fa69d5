// The one way the page reaches the backend: named commands through the webview's message handler.

interface IpcHandler {
  postMessage(message: { name: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: IpcHandler } };
  }
}

/**
 * Invokes a backend command with its (camelCase) arguments.
 * Resolves with the command's JSON result. Rejects with the backend's error text as a plain string
 * (WebKit delivers it as an Error whose message is the text); any other rejection value is passed on
 * unchanged, so callers can tell a text from something that is not one.
 */
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.ipc;
  if (!handler) return Promise.reject('Command bridge unavailable');
  let reply: Promise<unknown>;
  try {
    reply = Promise.resolve(handler.postMessage({ name, args }));
  } catch (e) {
    reply = Promise.reject(e);
  }
  return reply.then(
    (value) => value as T,
    (e: unknown) => {
      throw e instanceof Error ? e.message : e;
    },
  );
}
