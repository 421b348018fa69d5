// A tunnel's request inspector: the captured exchanges, newest first, updated every second while the
// view is shown; one exchange's headers and bodies; and a Replay button that sends it again.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from './bridge';
import type { ExchangeDetail, ExchangeSummary, TunnelInfo } from './types';
import { TUNNEL_DOMAIN } from './config';
import { formatBytes, rejectionText } from './format';
import { decodeBase64, formatDuration, headerValue, previewBody, statusClass, type StatusClass } from './body';
import { ArrowLeftIcon, ReplayIcon } from './icons';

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

function summaryOf(detail: ExchangeDetail): ExchangeSummary {
  const { request_body: _req, response_body: _res, ...summary } = detail;
  return summary;
}

/** How a tcp connection ended ("closed", "reset by the public client", "refused: …"). */
function tcpEnd(x: ExchangeSummary): string {
  return headerValue(x.response_headers, 'tulvex-tcp-end') ?? 'ended';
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
  const listRef = useRef<HTMLUListElement>(null);

  // Polls for newer exchanges every second while the view is shown and the page visible; stops when
  // the tunnel is gone. Each poll is armed after the previous answer, so calls never pile up.
  useEffect(() => {
    let stopped = false;
    let timer: number | undefined;
    let last: number | null = null;
    const poll = async () => {
      if (stopped) return;
      if (document.visibilityState !== 'hidden') {
        try {
          const more = await invoke<ExchangeSummary[]>('get_tunnel_requests', { tunnelId, after: last });
          if (stopped) return;
          setLoadError('');
          if (more.length > 0) {
            last = more[more.length - 1].seq;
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

  const newestFirst = [...exchanges].reverse();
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

  const tabStop = selected !== null && exchanges.some((x) => x.seq === selected) ? selected : newestFirst[0]?.seq;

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
          <h3 id="exchange-list-label" class="mb-2 text-xs font-medium text-gray-500 uppercase">
            Requests <span class="normal-case">({exchanges.length}, newest first)</span>
          </h3>
          {exchanges.length === 0 ? (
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
                  aria-label={`${x.method} ${x.path}, ${x.method === 'TCP' ? tcpEnd(x) : `status ${x.status}`}, ${formatDuration(x.duration_us)}${x.replay_of !== null ? `, replay of request ${x.replay_of}` : ''}`}
                  class={`cursor-pointer border-b border-gray-800 px-3 py-2 text-sm transition-colors duration-150 last:border-b-0 focus:outline-none focus-visible:ring-2 focus-visible:ring-emerald-500/50 focus-visible:ring-inset ${
                    x.seq === selected ? 'bg-emerald-500/10' : 'hover:bg-gray-800'
                  }`}
                  onClick={() => select(x.seq)}
                >
                  <div class="flex items-center gap-2">
                    {x.method === 'TCP' ? <TcpEndBadge exchange={x} /> : <StatusBadge status={x.status} />}
                    <span class="shrink-0 font-mono text-xs text-gray-300" data-testid="exchange-method">
                      {x.method}
                    </span>
                    <span class="min-w-0 truncate font-mono text-xs text-gray-100 max-[800px]:break-all max-[800px]:whitespace-normal" title={x.path} data-testid="exchange-path">
                      {x.path}
                    </span>
                  </div>
                  <div class="mt-1 flex items-center gap-3 text-xs text-gray-500">
                    <span data-testid="exchange-duration">{formatDuration(x.duration_us)}</span>
                    <span data-testid="exchange-sizes">
                      {formatBytes(x.request_body_size)} / {formatBytes(x.response_body_size)}
                    </span>
                    {x.replay_of !== null && (
                      <span class="rounded border border-gray-700 px-1 text-gray-400" data-testid="exchange-replay-mark">
                        replay of #{x.replay_of}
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
          seq={selected}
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
  seq: number | null;
  gone: boolean;
  onReplayed: (detail: ExchangeDetail) => void;
  onError: (text: string) => void;
  onClearMessages: () => void;
}

function ExchangePanel({ tunnelId, seq, gone, onReplayed, onError, onClearMessages }: PanelProps) {
  const [detail, setDetail] = useState<ExchangeDetail | null>(null);
  const [failure, setFailure] = useState('');
  // The requests being replayed: the busy state belongs to each of them, not to the panel.
  const [replaying, setReplaying] = useState<ReadonlySet<number>>(new Set());
  const [announcement, setAnnouncement] = useState('');
  const known = useRef(new Map<number, ExchangeDetail>());

  useEffect(() => {
    setFailure('');
    if (seq === null) {
      setDetail(null);
      return;
    }
    const cached = known.current.get(seq);
    if (cached) {
      setDetail(cached);
      return;
    }
    setDetail(null);
    let current = true;
    invoke<ExchangeDetail>('get_tunnel_request', { tunnelId, seq }).then(
      (d) => {
        if (!current) return;
        known.current.set(d.seq, d);
        setDetail(d);
      },
      (e: unknown) => current && setFailure(rejectionText(e, 'no answer from the backend')),
    );
    return () => {
      current = false;
    };
  }, [tunnelId, seq]);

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
    ? `Replay is not possible: only the first ${formatBytes(decodeBase64(detail.request_body).length)} of the ${formatBytes(detail.request_body_size)} request body were captured.`
    : detail.request_head_cut
      ? 'Replay is not possible: the request line or headers were captured only in part.'
      : '';

  const busy = replaying.has(detail.seq);
  const replay = async () => {
    const original = detail.seq;
    if (replaying.has(original)) return;
    setReplaying((s) => new Set(s).add(original));
    setAnnouncement('');
    onClearMessages();
    try {
      const d = await invoke<ExchangeDetail>('replay_request', { tunnelId, seq: original });
      known.current.set(d.seq, d);
      setAnnouncement(`Replayed request ${original}: status ${d.status} in ${formatDuration(d.duration_us)}`);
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
            #{detail.seq} · {new Date(detail.started_at).toLocaleTimeString()} · {formatDuration(detail.duration_us)}
            {detail.replay_of !== null && ` · replay of #${detail.replay_of}`}
          </p>
        </div>
        <button
          type="button"
          class="btn-primary shrink-0 px-3 py-1 text-xs whitespace-nowrap"
          data-testid="replay-button"
          disabled={busy || cutReason !== '' || gone}
          aria-busy={busy}
          aria-describedby={cutReason !== '' ? 'replay-refused' : undefined}
          onClick={replay}
        >
          <ReplayIcon class="h-3.5 w-3.5" />
          {busy ? 'Replaying…' : 'Replay'}
        </button>
      </div>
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
  const bytes = decodeBase64(body);
  const preview = previewBody(bytes, headerValue(headers, 'content-type'), cut);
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
          {cut && ` (first ${formatBytes(bytes.length)} captured)`}
        </span>
      </h4>
      <BodyView preview={preview} testId={testId} title={title} size={size} />
    </section>
  );
}

const bodyBox = 'max-h-80 overflow-auto rounded-lg border border-gray-800 bg-gray-950 p-3 font-mono text-xs whitespace-pre-wrap break-all';

function BodyView({ preview, testId, title, size }: { preview: ReturnType<typeof previewBody>; testId: string; title: string; size: number }) {
  const id = `${testId}-body`;
  switch (preview.kind) {
    case 'empty':
      return (
        <p class="text-xs text-gray-500" data-testid={id} data-kind="empty">
          No body.
        </p>
      );
    case 'json':
    case 'text':
      return (
        <pre class={`${bodyBox} text-gray-100`} data-testid={id} data-kind={preview.kind} tabIndex={0} aria-label={`${title} body`}>
          {preview.text}
        </pre>
      );
    case 'image':
      return (
        <img
          src={preview.src}
          alt={`${title} body, an image of ${formatBytes(size)}`}
          class="max-h-80 max-w-full rounded-lg border border-gray-800 bg-gray-950"
          data-testid={id}
          data-kind="image"
        />
      );
    case 'hex':
      return (
        <>
          <pre class={`${bodyBox} whitespace-pre text-gray-300`} data-testid={id} data-kind="hex" tabIndex={0} aria-label={`${title} body in hexadecimal`}>
            {preview.text}
          </pre>
          <p class="mt-1 text-xs text-gray-500" data-testid={`${id}-hex-note`}>
            Binary data, {formatBytes(size)}
            {preview.shown < size ? `; the first ${formatBytes(preview.shown)} shown in hexadecimal.` : ', shown in hexadecimal.'}
          </p>
        </>
      );
  }
}
