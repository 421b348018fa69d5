// One HTTP exchange in the inspector's detail pane: its request line and timing, Copy as curl, Replay
// and Edit and replay, then the request, the messages or events of a stream, and the response.
import type { ExchangeDetail } from './types';
import { formatBytes } from './format';
import { base64Size, decodeBase64, formatDuration } from './body';
import { exchangeKind } from './exchange';
import { ReplayIcon } from './icons';
import { ReplayForm, type EditedRequest } from './ReplayForm';
import { StreamItems } from './StreamItems';
import { StatusBadge, isEventStream, replayText } from './ExchangeBadges';
import { MessageSection } from './MessageSection';

interface Props {
  tunnelId: string;
  detail: ExchangeDetail;
  /** This request is being replayed. */
  busy: boolean;
  gone: boolean;
  editing: boolean;
  /** "curl" once the command is on the clipboard, the failure's text when it could not be put there. */
  copied: string;
  /** What the last replay answered, for screen readers. */
  announcement: string;
  onEditing: (update: (editing: boolean) => boolean) => void;
  onReplay: (edited?: EditedRequest) => void;
  onCopyCurl: () => void;
  onError: (text: string) => void;
}

/** Why the request cannot be replayed (it was captured only in part), or nothing. */
function replayRefusal(detail: ExchangeDetail): string {
  if (detail.request_body_cut)
    return `Replay is not possible: only the first ${formatBytes(base64Size(detail.request_body))} of the ${formatBytes(detail.request_body_size)} request body were captured.`;
  if (detail.request_head_cut) return 'Replay is not possible: the request line or headers were captured only in part.';
  return '';
}

export function HttpDetail(props: Props) {
  const { tunnelId, detail, busy, editing, copied, announcement, onEditing, onReplay, onError } = props;
  const cutReason = replayRefusal(detail);
  const kind = exchangeKind(detail);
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
        <DetailActions {...props} cutReason={cutReason} />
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
          onCancel={() => onEditing(() => false)}
          onSend={(edited) => onReplay(edited)}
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
      <MessageSection
        title="Request"
        testId="request"
        headers={detail.request_headers}
        headCut={detail.request_head_cut}
        body={detail.request_body}
        size={detail.request_body_size}
        cut={detail.request_body_cut}
      />
      {(kind === 'websocket' || isEventStream(detail)) && (
        <StreamItems tunnelId={tunnelId} seq={detail.seq} open={detail.open === true} kind={kind === 'websocket' ? 'websocket' : 'sse'} onError={onError} />
      )}
      <MessageSection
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

/** Copy as curl, Edit and replay, Replay. */
function DetailActions({ detail, busy, gone, editing, copied, cutReason, onEditing, onReplay, onCopyCurl }: Props & { cutReason: string }) {
  return (
    <div class="flex shrink-0 flex-wrap justify-end gap-2">
      <button
        type="button"
        class="rounded-lg border border-gray-800 px-3 py-1 text-xs whitespace-nowrap text-gray-400 hover:border-gray-700 hover:text-gray-100"
        data-testid="copy-curl"
        title={detail.request_body_cut ? 'Only the captured part of the body goes into the command' : undefined}
        onClick={onCopyCurl}
      >
        {copied === 'curl' ? 'Copied' : 'Copy as curl'}
      </button>
      <button
        type="button"
        class="rounded-lg border border-gray-800 px-3 py-1 text-xs whitespace-nowrap text-gray-400 hover:border-gray-700 hover:text-gray-100 disabled:opacity-50"
        data-testid="edit-replay"
        aria-expanded={editing}
        disabled={busy || gone}
        onClick={() => onEditing((e) => !e)}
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
        onClick={() => onReplay()}
      >
        <ReplayIcon class="h-3.5 w-3.5" />
        {busy ? 'Replaying…' : 'Replay'}
      </button>
    </div>
  );
}
