// The rows of a tunnel's card under its badges: where it leads, its public URL with Copy and Open, and
// its figures (traffic, requests, start, 502 answers) with the way to its requests.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { TunnelInfo } from './types';
import { TUNNEL_DOMAIN } from './config';
import { formatBytes, formatStartTime, splitAtPort, type TunnelAddress } from './format';
import { ArrowsUpDownIcon, CopyIcon, ExternalLinkIcon, ListIcon, UsersIcon } from './icons';

export const smallButton =
  'inline-flex items-center gap-1 rounded-md border border-gray-800 px-2 py-0.5 text-xs text-gray-400 transition-colors duration-150 hover:border-gray-700 hover:text-gray-100 disabled:cursor-not-allowed disabled:text-gray-600';

interface AddressProps {
  tunnel: TunnelInfo;
  address: TunnelAddress;
  /** Resolves true once the text is on the clipboard. */
  onCopy: (id: string, url: string) => Promise<boolean>;
  onOpen: (id: string, url: string) => void;
}

/** "localhost:<port> → <host>", then the public URL with Copy and, for a web address, Open. */
export function TunnelAddressRows({ tunnel, address, onCopy, onOpen }: AddressProps) {
  const [urlHead, urlTail] = splitAtPort(address.url);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(copiedTimer.current), []);

  const copy = async () => {
    if (!(await onCopy(tunnel.id, address.url))) return;
    setCopied(true);
    window.clearTimeout(copiedTimer.current);
    copiedTimer.current = window.setTimeout(() => setCopied(false), 2000);
  };

  return (
    <>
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
    </>
  );
}

/** Bytes in and out, requests relayed, start time, Requests, and the 502 answers when there are any. */
export function TunnelFigures({ tunnel, onInspect }: { tunnel: TunnelInfo; onInspect: (id: string) => void }) {
  const badGateway = tunnel.bad_gateway ?? 0;
  return (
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
  );
}
