// A tunnel's request inspector: the captured exchanges, newest first, updated every second while the
// view is shown, filtered and searched; one exchange's headers and bodies; Replay (as captured or
// edited), Copy as curl, Export HAR and Clear.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { invoke } from './bridge';
import type { ExchangeDetail, ExchangeSummary, TunnelInfo } from './types';
import { APP_VERSION, TUNNEL_DOMAIN, TUNNEL_PUBLIC_PORT } from './config';
import { formatBytes, publicAddress, rejectionText, tunnelAddress } from './format';
import { base64Size, decodeBase64, formatDuration, headerValue, previewBody, statusClass, type BodyPreview, type StatusClass } from './body';
import { BodyView } from './BodyView';
import { ReplayForm, type EditedRequest } from './ReplayForm';
import {
  NO_FILTER,
  curlCommand,
  exchangeKind,
  harLog,
  isFiltering,
  matchesFilter,
  type ExchangeFilter,
  type ExchangeWithBodies,
} from './exchange';
import { ArrowLeftIcon, ReplayIcon } from './icons';
import { StreamItems, openFor } from './StreamItems';

/** How often the list asks for newer exchanges while it is shown. */
export const POLL_MS = 1000;
/** The backend keeps 200 exchanges per tunnel; the list keeps as many. */
const KEPT = 200;

interface Props {
  tunnelId: string;
  tunnel: TunnelInfo | undefined;
  onBack: () => void;
  onError: (text: string) => void;
  onClearMessages: () => void;
}

const statusClasses: Record<StatusClass, string> = {
  success: 'border-emerald-500/20 bg-emerald-500/10 text-emerald-400',
  redirect: 'border-gray-700 bg-gray-800 text-gray-300',
  client: 'border-yellow-500/20 bg-yellow-500/10 text-yellow-400',
  server: 'border-red-500/20 bg-red-500/10 text-red-400',
  other: 'border-gray-700 bg-gray-800 text-gray-400',
};

function merge(list: ExchangeSummary[], more: ExchangeSummary[]): ExchangeSummary[] {
  const bySeq = new Map(list.map((e) => [e.seq, e]));
  for (const e of more) bySeq.set(e.seq, e);
  return [...bySeq.values()].sort((a, b) => a.seq - b.seq).slice(-KEPT);
}

/** "replay of #n", "replay of #n (edited)", or nothing. */
function replayText(x: ExchangeSummary): string {
  return x.replay_of === null ? '' : `replay of #${x.replay_of}${x.edited ? ' (edited)' : ''}`;
}

/** Started at, in local time to the second. */
function startedText(x: ExchangeSummary): string {
  return new Date(x.started_at).toLocaleTimeString();
}

/** Saves `text` as a file named `name` through the page's own download. */
function download(name: string, type: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function summaryOf(detail: ExchangeDetail): ExchangeSummary {
  const { request_body: _req, response_body: _res, ...summary } = detail;
  return summary;
}

/** How a tcp connection ended ("closed", "reset by the public client", "refused: …"). */
function tcpEnd(x: ExchangeSummary): string {
  if (x.open) return 'open';
  return headerValue(x.response_headers, 'tulvex-tcp-end') ?? 'ended';
}

/** How a stream ended, when that is worth a mark: not for one that completed. */
function endMark(x: ExchangeSummary): string {
  return x.open || !x.end || x.end === 'completed' || x.end === 'closed' || x.method === 'TCP' ? '' : x.end;
}

/** A Server-Sent Events answer. */
function isEventStream(x: ExchangeSummary): boolean {
  return (headerValue(x.response_headers, 'content-type') ?? '').toLowerCase().split(';')[0].trim() === 'text/event-stream';
}

/** The duration: so far for an open exchange. */
function durationText(x: ExchangeSummary, now: number): string {
  return x.open ? `${openFor(x.started_at, now)} so far` : formatDuration(x.duration_us);
}

function KindBadge({ exchange }: { exchange: ExchangeSummary }) {
  const kind = exchangeKind(exchange);
  if (kind === 'http' && !exchange.open) return null;
  return (
    <span class="shrink-0 rounded border border-gray-700 px-1 text-xs text-gray-400" data-testid="exchange-kind">
      {kind === 'websocket' ? 'WS' : kind === 'tcp' ? 'TCP' : 'HTTP'}
      {exchange.open && <span class="ml-1 text-emerald-400" data-testid="exchange-open">● open</span>}
    </span>
  );
}

function TcpEndBadge({ exchange }: { exchange: ExchangeSummary }) {
  const end = tcpEnd(exchange);
  const tone = end === 'closed' ? statusClasses.success : statusClasses.server;
  return (
    <span
      class={`inline-block max-w-[12rem] truncate rounded-full border px-2 py-0.5 text-center font-mono text-xs ${tone}`}
      title={end}
      data-testid="exchange-tcp-end"
    >
      {end}
    </span>
  );
}

function StatusBadge({ status }: { status: number }) {
  if (status === 0)
    return (
      <span
        class={`inline-block min-w-[3rem] rounded-full border px-2 py-0.5 text-center font-mono text-xs ${statusClasses.other}`}
        data-testid="exchange-status"
        data-status-class="pending"
      >
        pending
      </span>
    );
  return (
    <span
      class={`inline-block min-w-[3rem] rounded-full border px-2 py-0.5 text-center font-mono text-xs ${statusClasses[statusClass(status)]}`}
      data-testid="exchange-status"
      data-status-class={statusClass(status)}
    >
      {status}
    </span>
  );
}

export function InspectorView({ tunnelId, tunnel, onBack, onError, onClearMessages }: Props) {
  const [exchanges, setExchanges] = useState<ExchangeSummary[]>([]);
  const [selected, setSelected] = useState<number | null>(null);
  const [gone, setGone] = useState(false);
  const [loadError, setLoadError] = useState('');
  const [filter, setFilter] = useState<ExchangeFilter>(NO_FILTER);
  const [busy, setBusy] = useState<'' | 'clear' | 'export'>('');
  const listRef = useRef<HTMLUListElement>(null);
  // Before the tunnel list has come, the address is built from the id (the list names the subdomain).
  const origin = (tunnel ? tunnelAddress(tunnel, TUNNEL_DOMAIN, TUNNEL_PUBLIC_PORT) : publicAddress('http', tunnelId, TUNNEL_DOMAIN, TUNNEL_PUBLIC_PORT)).url;

  // Polls for newer exchanges every second while the view is shown and the page visible; stops when
  // the tunnel is gone. Each poll is armed after the previous answer, so calls never pile up.
  useEffect(() => {
    let stopped = false;
    let timer: number | undefined;
    let last: number | null = null;
    // The oldest exchange still open: the list is asked again from it, so open rows grow and end.
    let openFrom: number | null = null;
    const poll = async () => {
      if (stopped) return;
      if (document.visibilityState !== 'hidden') {
        try {
          const after = openFrom !== null ? openFrom - 1 : last;
          const more = await invoke<ExchangeSummary[]>('get_tunnel_requests', { tunnelId, after });
          if (stopped) return;
          setLoadError('');
          openFrom = more.find((x) => x.open)?.seq ?? null;
          if (more.length > 0) {
            last = Math.max(last ?? 0, more[more.length - 1].seq);
            setExchanges((list) => merge(list, more));
          }
        } catch (e) {
          if (stopped) return;
          if (e === 'Tunnel not found') {
            setGone(true);
            return;
          }
          setLoadError(`Failed to load requests: ${rejectionText(e, 'no answer from the backend')}`);
        }
      }
      timer = window.setTimeout(poll, POLL_MS);
    };
    void poll();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [tunnelId]);

  // Open exchanges show how long they have run so far, counted each second.
  const anyOpen = exchanges.some((x) => x.open);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!anyOpen) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [anyOpen]);

  const filtering = isFiltering(filter);
  const newestFirst = useMemo(
    () => exchanges.filter((x) => matchesFilter(x, filter)).reverse(),
    [exchanges, filter],
  );
  const methods = useMemo(() => [...new Set(exchanges.map((x) => x.method))].sort(), [exchanges]);

  const clear = async () => {
    if (busy !== '') return;
    setBusy('clear');
    onClearMessages();
    try {
      await invoke('clear_tunnel_requests', { tunnelId });
      setExchanges([]);
      setSelected(null);
    } catch (e) {
      onError(rejectionText(e, 'Failed to clear the requests'));
    } finally {
      setBusy('');
    }
  };

  // The kept exchanges with their bodies, oldest first, as one HAR file. One that is evicted meanwhile
  // is left out.
  const exportHar = async () => {
    if (busy !== '') return;
    setBusy('export');
    onClearMessages();
    try {
      const list: ExchangeWithBodies[] = [];
      for (const x of exchanges) {
        if (x.method === 'TCP') continue;
        try {
          const d = await invoke<ExchangeDetail>('get_tunnel_request', { tunnelId, seq: x.seq });
          list.push({ exchange: d, request: decodeBase64(d.request_body), response: decodeBase64(d.response_body) });
        } catch (e) {
          if (e !== 'Request not found') throw e;
        }
      }
      const name = `${tunnel?.subdomain ?? 'tunnel'}-${new Date().toISOString().replace(/[:.]/g, '-')}.har`;
      const text = JSON.stringify(harLog(list, origin, APP_VERSION), null, 2);
      // The window asks where to save through the desktop's own dialog; a shell without that command (a
      // browser, in development) gets a download.
      try {
        await invoke('save_file', { name, text });
      } catch (e) {
        if (e !== 'Command save_file not found') throw e;
        download(name, 'application/json', text);
      }
    } catch (e) {
      onError(rejectionText(e, 'Failed to export the requests'));
    } finally {
      setBusy('');
    }
  };
  const focusRow = (seq: number) =>
    listRef.current?.querySelector<HTMLElement>(`[data-seq="${seq}"]`)?.focus();

  const select = (seq: number, focus = false) => {
    setSelected(seq);
    if (focus) requestAnimationFrame(() => focusRow(seq));
  };

  const onListKey = (e: KeyboardEvent) => {
    if (newestFirst.length === 0) return;
    const at = newestFirst.findIndex((x) => x.seq === selected);
    let next: number;
    switch (e.key) {
      case 'ArrowDown':
        next = at < 0 ? 0 : Math.min(at + 1, newestFirst.length - 1);
        break;
      case 'ArrowUp':
        next = at < 0 ? 0 : Math.max(at - 1, 0);
        break;
      case 'Home':
        next = 0;
        break;
      case 'End':
        next = newestFirst.length - 1;
        break;
      default:
        return;
    }
    e.preventDefault();
    select(newestFirst[next].seq, true);
  };

  const tabStop = selected !== null && newestFirst.some((x) => x.seq === selected) ? selected : newestFirst[0]?.seq;
  const setField = <K extends keyof ExchangeFilter>(key: K, value: ExchangeFilter[K]) =>
    setFilter((f) => ({ ...f, [key]: value }));
  const select_ = 'rounded-lg border border-gray-800 bg-gray-900 px-2 py-1 text-xs text-gray-100 focus:border-emerald-500 focus:outline-none';

  return (
    <section data-testid="view-inspector" aria-labelledby="inspector-title">
      <div class="mb-6 flex items-center justify-between gap-4">
        <div class="min-w-0">
          <h2 id="inspector-title" class="text-2xl font-bold focus:outline-none" tabIndex={-1}>
            Request Inspector
          </h2>
          <p class="mt-1 truncate font-mono text-sm text-gray-400" data-testid="inspector-tunnel">
            {tunnel ? (
              <>
                <span class="text-gray-500">localhost:</span>
                <span class="text-gray-100">{tunnel.local_port}</span>
                <span class="mx-2 text-gray-600">→</span>
                <span class="text-emerald-400">{tunnel.subdomain}</span>
                <span class="text-gray-500">.{TUNNEL_DOMAIN}</span>
              </>
            ) : (
              tunnelId
            )}
          </p>
        </div>
        <button
          type="button"
          class="inline-flex shrink-0 items-center gap-2 rounded-lg border border-gray-800 bg-gray-900 px-3 py-2 text-sm text-gray-400 transition-colors duration-150 hover:border-gray-700 hover:text-gray-100"
          data-testid="inspector-back"
          onClick={onBack}
        >
          <ArrowLeftIcon class="h-4 w-4" />
          Back to tunnels
        </button>
      </div>
      {gone && (
        <div
          role="status"
          class="mb-4 flex items-center gap-3 rounded-lg border border-yellow-500/20 bg-yellow-500/10 p-4 text-yellow-400"
          data-testid="inspector-gone"
        >
          This tunnel was closed; its captured requests went with it.
        </div>
      )}
      {loadError !== '' && (
        <div role="alert" class="mb-4 rounded-lg border border-red-500/20 bg-red-500/10 p-4 text-red-400" data-testid="inspector-error">
          {loadError}
        </div>
      )}
      <div class="grid grid-cols-[minmax(0,2fr)_minmax(0,3fr)] gap-4 max-[800px]:grid-cols-1" data-testid="inspector-columns">
        <div class="min-w-0">
          <div class="mb-2 flex items-center gap-2">
            <h3 id="exchange-list-label" class="text-xs font-medium text-gray-500 uppercase" data-testid="exchange-count">
              Requests{' '}
              <span class="normal-case">
                ({filtering ? `${newestFirst.length} of ${exchanges.length}` : exchanges.length}, newest first)
              </span>
            </h3>
            <span class="ml-auto" />
            <button
              type="button"
              class="rounded-lg border border-gray-800 px-2 py-1 text-xs text-gray-400 hover:border-gray-700 hover:text-gray-100 disabled:opacity-50"
              data-testid="export-har"
              disabled={busy !== '' || exchanges.length === 0}
              aria-busy={busy === 'export'}
              onClick={exportHar}
            >
              {busy === 'export' ? 'Exporting…' : 'Export HAR'}
            </button>
            <button
              type="button"
              class="rounded-lg border border-gray-800 px-2 py-1 text-xs text-gray-400 hover:border-red-500/40 hover:text-red-400 disabled:opacity-50"
              data-testid="clear-requests"
              disabled={busy !== '' || gone || exchanges.length === 0}
              aria-busy={busy === 'clear'}
              onClick={clear}
            >
              Clear
            </button>
          </div>
          <div class="mb-2 flex flex-wrap items-center gap-2" role="search" aria-label="Filter requests" data-testid="exchange-filter">
            <input
              type="search"
              class={`${select_} min-w-0 flex-1 font-mono`}
              placeholder="Search path and headers"
              aria-label="Search path and headers"
              data-testid="filter-text"
              value={filter.text}
              onInput={(e) => setField('text', (e.currentTarget as HTMLInputElement).value)}
            />
            <select
              class={select_}
              aria-label="Method"
              data-testid="filter-method"
              value={filter.method}
              onChange={(e) => setField('method', (e.currentTarget as HTMLSelectElement).value)}
            >
              <option value="all">Any method</option>
              {[...new Set([...methods, ...(filter.method !== 'all' ? [filter.method] : [])])].map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
            <select
              class={select_}
              aria-label="Status"
              data-testid="filter-status"
              value={filter.status}
              onChange={(e) => setField('status', (e.currentTarget as HTMLSelectElement).value as ExchangeFilter['status'])}
            >
              <option value="all">Any status</option>
              <option value="success">2xx</option>
              <option value="redirect">3xx</option>
              <option value="client">4xx</option>
              <option value="server">5xx</option>
              <option value="other">Other</option>
            </select>
            <select
              class={select_}
              aria-label="Kind"
              data-testid="filter-kind"
              value={filter.kind}
              onChange={(e) => setField('kind', (e.currentTarget as HTMLSelectElement).value as ExchangeFilter['kind'])}
            >
              <option value="all">Any kind</option>
              <option value="http">HTTP</option>
              <option value="websocket">WebSocket</option>
              <option value="tcp">TCP</option>
            </select>
          </div>
          {exchanges.length > 0 && newestFirst.length === 0 ? (
            <p class="rounded-xl border border-gray-800 bg-gray-900/50 p-6 text-center text-gray-500" data-testid="exchange-none-match">
              No request matches.{' '}
              <button type="button" class="text-emerald-400 underline" data-testid="filter-reset" onClick={() => setFilter(NO_FILTER)}>
                Show all
              </button>
            </p>
          ) : exchanges.length === 0 ? (
            <p class="rounded-xl border border-gray-800 bg-gray-900/50 p-6 text-center text-gray-500" data-testid="exchange-empty">
              {gone ? 'No requests.' : 'Waiting for requests… Send one to the public address.'}
            </p>
          ) : (
            <ul
              ref={listRef}
              role="listbox"
              aria-labelledby="exchange-list-label"
              class="max-h-[calc(100vh-14rem)] overflow-y-auto rounded-xl border border-gray-800 bg-gray-900"
              data-testid="exchange-list"
              onKeyDown={onListKey}
            >
              {newestFirst.map((x) => (
                <li
                  key={x.seq}
                  role="option"
                  aria-selected={x.seq === selected}
                  tabIndex={x.seq === tabStop ? 0 : -1}
                  data-seq={x.seq}
                  data-testid="exchange-row"
                  data-kind={exchangeKind(x)}
                  data-open={x.open ? 'true' : undefined}
                  aria-label={`${x.method} ${x.path}, ${x.method === 'TCP' ? tcpEnd(x) : x.status === 0 ? 'pending' : `status ${x.status}`}${x.open ? ', open' : endMark(x) !== '' ? `, ${endMark(x)}` : ''}, at ${startedText(x)}, ${durationText(x, now)}${x.replay_of !== null ? `, ${replayText(x)}` : ''}`}
                  class={`cursor-pointer border-b border-gray-800 px-3 py-2 text-sm transition-colors duration-150 last:border-b-0 focus:outline-none focus-visible:ring-2 focus-visible:ring-emerald-500/50 focus-visible:ring-inset ${
                    x.seq === selected ? 'bg-emerald-500/10' : 'hover:bg-gray-800'
                  }`}
                  onClick={() => select(x.seq)}
                >
                  <div class="flex items-center gap-2">
                    {x.method === 'TCP' ? <TcpEndBadge exchange={x} /> : <StatusBadge status={x.status} />}
                    <KindBadge exchange={x} />
                    <span class="shrink-0 font-mono text-xs text-gray-300" data-testid="exchange-method">
                      {x.method}
                    </span>
                    <span class="min-w-0 truncate font-mono text-xs text-gray-100 max-[800px]:break-all max-[800px]:whitespace-normal" title={x.path} data-testid="exchange-path">
                      {x.path}
                    </span>
                  </div>
                  <div class="mt-1 flex items-center gap-3 text-xs text-gray-500">
                    <time class="font-mono" dateTime={x.started_at} data-testid="exchange-time">
                      {startedText(x)}
                    </time>
                    <span data-testid="exchange-duration">{durationText(x, now)}</span>
                    <span data-testid="exchange-sizes">
                      {formatBytes(x.request_body_size)} / {formatBytes(x.response_body_size)}
                    </span>
                    {endMark(x) !== '' && (
                      <span class="truncate text-red-400" data-testid="exchange-end">
                        {endMark(x)}
                      </span>
                    )}
                    {x.replay_of !== null && (
                      <span class="rounded border border-gray-700 px-1 text-gray-400" data-testid="exchange-replay-mark">
                        {replayText(x)}
                      </span>
                    )}
                    <span class="ml-auto font-mono text-gray-600">#{x.seq}</span>
                  </div>
                </li>
              ))}
            </ul>
          )}
        </div>
        <ExchangePanel
          tunnelId={tunnelId}
          origin={origin}
          seq={selected}
          summary={selected === null ? null : (exchanges.find((x) => x.seq === selected) ?? null)}
          onReplayed={(detail) => {
            setExchanges((list) => merge(list, [summaryOf(detail)]));
            // The replay's answer is shown if the replayed request is still the one shown.
            setSelected((current) => (current === detail.replay_of ? detail.seq : current));
          }}
          onError={onError}
          onClearMessages={onClearMessages}
          gone={gone}
        />
      </div>
    </section>
  );
}

interface PanelProps {
  tunnelId: string;
  origin: string;
  seq: number | null;
  /** The selected exchange as the list has it last: an open one's detail is read again as it changes. */
  summary: ExchangeSummary | null;
  gone: boolean;
  onReplayed: (detail: ExchangeDetail) => void;
  onError: (text: string) => void;
  onClearMessages: () => void;
}

function ExchangePanel({ tunnelId, origin, seq, summary, gone, onReplayed, onError, onClearMessages }: PanelProps) {
  const [loaded, setLoaded] = useState<ExchangeDetail | null>(null);
  const [failure, setFailure] = useState('');
  const [editing, setEditing] = useState(false);
  const [copied, setCopied] = useState('');
  // The requests being replayed: the busy state belongs to each of them, not to the panel.
  const [replaying, setReplaying] = useState<ReadonlySet<number>>(new Set());
  const [announcement, setAnnouncement] = useState('');
  const known = useRef(new Map<number, ExchangeDetail>());

  useEffect(() => {
    setFailure('');
    setEditing(false);
    setCopied('');
  }, [tunnelId, seq]);
  // What the list says of the selected exchange: while it is open, each change reads its detail again.
  const shape = summary && `${summary.open}:${summary.status}:${summary.request_body_size}:${summary.response_body_size}`;
  useEffect(() => {
    // A detail already known is shown from `known` below; only an unknown or changed one is fetched.
    if (seq === null) return;
    const had = known.current.get(seq);
    if (had && !had.open && !summary?.open) return;
    let current = true;
    invoke<ExchangeDetail>('get_tunnel_request', { tunnelId, seq }).then(
      (d) => {
        if (!current) return;
        known.current.set(d.seq, d);
        setLoaded(d);
      },
      (e: unknown) => current && setFailure(rejectionText(e, 'no answer from the backend')),
    );
    return () => {
      current = false;
    };
  }, [tunnelId, seq, shape]);
  // A detail already known is shown in the same paint as its selection, not one frame later.
  const detail = seq === null ? null : loaded?.seq === seq ? loaded : (known.current.get(seq) ?? null);

  if (seq === null)
    return (
      <div class="min-w-0 rounded-xl border border-gray-800 bg-gray-900/50 p-6 text-center text-gray-500" data-testid="exchange-detail-empty">
        Select a request to see its headers and bodies.
      </div>
    );
  if (failure !== '')
    return (
      <div role="alert" class="min-w-0 rounded-xl border border-red-500/20 bg-red-500/10 p-6 text-red-400" data-testid="exchange-detail-error">
        {failure}
      </div>
    );
  if (!detail)
    return (
      <div class="min-w-0 rounded-xl border border-gray-800 bg-gray-900 p-6 text-gray-500" aria-busy="true">
        Loading…
      </div>
    );

  const cutReason = detail.request_body_cut
    ? `Replay is not possible: only the first ${formatBytes(base64Size(detail.request_body))} of the ${formatBytes(detail.request_body_size)} request body were captured.`
    : detail.request_head_cut
      ? 'Replay is not possible: the request line or headers were captured only in part.'
      : '';

  const busy = replaying.has(detail.seq);
  const replay = async (edited?: EditedRequest) => {
    const original = detail.seq;
    if (replaying.has(original)) return;
    setReplaying((s) => new Set(s).add(original));
    setAnnouncement('');
    onClearMessages();
    try {
      const d = await invoke<ExchangeDetail>('replay_request', edited ? { tunnelId, seq: original, edited } : { tunnelId, seq: original });
      known.current.set(d.seq, d);
      setAnnouncement(`Replayed request ${original}${edited ? ' (edited)' : ''}: status ${d.status} in ${formatDuration(d.duration_us)}`);
      setEditing(false);
      onReplayed(d);
    } catch (e) {
      onError(rejectionText(e, 'Failed to replay the request'));
    } finally {
      setReplaying((s) => {
        const next = new Set(s);
        next.delete(original);
        return next;
      });
    }
  };

  const copyCurl = async () => {
    const command = curlCommand(detail, decodeBase64(detail.request_body), origin);
    try {
      await invoke('copy_to_clipboard', { text: command });
      setCopied('curl');
    } catch (e) {
      setCopied(rejectionText(e, 'Failed to copy the command'));
    }
  };

  if (detail.method === 'TCP') {
    // A tcp connection: its time, bytes each way and how it ended; its bytes are not kept.
    return (
      <article class="min-w-0 rounded-xl border border-gray-800 bg-gray-900 p-4" data-testid="exchange-detail" aria-labelledby="exchange-detail-title">
        <h3 id="exchange-detail-title" class="flex min-w-0 items-start gap-2 font-mono text-sm">
          <TcpEndBadge exchange={detail} />
          <span class="text-gray-300">TCP</span>
          <span class="min-w-0 break-all text-gray-100 select-text" data-testid="detail-path">
            {detail.path}
          </span>
        </h3>
        <p class="mt-1 text-xs text-gray-500" data-testid="detail-timing">
          #{detail.seq} · {new Date(detail.started_at).toLocaleTimeString()} · {formatDuration(detail.duration_us)}
        </p>
        <p class="mt-3 text-sm text-gray-300" data-testid="tcp-bytes">
          {formatBytes(detail.request_body_size)} in · {formatBytes(detail.response_body_size)} out · {tcpEnd(detail)}
        </p>
        <p class="mt-1 text-xs text-gray-500">The bytes of a TCP connection are counted, not kept.</p>
      </article>
    );
  }

  return (
    <article class="min-w-0 rounded-xl border border-gray-800 bg-gray-900 p-4" data-testid="exchange-detail" aria-labelledby="exchange-detail-title">
      <div class="mb-3 flex items-start justify-between gap-3">
        <div class="min-w-0">
          <h3 id="exchange-detail-title" class="flex min-w-0 items-start gap-2 font-mono text-sm">
            <StatusBadge status={detail.status} />
            <span class="text-gray-300">{detail.method}</span>
            <span class="min-w-0 break-all text-gray-100 select-text" title={detail.path} data-testid="detail-path">
              {detail.path}
            </span>
          </h3>
          <p class="mt-1 text-xs text-gray-500" data-testid="detail-timing">
            #{detail.seq} · {new Date(detail.started_at).toLocaleTimeString()} · {detail.open ? 'open' : formatDuration(detail.duration_us)}
            {detail.replay_of !== null && ` · ${replayText(detail)}`}
            {!detail.open && detail.end && <span data-testid="detail-end"> · {detail.end}</span>}
          </p>
        </div>
        <div class="flex shrink-0 flex-wrap justify-end gap-2">
          <button
            type="button"
            class="rounded-lg border border-gray-800 px-3 py-1 text-xs whitespace-nowrap text-gray-400 hover:border-gray-700 hover:text-gray-100"
            data-testid="copy-curl"
            title={detail.request_body_cut ? 'Only the captured part of the body goes into the command' : undefined}
            onClick={copyCurl}
          >
            {copied === 'curl' ? 'Copied' : 'Copy as curl'}
          </button>
          <button
            type="button"
            class="rounded-lg border border-gray-800 px-3 py-1 text-xs whitespace-nowrap text-gray-400 hover:border-gray-700 hover:text-gray-100 disabled:opacity-50"
            data-testid="edit-replay"
            aria-expanded={editing}
            disabled={busy || gone}
            onClick={() => setEditing((e) => !e)}
          >
            Edit and replay
          </button>
          <button
            type="button"
            class="btn-primary px-3 py-1 text-xs whitespace-nowrap"
            data-testid="replay-button"
            disabled={busy || cutReason !== '' || gone}
            aria-busy={busy}
            aria-describedby={cutReason !== '' ? 'replay-refused' : undefined}
            onClick={() => replay()}
          >
            <ReplayIcon class="h-3.5 w-3.5" />
            {busy ? 'Replaying…' : 'Replay'}
          </button>
        </div>
      </div>
      {copied !== '' && copied !== 'curl' && (
        <p role="alert" class="mb-3 text-xs text-red-400" data-testid="copy-curl-error">
          {copied}
        </p>
      )}
      {editing && (
        <ReplayForm
          exchange={detail}
          body={decodeBase64(detail.request_body)}
          busy={busy}
          onCancel={() => setEditing(false)}
          onSend={(edited) => replay(edited)}
        />
      )}
      {cutReason !== '' && (
        <p id="replay-refused" class="mb-3 text-xs text-yellow-400" data-testid="replay-refused">
          {cutReason}
        </p>
      )}
      <p class="sr-only" role="status" data-testid="replay-status">
        {announcement}
      </p>
      <Part
        title="Request"
        testId="request"
        headers={detail.request_headers}
        headCut={detail.request_head_cut}
        body={detail.request_body}
        size={detail.request_body_size}
        cut={detail.request_body_cut}
      />
      {(exchangeKind(detail) === 'websocket' || isEventStream(detail)) && (
        <StreamItems
          tunnelId={tunnelId}
          seq={detail.seq}
          open={detail.open === true}
          kind={exchangeKind(detail) === 'websocket' ? 'websocket' : 'sse'}
          onError={onError}
        />
      )}
      <Part
        title="Response"
        testId="response"
        headers={detail.response_headers}
        headCut={detail.response_head_cut}
        body={detail.response_body}
        size={detail.response_body_size}
        cut={detail.response_body_cut}
      />
    </article>
  );
}

interface PartProps {
  title: string;
  testId: string;
  headers: [string, string][];
  headCut: boolean;
  body: string;
  size: number;
  cut: boolean;
}

function Part({ title, testId, headers, headCut, body, size, cut }: PartProps) {
  const contentType = headerValue(headers, 'content-type');
  // The body is decoded and laid out after the headers have painted, so selecting an exchange shows
  // its detail at once, whatever its bodies hold.
  const [preview, setPreview] = useState<{ body: string; preview: BodyPreview } | null>(null);
  useEffect(() => {
    const timer = window.setTimeout(() => {
      setPreview({ body, preview: previewBody(decodeBase64(body), contentType, cut) });
    }, 0);
    return () => window.clearTimeout(timer);
  }, [body, contentType, cut]);
  const ready = preview !== null && preview.body === body ? preview.preview : null;
  const headingId = `${testId}-heading`;
  return (
    <section class="mt-4" aria-labelledby={headingId} data-testid={`${testId}-part`}>
      <h4 id={headingId} class="mb-2 text-xs font-medium text-gray-500 uppercase">
        {title} headers
      </h4>
      {headers.length === 0 ? (
        <p class="text-xs text-gray-500">No headers.</p>
      ) : (
        <table class="w-full table-fixed text-left font-mono text-xs" data-testid={`${testId}-headers`}>
          <caption class="sr-only">{title} headers</caption>
          <tbody>
            {headers.map(([name, value], i) => (
              <tr key={i} class="align-top">
                <th scope="row" class="w-1/3 truncate py-0.5 pr-2 font-normal text-gray-400 max-[800px]:break-all max-[800px]:whitespace-normal" title={name}>
                  {name}
                </th>
                <td class="py-0.5 break-words text-gray-100">{value}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {headCut && <p class="mt-1 text-xs text-yellow-400">Some headers were not captured.</p>}
      <h4 class="mt-3 mb-2 flex items-center gap-2 text-xs font-medium text-gray-500 uppercase">
        {title} body
        <span class="font-normal normal-case" data-testid={`${testId}-body-size`}>
          {formatBytes(size)}
          {cut && ` (first ${formatBytes(base64Size(body))} captured)`}
        </span>
      </h4>
      {ready ? (
        <BodyView preview={ready} testId={testId} title={title} size={size} />
      ) : (
        <p class="text-xs text-gray-500" aria-busy="true" data-testid={`${testId}-body-loading`}>
          Loading…
        </p>
      )}
    </section>
  );
}
