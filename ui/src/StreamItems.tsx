// What travels inside a stream, as the inspector lists it: the WebSocket messages of an upgraded exchange
// each way, or the events of a Server-Sent Events answer. Read again every second while the stream is
// open; once more when it has ended.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from './bridge';
import { decodeBase64, formatDuration } from './body';
import { formatBytes, rejectionText } from './format';
import type { StreamItem } from './types';

const POLL_MS = 1000;
/** Items shown at most: the newest. */
const SHOWN = 1000;
/** Characters of a text payload shown in a row, bytes of a binary one. */
const TEXT_SHOWN = 2000;
const HEX_SHOWN = 64;

interface Props {
  tunnelId: string;
  seq: number;
  open: boolean;
  /** WebSocket messages (with "Send again" on the visitor's) or Server-Sent Events. */
  kind: 'websocket' | 'sse';
  onError: (text: string) => void;
}

function payloadText(item: StreamItem): string {
  const bytes = decodeBase64(item.data);
  if (item.type === 'binary') {
    const hex = [...bytes.subarray(0, HEX_SHOWN)].map((b) => b.toString(16).padStart(2, '0')).join(' ');
    return bytes.length > HEX_SHOWN ? `${hex} …` : hex;
  }
  const text = new TextDecoder().decode(bytes);
  return text.length > TEXT_SHOWN ? `${text.slice(0, TEXT_SHOWN)}…` : text;
}

function closeText(item: StreamItem): string {
  if (item.close_code === null) return 'no status';
  return item.close_reason === '' ? `${item.close_code}` : `${item.close_code} ${item.close_reason}`;
}

export function StreamItems({ tunnelId, seq, open, kind, onError }: Props) {
  const [items, setItems] = useState<StreamItem[]>([]);
  const [failure, setFailure] = useState('');
  const [sent, setSent] = useState<ReadonlySet<number>>(new Set());
  const [sending, setSending] = useState<number | null>(null);

  // The last item read of this exchange: reading goes on from it when the exchange ends.
  const last = useRef<{ seq: number; index: number | null }>({ seq, index: null });
  if (last.current.seq !== seq) last.current = { seq, index: null };
  useEffect(() => setItems([]), [tunnelId, seq]);

  useEffect(() => {
    let stopped = false;
    let timer: number | undefined;
    const poll = async () => {
      if (stopped) return;
      try {
        const after = last.current.index;
        const more = await invoke<StreamItem[]>('get_tunnel_messages', { tunnelId, seq, after });
        if (stopped) return;
        setFailure('');
        if (more.length > 0) {
          last.current = { seq, index: more[more.length - 1].index };
          setItems((list) => {
            const known = new Set(list.map((i) => i.index));
            return [...list, ...more.filter((i) => !known.has(i.index))].slice(-SHOWN);
          });
        }
      } catch (e) {
        if (stopped) return;
        setFailure(rejectionText(e, 'no answer from the backend'));
      }
      if (open) timer = window.setTimeout(poll, POLL_MS);
    };
    void poll();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [tunnelId, seq, open]);

  const sendAgain = async (item: StreamItem) => {
    setSending(item.index);
    try {
      await invoke('resend_ws_message', { tunnelId, seq, index: item.index });
      setSent((s) => new Set(s).add(item.index));
    } catch (e) {
      onError(rejectionText(e, 'Failed to send the message again'));
    } finally {
      setSending(null);
    }
  };

  const title = kind === 'sse' ? 'Events' : 'Messages';
  return (
    <section class="mt-4" aria-labelledby="stream-items-heading" data-testid="stream-items">
      <h4 id="stream-items-heading" class="mb-2 flex items-center gap-2 text-xs font-medium text-gray-500 uppercase">
        {title}
        <span class="font-normal normal-case" data-testid="stream-items-count">
          {items.length}
          {open ? ' so far' : ''}
        </span>
      </h4>
      {failure !== '' && (
        <p role="alert" class="mb-2 text-xs text-red-400" data-testid="stream-items-error">
          Failed to load the {title.toLowerCase()}: {failure}
        </p>
      )}
      {items.length === 0 ? (
        <p class="text-xs text-gray-500" data-testid="stream-items-empty">
          {open ? `No ${title.toLowerCase()} yet.` : `No ${title.toLowerCase()}.`}
        </p>
      ) : (
        <ol class="max-h-96 overflow-y-auto rounded-lg border border-gray-800 font-mono text-xs" data-testid="stream-item-list">
          {items.map((item) => (
            <li
              key={item.index}
              class="border-b border-gray-800 px-2 py-1 last:border-b-0"
              data-testid="stream-item"
              data-from={item.from}
              data-type={item.type}
            >
              <div class="flex items-center gap-2 text-gray-500">
                <time dateTime={item.at}>{new Date(item.at).toLocaleTimeString()}</time>
                {kind === 'websocket' ? (
                  <span class={item.from === 'visitor' ? 'text-sky-400' : 'text-emerald-400'} data-testid="stream-item-direction">
                    {item.from === 'visitor' ? '↑ visitor' : '↓ service'}
                  </span>
                ) : (
                  item.id !== '' && <span data-testid="stream-item-id">id {item.id}</span>
                )}
                <span class="rounded border border-gray-700 px-1 text-gray-300" data-testid="stream-item-type">
                  {kind === 'sse' ? item.event : item.type}
                </span>
                <span data-testid="stream-item-size">
                  {formatBytes(item.size)}
                  {item.compressed && ' deflated'}
                  {item.cut && ' (first part)'}
                </span>
                {kind === 'websocket' && item.from === 'visitor' && (item.type === 'text' || item.type === 'binary') && (
                  <button
                    type="button"
                    class="ml-auto rounded border border-gray-800 px-2 text-gray-400 hover:border-gray-700 hover:text-gray-100 disabled:opacity-50"
                    data-testid="send-again"
                    disabled={!open || item.cut || item.undecoded || sending !== null}
                    title={open ? 'Send this message once more to the local service' : 'The connection has ended'}
                    onClick={() => sendAgain(item)}
                  >
                    {sending === item.index ? 'Sending…' : sent.has(item.index) ? 'Sent again' : 'Send again'}
                  </button>
                )}
              </div>
              <div class="break-all whitespace-pre-wrap text-gray-100 select-text" data-testid="stream-item-data">
                {item.type === 'close'
                  ? closeText(item)
                  : item.undecoded
                    ? '(compressed bytes that could not be inflated)'
                    : payloadText(item)}
              </div>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

/** How long an open exchange has run so far. */
export function openFor(startedAt: string, now: number): string {
  return formatDuration(Math.max(0, (now - Date.parse(startedAt)) * 1000));
}
