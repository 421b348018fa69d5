// The tunnel list: header, empty panel or one card per tunnel.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { TunnelInfo } from './types';
import { TUNNEL_DOMAIN, TUNNEL_PUBLIC_PORT } from './config';
import { formatBytes, formatStartTime, splitAtPort, statusTone, tunnelAddress, type StatusTone } from './format';
import { DismissButton } from './Messages';
import {
  ArrowsUpDownIcon,
  BoltIcon,
  CloseIcon,
  CopyIcon,
  ExternalLinkIcon,
  ListIcon,
  PlusIcon,
  RefreshIcon,
  UsersIcon,
  WarningIcon,
} from './icons';

interface CardActions {
  reconnecting: ReadonlySet<string>;
  /** Failures of a card's own actions, by tunnel id. */
  errors: Readonly<Record<string, string>>;
  /** The card just created or reconnected: scrolled into view and highlighted. */
  highlight: string | null;
  /** Resolves once the close has been answered, either way. */
  onClose: (id: string) => Promise<unknown>;
  onReconnect: (tunnel: TunnelInfo) => void;
  /** Ends the attempts of a tunnel that reconnects by itself. */
  onStopReconnecting: (id: string) => void;
  /** Resolves true once the text is on the clipboard. */
  onCopy: (id: string, url: string) => Promise<boolean>;
  onOpen: (id: string, url: string) => void;
  onDismissError: (id: string) => void;
  /** Opens the tunnel's request inspector. */
  onInspect: (id: string) => void;
}

interface Props extends CardActions {
  tunnels: TunnelInfo[];
  refreshing: boolean;
  /** What the program that started the app wants said first; null for nothing. */
  startNotice: string | null;
  onDismissStartNotice: () => void;
  onCreate: () => void;
  onRefresh: () => void;
}

export function TunnelsView({
  tunnels,
  refreshing,
  startNotice,
  onDismissStartNotice,
  onCreate,
  onRefresh,
  ...actions
}: Props) {
  // Reconnect all: offered when several tunnels have ended; it reconnects those not reconnecting already.
  const ended = tunnels.filter((t) => statusTone(t.status) === 'error');
  const reconnectAll = () => {
    for (const t of ended) if (!actions.reconnecting.has(t.id)) actions.onReconnect(t);
  };
  return (
    <section data-testid="view-tunnels" aria-labelledby="tunnels-title">
      <div class="mb-8 flex items-center justify-between gap-4">
        <div class="min-w-0">
          <h2 id="tunnels-title" class="text-2xl font-bold focus:outline-none" tabIndex={-1}>
            Active Tunnels
          </h2>
          <p class="mt-1 text-gray-400">Manage your secure tunnel connections</p>
          <p class="sr-only" data-testid="tunnel-order">Oldest first, updated while shown</p>
        </div>
        <div class="flex shrink-0 items-center gap-2">
          {ended.length >= 2 && (
            <button
              type="button"
              class="rounded-lg border border-gray-800 bg-gray-900 px-3 py-2 text-sm whitespace-nowrap text-gray-300 transition-colors duration-150 hover:border-gray-700 hover:text-gray-100 disabled:cursor-not-allowed disabled:text-gray-600"
              data-testid="reconnect-all"
              disabled={ended.every((t) => actions.reconnecting.has(t.id))}
              onClick={reconnectAll}
            >
              Reconnect all ({ended.length})
            </button>
          )}
          <button
            type="button"
            class="rounded-lg border border-gray-800 bg-gray-900 p-2 text-gray-400 transition-colors duration-150 hover:border-gray-700 hover:text-gray-100 disabled:cursor-not-allowed disabled:text-gray-600"
            id="refresh-tunnels"
            data-testid="refresh-tunnels"
            aria-label={refreshing ? 'Refreshing the tunnel list' : 'Refresh the tunnel list'}
            title="Refresh"
            disabled={refreshing}
            aria-busy={refreshing}
            onClick={onRefresh}
          >
            <RefreshIcon class={`h-4 w-4 ${refreshing ? 'motion-safe:animate-spin' : ''}`} />
          </button>
          <button
            type="button"
            class="btn-primary whitespace-nowrap"
            id="new-tunnel-button"
            data-testid="new-tunnel-button"
            onClick={onCreate}
          >
            <PlusIcon class="h-4 w-4 shrink-0" />
            New Tunnel
          </button>
        </div>
      </div>
      {startNotice && (
        <div
          role="alert"
          class="mb-6 flex items-start gap-3 rounded-lg border border-yellow-500/20 bg-yellow-500/10 px-4 py-3 text-yellow-400"
          data-testid="start-notice"
        >
          <WarningIcon class="mt-0.5 h-5 w-5 shrink-0" />
          <span class="min-w-0 flex-1 break-words whitespace-pre-line">{startNotice}</span>
          <DismissButton label="Dismiss the notice" testId="dismiss-start-notice" onClick={onDismissStartNotice} />
        </div>
      )}
      {tunnels.length === 0 ? (
        <div class="rounded-xl border border-gray-800 bg-gray-900/50 px-6 py-16 text-center" data-testid="empty-state">
          <BoltIcon class="mx-auto mb-4 h-16 w-16 text-gray-700" />
          <h3 class="mb-2 text-lg font-medium text-gray-100">No active tunnels</h3>
          <p class="mb-6 text-gray-500">Create a tunnel to expose your local service</p>
          <button
            type="button"
            class="btn-primary mx-auto"
            id="create-first-tunnel"
            data-testid="create-first-tunnel"
            onClick={onCreate}
          >
            <PlusIcon class="h-4 w-4" />
            Create your first tunnel
          </button>
        </div>
      ) : (
        <ul class="space-y-3" data-testid="tunnel-list">
          {tunnels.map((t) => (
            <TunnelCard key={t.id} tunnel={t} {...actions} />
          ))}
        </ul>
      )}
    </section>
  );
}

const toneClasses: Record<StatusTone, { badge: string; dot: string }> = {
  accent: { badge: 'border-emerald-500/20 bg-emerald-500/10 text-emerald-400', dot: 'bg-emerald-400' },
  warning: { badge: 'border-yellow-500/20 bg-yellow-500/10 text-yellow-400', dot: 'bg-yellow-400' },
  error: { badge: 'border-red-500/20 bg-red-500/10 text-red-400', dot: 'bg-red-400' },
};

/** "Reconnecting in 8 s (attempt 3)", or "Reconnecting… (attempt 3)" while the attempt is under way. */
export function reconnectText(r: { attempt: number; retry_in_ms: number | null }): string {
  const when = r.retry_in_ms === null ? 'Reconnecting…' : `Reconnecting in ${Math.max(1, Math.ceil(r.retry_in_ms / 1000))} s`;
  return `${when} (attempt ${r.attempt})`;
}

const smallButton =
  'inline-flex items-center gap-1 rounded-md border border-gray-800 px-2 py-0.5 text-xs text-gray-400 transition-colors duration-150 hover:border-gray-700 hover:text-gray-100 disabled:cursor-not-allowed disabled:text-gray-600';

function TunnelCard(props: { tunnel: TunnelInfo } & CardActions) {
  const { tunnel, reconnecting, errors, highlight, onClose, onReconnect, onCopy, onOpen, onInspect, onDismissError } = props;
  const retrying = tunnel.status === 'connecting' ? tunnel.reconnect ?? null : null;
  const error = errors[tunnel.id];
  const highlighted = highlight === tunnel.id;
  const tone = toneClasses[statusTone(tunnel.status)];
  const address = tunnelAddress(tunnel, TUNNEL_DOMAIN, TUNNEL_PUBLIC_PORT);
  const ended = statusTone(tunnel.status) === 'error';
  const busy = reconnecting.has(tunnel.id);
  const notListening = tunnel.status === 'active' && tunnel.local_listening === false;
  // HTTPS asked for, and the server told a plain address: it serves no HTTPS.
  const plainHttp = tunnel.protocol.toLowerCase() === 'https' && address.url.startsWith('http:');
  const [urlHead, urlTail] = splitAtPort(address.url);
  const badGateway = tunnel.bad_gateway ?? 0;
  const [copied, setCopied] = useState(false);
  // Close asks first, in place: the cross turns into "Close tunnel? Yes / No".
  const [confirming, setConfirming] = useState(false);
  const [closing, setClosing] = useState(false);
  const noButton = useRef<HTMLButtonElement>(null);
  const crossButton = useRef<HTMLButtonElement>(null);
  // Focus follows the question: to No while it is asked, back to the cross when it is answered No. It
  // moves in the same task as the render, before the next key is handled: with a later effect a quick
  // second Enter or an Escape found focus on the page's body (the cross or the question already gone)
  // and did nothing.
  const refocusCross = useRef(false);
  useLayoutEffect(() => {
    if (confirming) noButton.current?.focus();
    else if (refocusCross.current) crossButton.current?.focus();
    refocusCross.current = false;
  }, [confirming]);
  const cancelClose = () => {
    refocusCross.current = true;
    setConfirming(false);
  };
  const confirmClose = async () => {
    setClosing(true);
    try {
      await onClose(tunnel.id);
    } finally {
      setClosing(false);
      setConfirming(false);
    }
  };
  const copiedTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(copiedTimer.current), []);

  const card = useRef<HTMLLIElement>(null);
  useEffect(() => {
    if (highlighted) card.current?.scrollIntoView({ block: 'nearest' });
  }, [highlighted]);
  // A failure on a lower card is brought into view as it appears.
  useEffect(() => {
    if (error) card.current?.scrollIntoView({ block: 'nearest' });
  }, [error]);

  const copy = async () => {
    if (!(await onCopy(tunnel.id, address.url))) return;
    setCopied(true);
    window.clearTimeout(copiedTimer.current);
    copiedTimer.current = window.setTimeout(() => setCopied(false), 2000);
  };

  return (
    <li
      ref={card}
      class={`rounded-xl border bg-gray-900 p-4 transition-colors duration-150 ${
        highlighted ? 'border-emerald-400 ring-2 ring-emerald-400/40' : 'border-gray-800 hover:border-gray-700'
      }`}
      data-testid="tunnel-card"
      data-tunnel-id={tunnel.id}
      data-highlighted={highlighted ? 'true' : undefined}
    >
      <div class="flex items-start justify-between gap-4">
        <div class="min-w-0">
          <div class="mb-2 flex items-center gap-2">
            <span
              class={`inline-flex items-center gap-1.5 rounded-full border px-2 py-0.5 text-xs font-medium ${tone.badge}`}
              data-testid="status-badge"
            >
              <span class={`h-1.5 w-1.5 rounded-full ${tone.dot}`} aria-hidden="true" />
              {tunnel.status}
            </span>
            <span
              class="rounded-lg border border-gray-700 bg-gray-800 px-2 py-0.5 font-mono text-xs text-gray-400 uppercase"
              data-testid="protocol-badge"
            >
              {tunnel.protocol}
            </span>
            {!address.host.toLowerCase().startsWith(`${tunnel.subdomain.toLowerCase()}.`) && (
              <span class="truncate font-mono text-xs text-gray-300" data-testid="tunnel-name" title="Tunnel name">
                {tunnel.subdomain}
              </span>
            )}
            {plainHttp && (
              <span
                class="shrink-0 text-xs text-gray-400"
                data-testid="https-plain"
                title="This server does not serve HTTPS: visitors reach the tunnel over plain HTTP"
              >
                served over http
              </span>
            )}
            {notListening && (
              // In the badge row, so that its coming and going moves nothing on the page.
              <span
                class="flex min-w-0 items-center gap-1 text-xs text-yellow-400"
                role="status"
                data-testid="local-warning"
                title={`Visitors get 502 Bad Gateway until a service accepts connections on 127.0.0.1:${tunnel.local_port}`}
              >
                <WarningIcon class="h-3.5 w-3.5 shrink-0" />
                <span class="truncate">Nothing is listening on localhost:{tunnel.local_port}</span>
              </span>
            )}
          </div>
          {tunnel.status_reason && tunnel.status_reason !== error && (
            <p class="mb-2 text-xs text-gray-400" data-testid="status-reason">
              {tunnel.status_reason}
            </p>
          )}
          {retrying && (
            <p class="mb-2 flex items-center gap-2 text-xs text-yellow-400" data-testid="reconnect-progress">
              <span aria-live="polite" class="tabular-nums">{reconnectText(retrying)}</span>
              {retrying.retry_in_ms !== null && (
                <button
                  type="button"
                  class={smallButton}
                  data-testid="retry-now"
                  aria-label={`Retry tunnel ${tunnel.subdomain} now`}
                  disabled={busy}
                  onClick={() => onReconnect(tunnel)}
                >
                  Retry now
                </button>
              )}
              <button
                type="button"
                class={smallButton}
                data-testid="stop-reconnecting"
                aria-label={`Stop reconnecting tunnel ${tunnel.subdomain}`}
                onClick={() => props.onStopReconnecting(tunnel.id)}
              >
                Stop
              </button>
            </p>
          )}
          <div class="truncate font-mono" data-testid="tunnel-address">
            <span class="text-gray-500">localhost:</span>
            <span class="text-gray-100">{tunnel.local_port}</span>
            <span class="mx-2 text-gray-600">→</span>
            {tunnel.public_url ? (
              <span class="text-emerald-400">{address.host}</span>
            ) : (
              <>
                <span class="text-emerald-400">{tunnel.subdomain}</span>
                <span class="text-gray-500">.{TUNNEL_DOMAIN}</span>
              </>
            )}
          </div>
          <div class="mt-2 flex min-w-0 items-center gap-2">
            {/* A narrow window shortens the host, never the port: the host gives up the width that the
                port takes (monospace, so one ch per character). */}
            {urlTail ? (
              <span
                class="min-w-0 overflow-hidden font-mono text-xs whitespace-nowrap text-emerald-400"
                title={address.url}
                data-testid="public-url"
              >
                <span class="inline-block truncate align-bottom" style={{ maxWidth: `calc(100% - ${urlTail.length}ch)` }}>
                  {urlHead}
                </span>
                {urlTail}
              </span>
            ) : (
              <span class="min-w-0 truncate font-mono text-xs text-emerald-400" title={address.url} data-testid="public-url">
                {address.url}
              </span>
            )}
            <button
              type="button"
              class={`${smallButton} shrink-0`}
              data-testid="copy-url"
              aria-label={`Copy address ${address.url}`}
              onClick={copy}
            >
              <CopyIcon class="h-3.5 w-3.5" />
              <span aria-live="polite">{copied ? 'Copied' : 'Copy'}</span>
            </button>
            {address.openable && (
              <button
                type="button"
                class={`${smallButton} shrink-0`}
                data-testid="open-url"
                aria-label={`Open ${address.url} in the browser`}
                onClick={() => onOpen(tunnel.id, address.url)}
              >
                <ExternalLinkIcon class="h-3.5 w-3.5" />
                Open
              </button>
            )}
          </div>
          <div class="mt-2 flex flex-wrap items-center gap-4 text-xs text-gray-500 tabular-nums">
            <span class="flex items-center gap-1" data-testid="tunnel-traffic">
              <ArrowsUpDownIcon class="h-3.5 w-3.5" />
              <span>
                <span
                  class="inline-block min-w-[4.5em] text-right"
                  role="group"
                  aria-label="bytes in"
                  title="Bytes in: request bodies received from visitors"
                  data-testid="bytes-in"
                >
                  {formatBytes(tunnel.bytes_in)}
                </span>
                {' in / '}
                <span
                  class="inline-block min-w-[4.5em] text-right"
                  role="group"
                  aria-label="bytes out"
                  title="Bytes out: response bodies sent back to visitors"
                  data-testid="bytes-out"
                >
                  {formatBytes(tunnel.bytes_out)}
                </span>
                {' out'}
              </span>
            </span>
            <span
              class="flex items-center gap-1"
              role="group"
              aria-label="requests relayed"
              title="Requests relayed to the local service"
              data-testid="tunnel-connections"
            >
              <UsersIcon class="h-3.5 w-3.5" />
              {tunnel.connections} request{tunnel.connections === 1 ? '' : 's'}
            </span>
            <span data-testid="tunnel-started">Started {formatStartTime(tunnel.created_at)}</span>
            <button
              type="button"
              class={smallButton}
              data-testid="inspect-tunnel"
              aria-label={`Inspect requests of tunnel ${tunnel.subdomain}`}
              onClick={() => onInspect(tunnel.id)}
            >
              <ListIcon class="h-3.5 w-3.5" />
              Requests
            </button>
            {badGateway > 0 && (
              // Last in the row: appearing, it moves no button.
              <span
                class="text-red-400"
                role="group"
                aria-label="502 answers"
                title="Requests answered 502 Bad Gateway: the local service could not be reached or failed"
                data-testid="bad-gateway"
              >
                {badGateway} × 502
              </span>
            )}
          </div>
        </div>
        <div class="flex shrink-0 items-center gap-2">
          {ended && (
            <button
              type="button"
              class="btn-primary px-3 py-1 text-xs whitespace-nowrap"
              data-testid="reconnect-tunnel"
              aria-label={busy ? `Reconnecting tunnel ${tunnel.subdomain}` : `Reconnect tunnel ${tunnel.subdomain}`}
              disabled={busy}
              aria-busy={busy}
              onClick={() => onReconnect(tunnel)}
            >
              {busy ? 'Reconnecting…' : 'Reconnect'}
            </button>
          )}
          {confirming ? (
            // The second click of a double click never counts here: it lands where the cross was, or on a
            // card that slid up after a close, and must not close anything.
            <div
              class="flex items-center gap-1 text-xs"
              role="group"
              aria-label={`Close tunnel ${tunnel.subdomain}?`}
              data-testid="close-confirm"
              onKeyDown={(e) => {
                if (e.key === 'Escape') {
                  e.preventDefault();
                  cancelClose();
                }
              }}
            >
              <span class="mr-1 whitespace-nowrap text-gray-300">Close tunnel?</span>
              <button
                type="button"
                class="rounded-md bg-red-500/15 px-2 py-1 font-medium text-red-400 transition-colors duration-150 hover:bg-red-500/25 disabled:cursor-not-allowed disabled:opacity-60"
                data-testid="confirm-close"
                aria-label={`Yes, close tunnel ${tunnel.subdomain}`}
                disabled={closing}
                aria-busy={closing}
                onClick={(e) => {
                  if (e.detail > 1 || closing) return;
                  void confirmClose();
                }}
              >
                {closing ? 'Closing…' : 'Yes'}
              </button>
              <button
                ref={noButton}
                type="button"
                class="rounded-md px-2 py-1 text-gray-400 transition-colors duration-150 hover:bg-gray-800 hover:text-gray-100"
                data-testid="cancel-close"
                aria-label={`No, keep tunnel ${tunnel.subdomain}`}
                disabled={closing}
                onClick={(e) => {
                  if (e.detail > 1) return;
                  cancelClose();
                }}
              >
                No
              </button>
            </div>
          ) : (
            <button
              ref={crossButton}
              type="button"
              class="rounded-lg p-2 text-gray-500 transition-colors duration-150 hover:bg-red-500/10 hover:text-red-400"
              aria-label={`Close tunnel ${tunnel.subdomain}`}
              title="Close tunnel"
              data-testid="close-tunnel"
              onClick={(e) => {
                if (e.detail > 1) return;
                setConfirming(true);
              }}
            >
              <CloseIcon class="h-4 w-4" />
            </button>
          )}
        </div>
      </div>
      {error && (
        <div
          role="alert"
          class="mt-3 flex items-center gap-2 rounded-lg border border-red-500/20 bg-red-500/10 px-3 py-2 text-xs text-red-400"
          data-testid="card-error"
        >
          <span class="min-w-0 flex-1 break-words">{error}</span>
          <DismissButton label="Dismiss the error" testId="dismiss-card-error" onClick={() => onDismissError(tunnel.id)} />
        </div>
      )}
    </li>
  );
}
