// A tunnel's request inspector: the captured exchanges, newest first, updated every second while the
// view is shown, filtered and searched; one exchange's headers and bodies; Replay (as captured or
// edited), Copy as curl, Export HAR and Clear.
import { useMemo, useState } from 'preact/hooks';
import type { TunnelInfo } from './types';
import { TUNNEL_DOMAIN, TUNNEL_PUBLIC_PORT } from './config';
import { publicAddress, tunnelAddress } from './format';
import { NO_FILTER, isFiltering, matchesFilter, type ExchangeFilter } from './exchange';
import { ArrowLeftIcon } from './icons';
import { mergeExchanges, summaryOf, useExchanges, useNow } from './useExchanges';
import { ExchangeListHeader } from './ExchangeListHeader';
import { ExchangeFilterBar } from './ExchangeFilterBar';
import { ExchangeList } from './ExchangeList';
import { ExchangePanel } from './ExchangePanel';

interface Props {
  tunnelId: string;
  tunnel: TunnelInfo | undefined;
  onBack: () => void;
  onError: (text: string) => void;
  onClearMessages: () => void;
}

export function InspectorView({ tunnelId, tunnel, onBack, onError, onClearMessages }: Props) {
  const { exchanges, setExchanges, gone, loadError } = useExchanges(tunnelId);
  const [selected, setSelected] = useState<number | null>(null);
  const [filter, setFilter] = useState<ExchangeFilter>(NO_FILTER);
  // Before the tunnel list has come, the address is built from the id (the list names the subdomain).
  const origin = (tunnel ? tunnelAddress(tunnel, TUNNEL_DOMAIN, TUNNEL_PUBLIC_PORT) : publicAddress('http', tunnelId, TUNNEL_DOMAIN, TUNNEL_PUBLIC_PORT)).url;
  const now = useNow(exchanges.some((x) => x.open));

  const newestFirst = useMemo(
    () => exchanges.filter((x) => matchesFilter(x, filter)).reverse(),
    [exchanges, filter],
  );
  const methods = useMemo(() => [...new Set(exchanges.map((x) => x.method))].sort(), [exchanges]);

  return (
    <section data-testid="view-inspector" aria-labelledby="inspector-title">
      <InspectorHeader tunnelId={tunnelId} tunnel={tunnel} onBack={onBack} />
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
          <ExchangeListHeader
            tunnelId={tunnelId}
            subdomain={tunnel?.subdomain}
            origin={origin}
            exchanges={exchanges}
            shown={isFiltering(filter) ? newestFirst.length : null}
            gone={gone}
            onCleared={() => {
              setExchanges([]);
              setSelected(null);
            }}
            onError={onError}
            onClearMessages={onClearMessages}
          />
          <ExchangeFilterBar filter={filter} methods={methods} onFilter={setFilter} />
          <ExchangeList
            kept={exchanges.length}
            shown={newestFirst}
            selected={selected}
            now={now}
            gone={gone}
            onSelect={setSelected}
            onResetFilter={() => setFilter(NO_FILTER)}
          />
        </div>
        <ExchangePanel
          tunnelId={tunnelId}
          origin={origin}
          seq={selected}
          summary={selected === null ? null : (exchanges.find((x) => x.seq === selected) ?? null)}
          onReplayed={(detail) => {
            setExchanges((list) => mergeExchanges(list, [summaryOf(detail)]));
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

/** The view's title, the tunnel it inspects, and the way back. */
function InspectorHeader({ tunnelId, tunnel, onBack }: Pick<Props, 'tunnelId' | 'tunnel' | 'onBack'>) {
  return (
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
  );
}
