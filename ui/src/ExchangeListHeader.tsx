// The head of the inspector's list: how many requests it shows, Export HAR and Clear.
import { useState } from 'preact/hooks';
import { invoke } from './bridge';
import type { ExchangeSummary } from './types';
import { rejectionText } from './format';
import { exportHar } from './harExport';

interface Props {
  tunnelId: string;
  /** The tunnel's name, for the exported file's; undefined before the tunnel list has come. */
  subdomain: string | undefined;
  origin: string;
  /** Every kept exchange, oldest first. */
  exchanges: ExchangeSummary[];
  /** How many of them the filter lets through; null when nothing is filtered. */
  shown: number | null;
  gone: boolean;
  /** After the backend has dropped the tunnel's exchanges. */
  onCleared: () => void;
  onError: (text: string) => void;
  onClearMessages: () => void;
}

export function ExchangeListHeader({ tunnelId, subdomain, origin, exchanges, shown, gone, onCleared, onError, onClearMessages }: Props) {
  const [busy, setBusy] = useState<'' | 'clear' | 'export'>('');

  const clear = async () => {
    if (busy !== '') return;
    setBusy('clear');
    onClearMessages();
    try {
      await invoke('clear_tunnel_requests', { tunnelId });
      onCleared();
    } catch (e) {
      onError(rejectionText(e, 'Failed to clear the requests'));
    } finally {
      setBusy('');
    }
  };

  const exportAll = async () => {
    if (busy !== '') return;
    setBusy('export');
    onClearMessages();
    try {
      await exportHar(tunnelId, exchanges, subdomain, origin);
    } catch (e) {
      onError(rejectionText(e, 'Failed to export the requests'));
    } finally {
      setBusy('');
    }
  };

  return (
    <div class="mb-2 flex items-center gap-2">
      <h3 id="exchange-list-label" class="text-xs font-medium text-gray-500 uppercase" data-testid="exchange-count">
        Requests{' '}
        <span class="normal-case">
          ({shown !== null ? `${shown} of ${exchanges.length}` : exchanges.length}, newest first)
        </span>
      </h3>
      <span class="ml-auto" />
      <button
        type="button"
        class="rounded-lg border border-gray-800 px-2 py-1 text-xs text-gray-400 hover:border-gray-700 hover:text-gray-100 disabled:opacity-50"
        data-testid="export-har"
        disabled={busy !== '' || exchanges.length === 0}
        aria-busy={busy === 'export'}
        onClick={exportAll}
      >
        {busy === 'export' ? 'Exporting…' : 'Export HAR'}
      </button>
      <button
        type="button"
        class="rounded-lg border border-gray-800 px-2 py-1 text-xs text-gray-400 hover:border-red-500/40 hover:text-red-400 disabled:opacity-50"
        data-testid="clear-requests"
        disabled={busy !== '' || gone || exchanges.length === 0}
        aria-busy={busy === 'clear'}
        onClick={clear}
      >
        Clear
      </button>
    </div>
  );
}
