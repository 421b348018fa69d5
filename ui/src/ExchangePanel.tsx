// The inspector's detail pane: the selected exchange read from the backend (again while it is open),
// with Replay and Copy as curl for an HTTP exchange, or a tcp connection's figures.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from './bridge';
import type { ExchangeDetail, ExchangeSummary } from './types';
import { formatBytes, rejectionText } from './format';
import { decodeBase64, formatDuration } from './body';
import { curlCommand } from './exchange';
import type { EditedRequest } from './ReplayForm';
import { TcpEndBadge, tcpEnd } from './ExchangeBadges';
import { HttpDetail } from './HttpDetail';

interface Props {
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

/** The detail of exchange `seq`, each one read once, and again as the list shows an open one change. */
function useExchangeDetail(tunnelId: string, seq: number | null, summary: ExchangeSummary | null) {
  const [loaded, setLoaded] = useState<ExchangeDetail | null>(null);
  const [failure, setFailure] = useState('');
  const known = useRef(new Map<number, ExchangeDetail>());

  useEffect(() => setFailure(''), [tunnelId, seq]);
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
  const remember = (d: ExchangeDetail) => known.current.set(d.seq, d);
  return { detail, failure, remember };
}

interface ReplayHooks {
  tunnelId: string;
  /** Takes the replay's detail once it has been answered. */
  onReplayed: (detail: ExchangeDetail) => void;
  onError: (text: string) => void;
  onClearMessages: () => void;
}

/** Replay of a request, as captured or edited; the busy state belongs to each request replayed. */
function useReplay({ tunnelId, onReplayed, onError, onClearMessages }: ReplayHooks) {
  const [replaying, setReplaying] = useState<ReadonlySet<number>>(new Set());
  const [announcement, setAnnouncement] = useState('');

  const replay = async (original: number, edited?: EditedRequest) => {
    if (replaying.has(original)) return;
    setReplaying((s) => new Set(s).add(original));
    setAnnouncement('');
    onClearMessages();
    try {
      const d = await invoke<ExchangeDetail>('replay_request', edited ? { tunnelId, seq: original, edited } : { tunnelId, seq: original });
      setAnnouncement(`Replayed request ${original}${edited ? ' (edited)' : ''}: status ${d.status} in ${formatDuration(d.duration_us)}`);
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
  return { replaying, announcement, replay };
}

export function ExchangePanel({ tunnelId, origin, seq, summary, gone, onReplayed, onError, onClearMessages }: Props) {
  const { detail, failure, remember } = useExchangeDetail(tunnelId, seq, summary);
  const [editing, setEditing] = useState(false);
  const [copied, setCopied] = useState('');
  const { replaying, announcement, replay } = useReplay({
    tunnelId,
    onReplayed: (d) => {
      remember(d);
      setEditing(false);
      onReplayed(d);
    },
    onError,
    onClearMessages,
  });

  useEffect(() => {
    setEditing(false);
    setCopied('');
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
  if (detail.method === 'TCP') return <TcpDetail detail={detail} />;

  const copyCurl = async () => {
    const command = curlCommand(detail, decodeBase64(detail.request_body), origin);
    try {
      await invoke('copy_to_clipboard', { text: command });
      setCopied('curl');
    } catch (e) {
      setCopied(rejectionText(e, 'Failed to copy the command'));
    }
  };

  return (
    <HttpDetail
      tunnelId={tunnelId}
      detail={detail}
      busy={replaying.has(detail.seq)}
      gone={gone}
      editing={editing}
      copied={copied}
      announcement={announcement}
      onEditing={setEditing}
      onReplay={(edited) => replay(detail.seq, edited)}
      onCopyCurl={copyCurl}
      onError={onError}
    />
  );
}

/** A tcp connection: its time, bytes each way and how it ended; its bytes are not kept. */
function TcpDetail({ detail }: { detail: ExchangeDetail }) {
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
