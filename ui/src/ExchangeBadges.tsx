// How an exchange is marked in the inspector's list and detail: its status, kind and tcp end badges,
// and the short texts beside them.
import type { ExchangeSummary } from './types';
import { formatDuration, headerValue, statusClass, type StatusClass } from './body';
import { exchangeKind } from './exchange';
import { openFor } from './StreamItems';

const statusClasses: Record<StatusClass, string> = {
  success: 'border-emerald-500/20 bg-emerald-500/10 text-emerald-400',
  redirect: 'border-gray-700 bg-gray-800 text-gray-300',
  client: 'border-yellow-500/20 bg-yellow-500/10 text-yellow-400',
  server: 'border-red-500/20 bg-red-500/10 text-red-400',
  other: 'border-gray-700 bg-gray-800 text-gray-400',
};

/** "replay of #n", "replay of #n (edited)", or nothing. */
export function replayText(x: ExchangeSummary): string {
  return x.replay_of === null ? '' : `replay of #${x.replay_of}${x.edited ? ' (edited)' : ''}`;
}

/** Started at, in local time to the second. */
export function startedText(x: ExchangeSummary): string {
  return new Date(x.started_at).toLocaleTimeString();
}

/** How a tcp connection ended ("closed", "reset by the public client", "refused: …"). */
export function tcpEnd(x: ExchangeSummary): string {
  if (x.open) return 'open';
  return headerValue(x.response_headers, 'tulvex-tcp-end') ?? 'ended';
}

/** How a stream ended, when that is worth a mark: not for one that completed. */
export function endMark(x: ExchangeSummary): string {
  return x.open || !x.end || x.end === 'completed' || x.end === 'closed' || x.method === 'TCP' ? '' : x.end;
}

/** A Server-Sent Events answer. */
export function isEventStream(x: ExchangeSummary): boolean {
  return (headerValue(x.response_headers, 'content-type') ?? '').toLowerCase().split(';')[0].trim() === 'text/event-stream';
}

/** The duration: so far for an open exchange. */
export function durationText(x: ExchangeSummary, now: number): string {
  return x.open ? `${openFor(x.started_at, now)} so far` : formatDuration(x.duration_us);
}

export function KindBadge({ exchange }: { exchange: ExchangeSummary }) {
  const kind = exchangeKind(exchange);
  if (kind === 'http' && !exchange.open) return null;
  return (
    <span class="shrink-0 rounded border border-gray-700 px-1 text-xs text-gray-400" data-testid="exchange-kind">
      {kind === 'websocket' ? 'WS' : kind === 'tcp' ? 'TCP' : 'HTTP'}
      {exchange.open && <span class="ml-1 text-emerald-400" data-testid="exchange-open">● open</span>}
    </span>
  );
}

export function TcpEndBadge({ exchange }: { exchange: ExchangeSummary }) {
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

export function StatusBadge({ status }: { status: number }) {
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
