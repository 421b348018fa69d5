// What a tunnel's card does through the backend: Close, Reconnect, Stop reconnecting, Copy and Open of
// its address; the list's Refresh; and the highlight of a card just created or reconnected.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from './bridge';
import type { TunnelInfo } from './types';
import { rejectionText } from './format';
import { announced, createErrorOf, type PageMessages } from './useMessages';
import type { TunnelList } from './useTunnelList';

/** How long a new card stays highlighted after a create or a reconnect. */
const HIGHLIGHT_MS = 2000;

/** The card that was just created or reconnected, highlighted for a moment. */
export function useHighlight() {
  const [highlight, setHighlight] = useState<string | null>(null);
  const highlightTimer = useRef<number | undefined>(undefined);

  useEffect(() => () => window.clearTimeout(highlightTimer.current), []);

  const highlightCard = (id: string) => {
    setHighlight(id);
    window.clearTimeout(highlightTimer.current);
    highlightTimer.current = window.setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
  };
  return { highlight, highlightCard };
}

/** Copy and Open of a public address go through the backend; a failure shows on the tunnel's card. */
function addressActions(setCardError: (id: string, text: string) => void) {
  const copyAddress = (id: string, url: string) =>
    invoke('copy_to_clipboard', { text: url }).then(
      () => true,
      (e: unknown) => {
        setCardError(id, rejectionText(e, 'Failed to copy the address'));
        return false;
      },
    );

  const openAddress = (id: string, url: string) =>
    invoke('open_public_url', { url }).then(
      () => undefined,
      (e: unknown) => setCardError(id, rejectionText(e, 'Failed to open the address')),
    );
  return { copyAddress, openAddress };
}

/** The cards' actions; `highlightCard` marks a card reconnected. */
export function useTunnelActions(messages: PageMessages, { markUrl, loadTunnels }: TunnelList, highlightCard: (id: string) => void) {
  const { setSuccess, setCardError, clearCardError, clearMessages } = messages;
  const [refreshing, setRefreshing] = useState(false);
  // The tunnels being reconnected.
  const [reconnecting, setReconnecting] = useState<ReadonlySet<string>>(new Set());

  const closeTunnel = (tunnelId: string) => {
    clearCardError(tunnelId);
    return invoke('close_tunnel', { tunnelId }).then(
      () => loadTunnels(),
      (e: unknown) => {
        console.error('Failed to close tunnel:', e);
        setCardError(tunnelId, `Failed to close tunnel: ${rejectionText(e, 'no answer from the backend')}`);
      },
    );
  };

  /** The Refresh button: clears the messages and fetches the list again. */
  const refresh = async () => {
    if (refreshing) return;
    setRefreshing(true);
    clearMessages();
    await loadTunnels();
    setRefreshing(false);
  };

  /**
   * Reconnect of an ended tunnel: the backend registers it again on its own server with its protocol,
   * local port and name, and keeps its entry (the same id, figures and requests), so the card stays one.
   * On failure the card shows why.
   */
  const reconnect = async (old: TunnelInfo) => {
    if (reconnecting.has(old.id)) return;
    setReconnecting((s) => new Set(s).add(old.id));
    clearMessages();
    const url = old.server_url;
    try {
      const again = await invoke<TunnelInfo>('reconnect_tunnel', { tunnelId: old.id });
      markUrl(url, false);
      setSuccess(`Tunnel reconnected! ${announced(again)}`);
      highlightCard(again.id);
      await loadTunnels();
    } catch (e) {
      const text = rejectionText(e, 'Failed to reconnect tunnel');
      if (createErrorOf(text).field === 'server') markUrl(url, true);
      setCardError(old.id, text);
    } finally {
      setReconnecting((s) => {
        const next = new Set(s);
        next.delete(old.id);
        return next;
      });
    }
  };

  /** Stop of a tunnel that reconnects by itself: it then shows "disconnected", with Reconnect. */
  const stopReconnecting = async (id: string) => {
    try {
      await invoke('stop_reconnecting', { tunnelId: id });
    } catch (e) {
      setCardError(id, rejectionText(e, 'Failed to stop reconnecting'));
    }
    await loadTunnels();
  };

  return { refreshing, reconnecting, closeTunnel, refresh, reconnect, stopReconnecting, ...addressActions(setCardError) };
}
