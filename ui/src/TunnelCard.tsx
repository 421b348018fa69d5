// One tunnel's card: its status and protocol, what it is waiting for, where it leads, its figures, and
// Reconnect and Close; a failure of its own actions shows at its foot.
import { useEffect, useRef } from 'preact/hooks';
import type { TunnelInfo } from './types';
import { TUNNEL_DOMAIN, TUNNEL_PUBLIC_PORT } from './config';
import { statusTone, tunnelAddress, type StatusTone, type TunnelAddress } from './format';
import { DismissButton } from './Messages';
import { WarningIcon } from './icons';
import { TunnelAddressRows, TunnelFigures, smallButton } from './TunnelCardRows';
import { CloseTunnelControl } from './CloseTunnelControl';

export interface CardActions {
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

export function TunnelCard(props: { tunnel: TunnelInfo } & CardActions) {
  const { tunnel, reconnecting, errors, highlight, onClose, onReconnect, onCopy, onOpen, onInspect, onDismissError } = props;
  const error = errors[tunnel.id];
  const highlighted = highlight === tunnel.id;
  const address = tunnelAddress(tunnel, TUNNEL_DOMAIN, TUNNEL_PUBLIC_PORT);
  const ended = statusTone(tunnel.status) === 'error';
  const busy = reconnecting.has(tunnel.id);

  const card = useRef<HTMLLIElement>(null);
  useEffect(() => {
    if (highlighted) card.current?.scrollIntoView({ block: 'nearest' });
  }, [highlighted]);
  // A failure on a lower card is brought into view as it appears.
  useEffect(() => {
    if (error) card.current?.scrollIntoView({ block: 'nearest' });
  }, [error]);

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
          <CardBadges tunnel={tunnel} address={address} />
          {tunnel.status_reason && tunnel.status_reason !== error && (
            <p class="mb-2 text-xs text-gray-400" data-testid="status-reason">
              {tunnel.status_reason}
            </p>
          )}
          <ReconnectProgress tunnel={tunnel} busy={busy} onReconnect={onReconnect} onStopReconnecting={props.onStopReconnecting} />
          <TunnelAddressRows tunnel={tunnel} address={address} onCopy={onCopy} onOpen={onOpen} />
          <TunnelFigures tunnel={tunnel} onInspect={onInspect} />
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
          <CloseTunnelControl subdomain={tunnel.subdomain} onClose={() => onClose(tunnel.id)} />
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

/** Status, protocol, the tunnel's name where the address does not show it, and what is amiss. */
function CardBadges({ tunnel, address }: { tunnel: TunnelInfo; address: TunnelAddress }) {
  const tone = toneClasses[statusTone(tunnel.status)];
  const notListening = tunnel.status === 'active' && tunnel.local_listening === false;
  // HTTPS asked for, and the server told a plain address: it serves no HTTPS.
  const plainHttp = tunnel.protocol.toLowerCase() === 'https' && address.url.startsWith('http:');
  return (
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
  );
}

interface ProgressProps {
  tunnel: TunnelInfo;
  /** A reconnect asked for on this card is under way. */
  busy: boolean;
  onReconnect: (tunnel: TunnelInfo) => void;
  onStopReconnecting: (id: string) => void;
}

/** While the tunnel reconnects by itself: the countdown and attempt, Retry now and Stop. */
function ReconnectProgress({ tunnel, busy, onReconnect, onStopReconnecting }: ProgressProps) {
  const retrying = tunnel.status === 'connecting' ? tunnel.reconnect ?? null : null;
  if (!retrying) return null;
  return (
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
        onClick={() => onStopReconnecting(tunnel.id)}
      >
        Stop
      </button>
    </p>
  );
}
