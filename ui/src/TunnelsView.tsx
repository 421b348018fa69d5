// The tunnel list: header, empty panel or one card per tunnel.
import type { TunnelInfo } from './types';
import { statusTone } from './format';
import { DismissButton } from './Messages';
import { BoltIcon, PlusIcon, RefreshIcon, WarningIcon } from './icons';
import { TunnelCard, type CardActions } from './TunnelCard';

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
          <RefreshButton refreshing={refreshing} onRefresh={onRefresh} />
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
        <NoTunnels onCreate={onCreate} />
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

function RefreshButton({ refreshing, onRefresh }: { refreshing: boolean; onRefresh: () => void }) {
  return (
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
  );
}

/** The empty list: what a tunnel is for, and the way to make the first. */
function NoTunnels({ onCreate }: { onCreate: () => void }) {
  return (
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
  );
}
