// The inspector's list of exchanges, newest first: one row each, a listbox moved through with the
// arrow keys, Home and End; or why it is empty.
import { useRef } from 'preact/hooks';
import type { ExchangeSummary } from './types';
import { formatBytes } from './format';
import { exchangeKind } from './exchange';
import { KindBadge, StatusBadge, TcpEndBadge, durationText, endMark, replayText, startedText, tcpEnd } from './ExchangeBadges';

interface Props {
  /** How many exchanges are kept, filtered or not. */
  kept: number;
  /** The exchanges the filter lets through, newest first. */
  shown: ExchangeSummary[];
  selected: number | null;
  /** The time now, for the duration of open exchanges. */
  now: number;
  gone: boolean;
  onSelect: (seq: number) => void;
  onResetFilter: () => void;
}

/** The key's row in a list of `length` rows, from the row at `at` (-1 for none); null for another key. */
function rowForKey(key: string, at: number, length: number): number | null {
  switch (key) {
    case 'ArrowDown':
      return at < 0 ? 0 : Math.min(at + 1, length - 1);
    case 'ArrowUp':
      return at < 0 ? 0 : Math.max(at - 1, 0);
    case 'Home':
      return 0;
    case 'End':
      return length - 1;
    default:
      return null;
  }
}

export function ExchangeList({ kept, shown, selected, now, gone, onSelect, onResetFilter }: Props) {
  const listRef = useRef<HTMLUListElement>(null);

  const focusRow = (seq: number) =>
    listRef.current?.querySelector<HTMLElement>(`[data-seq="${seq}"]`)?.focus();

  const select = (seq: number, focus = false) => {
    onSelect(seq);
    if (focus) requestAnimationFrame(() => focusRow(seq));
  };

  const onListKey = (e: KeyboardEvent) => {
    if (shown.length === 0) return;
    const next = rowForKey(e.key, shown.findIndex((x) => x.seq === selected), shown.length);
    if (next === null) return;
    e.preventDefault();
    select(shown[next].seq, true);
  };

  if (kept > 0 && shown.length === 0)
    return (
      <p class="rounded-xl border border-gray-800 bg-gray-900/50 p-6 text-center text-gray-500" data-testid="exchange-none-match">
        No request matches.{' '}
        <button type="button" class="text-emerald-400 underline" data-testid="filter-reset" onClick={onResetFilter}>
          Show all
        </button>
      </p>
    );
  if (kept === 0)
    return (
      <p class="rounded-xl border border-gray-800 bg-gray-900/50 p-6 text-center text-gray-500" data-testid="exchange-empty">
        {gone ? 'No requests.' : 'Waiting for requests… Send one to the public address.'}
      </p>
    );

  const tabStop = selected !== null && shown.some((x) => x.seq === selected) ? selected : shown[0]?.seq;
  return (
    <ul
      ref={listRef}
      role="listbox"
      aria-labelledby="exchange-list-label"
      class="max-h-[calc(100vh-14rem)] overflow-y-auto rounded-xl border border-gray-800 bg-gray-900"
      data-testid="exchange-list"
      onKeyDown={onListKey}
    >
      {shown.map((x) => (
        <ExchangeRow key={x.seq} exchange={x} selected={x.seq === selected} tabStop={x.seq === tabStop} now={now} onClick={() => select(x.seq)} />
      ))}
    </ul>
  );
}

/** What a screen reader says of a row. */
function rowLabel(x: ExchangeSummary, now: number): string {
  const outcome = x.method === 'TCP' ? tcpEnd(x) : x.status === 0 ? 'pending' : `status ${x.status}`;
  const state = x.open ? ', open' : endMark(x) !== '' ? `, ${endMark(x)}` : '';
  const replay = x.replay_of !== null ? `, ${replayText(x)}` : '';
  return `${x.method} ${x.path}, ${outcome}${state}, at ${startedText(x)}, ${durationText(x, now)}${replay}`;
}

interface RowProps {
  exchange: ExchangeSummary;
  selected: boolean;
  /** The row that Tab reaches: the selected one, else the first. */
  tabStop: boolean;
  now: number;
  onClick: () => void;
}

function ExchangeRow({ exchange: x, selected, tabStop, now, onClick }: RowProps) {
  return (
    <li
      role="option"
      aria-selected={selected}
      tabIndex={tabStop ? 0 : -1}
      data-seq={x.seq}
      data-testid="exchange-row"
      data-kind={exchangeKind(x)}
      data-open={x.open ? 'true' : undefined}
      aria-label={rowLabel(x, now)}
      class={`cursor-pointer border-b border-gray-800 px-3 py-2 text-sm transition-colors duration-150 last:border-b-0 focus:outline-none focus-visible:ring-2 focus-visible:ring-emerald-500/50 focus-visible:ring-inset ${
        selected ? 'bg-emerald-500/10' : 'hover:bg-gray-800'
      }`}
      onClick={onClick}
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
  );
}
