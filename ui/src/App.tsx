// The main window: sidebar, message row and the four views (tunnels, a tunnel's requests, create,
// settings), with the page's whole state.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke } from './bridge';
import type { Protocol, ServerConfig, TunnelInfo, View } from './types';
import { DEFAULT_SERVER_URL, TUNNEL_DOMAIN } from './config';
import { randomSubdomain, rejectionText } from './format';
import { Sidebar } from './Sidebar';
import { Messages } from './Messages';
import { TunnelsView } from './TunnelsView';
import { CreateView } from './CreateView';
import { SettingsView } from './SettingsView';
import { InspectorView } from './InspectorView';

export function App() {
  const [view, setView] = useState<View>('tunnels');
  // The tunnel whose requests the inspector shows.
  const [inspecting, setInspecting] = useState<string | null>(null);
  const [tunnels, setTunnels] = useState<TunnelInfo[]>([]);
  const [serverUrl, setServerUrl] = useState(DEFAULT_SERVER_URL);
  const [authToken, setAuthToken] = useState('');
  const [protocol, setProtocol] = useState<Protocol>('http');
  const [localPort, setLocalPort] = useState(3000);
  const [subdomain, setSubdomain] = useState('');
  const [error, setError] = useState('');
  const [success, setSuccess] = useState('');
  // Busy states: a pending create, save or refresh, and the tunnels being reconnected.
  const [creating, setCreating] = useState(false);
  const [saving, setSaving] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [reconnecting, setReconnecting] = useState<ReadonlySet<string>>(new Set());
  // Guards against a second submission before the busy state has rendered (a double click, Enter twice).
  const busy = useRef({ create: false, save: false });

  const clearMessages = () => {
    setError('');
    setSuccess('');
  };

  /** Replaces the tunnel list with the backend's; a failure is logged and shown. Never rejects. */
  const loadTunnels = () =>
    invoke<TunnelInfo[]>('get_tunnels').then(
      (list) => setTunnels(list),
      (e: unknown) => {
        console.error('Failed to load tunnels:', e);
        setError(`Failed to load tunnels: ${rejectionText(e, 'no answer from the backend')}`);
      },
    );

  const loadConfig = () =>
    invoke<ServerConfig | null>('get_server_config').then(
      (config) => {
        if (config) {
          setServerUrl(config.url);
          setAuthToken(config.auth_token);
        }
      },
      (e: unknown) => {
        console.error('Failed to load config:', e);
        setError(`Failed to load config: ${rejectionText(e, 'no answer from the backend')}`);
      },
    );

  useEffect(() => {
    // Both loads start together; neither waits for the other.
    void loadTunnels();
    void loadConfig();
  }, []);

  // After a view change, keyboard and screen-reader focus moves to the new view's heading.
  const firstView = useRef(true);
  useLayoutEffect(() => {
    if (firstView.current) {
      firstView.current = false;
      return;
    }
    document.getElementById(`${view}-title`)?.focus();
  }, [view]);

  /** Sidebar navigation: changes the view and clears both messages. */
  const navigate = (next: View) => {
    setView(next);
    clearMessages();
  };

  const createTunnel = async () => {
    if (busy.current.create) return;
    busy.current.create = true;
    setCreating(true);
    clearMessages();
    try {
      const created = await invoke<TunnelInfo>('create_tunnel', {
        protocol,
        localPort,
        subdomain: subdomain === '' ? randomSubdomain() : subdomain,
        serverUrl,
        authToken,
      });
      setSuccess(`Tunnel created! ${created.subdomain}.${TUNNEL_DOMAIN}`);
      setSubdomain('');
      setView('tunnels');
      await loadTunnels();
    } catch (e) {
      setError(rejectionText(e, 'Failed to create tunnel'));
    } finally {
      busy.current.create = false;
      setCreating(false);
    }
  };

  const saveConfig = async () => {
    if (busy.current.save) return;
    busy.current.save = true;
    setSaving(true);
    clearMessages();
    try {
      await invoke('save_server_config', { url: serverUrl, authToken });
      setSuccess('Server configuration saved!');
    } catch (e) {
      setError(rejectionText(e, 'Failed to save config'));
    } finally {
      busy.current.save = false;
      setSaving(false);
    }
  };

  const closeTunnel = (tunnelId: string) =>
    invoke('close_tunnel', { tunnelId }).then(
      () => loadTunnels(),
      (e: unknown) => {
        console.error('Failed to close tunnel:', e);
        setError(`Failed to close tunnel: ${rejectionText(e, 'no answer from the backend')}`);
      },
    );

  /** The Refresh button: clears the messages and fetches the list again. */
  const refresh = async () => {
    if (refreshing) return;
    setRefreshing(true);
    clearMessages();
    await loadTunnels();
    setRefreshing(false);
  };

  /**
   * Reconnect of an ended tunnel: a new tunnel with the same protocol, local port and subdomain on the
   * saved server settings; once it exists the old entry is closed. On failure the old entry stays.
   */
  const reconnect = async (old: TunnelInfo) => {
    if (reconnecting.has(old.id)) return;
    setReconnecting((s) => new Set(s).add(old.id));
    clearMessages();
    try {
      const saved = await invoke<ServerConfig | null>('get_server_config');
      const created = await invoke<TunnelInfo>('create_tunnel', {
        protocol: old.protocol,
        localPort: old.local_port,
        subdomain: old.subdomain,
        serverUrl: saved ? saved.url : old.server_url,
        authToken: saved ? saved.auth_token : '',
      });
      setSuccess(`Tunnel reconnected! ${created.subdomain}.${TUNNEL_DOMAIN}`);
      try {
        await invoke('close_tunnel', { tunnelId: old.id });
      } catch (e) {
        console.error('Failed to close tunnel:', e);
        setError(`Failed to close tunnel: ${rejectionText(e, 'no answer from the backend')}`);
      }
      await loadTunnels();
    } catch (e) {
      setError(rejectionText(e, 'Failed to reconnect tunnel'));
    } finally {
      setReconnecting((s) => {
        const next = new Set(s);
        next.delete(old.id);
        return next;
      });
    }
  };

  /** Copy and Open of a public address go through the backend; a failure shows in the message row. */
  const copyAddress = (url: string) =>
    invoke('copy_to_clipboard', { text: url }).then(
      () => true,
      (e: unknown) => {
        setError(rejectionText(e, 'Failed to copy the address'));
        return false;
      },
    );

  const openAddress = (url: string) =>
    invoke('open_public_url', { url }).then(
      () => undefined,
      (e: unknown) => setError(rejectionText(e, 'Failed to open the address')),
    );

  return (
    <div class="flex h-full">
      <Sidebar view={view} tunnelCount={tunnels.length} onNavigate={navigate} />
      <main class="flex-1 overflow-y-auto" data-testid="main">
        <div class="mx-auto max-w-4xl p-8">
          <Messages error={error} success={success} />
          {view === 'tunnels' && (
            <TunnelsView
              tunnels={tunnels}
              refreshing={refreshing}
              reconnecting={reconnecting}
              onCreate={() => setView('create')}
              onClose={closeTunnel}
              onRefresh={refresh}
              onReconnect={reconnect}
              onCopy={copyAddress}
              onOpen={openAddress}
              onInspect={(id) => {
                setInspecting(id);
                setView('inspector');
              }}
            />
          )}
          {view === 'inspector' && inspecting !== null && (
            <InspectorView
              key={inspecting}
              tunnelId={inspecting}
              tunnel={tunnels.find((t) => t.id === inspecting)}
              onBack={() => {
                setView('tunnels');
                void loadTunnels();
              }}
              onError={setError}
              onClearMessages={clearMessages}
            />
          )}
          {view === 'create' && (
            <CreateView
              serverUrl={serverUrl}
              protocol={protocol}
              localPort={localPort}
              subdomain={subdomain}
              creating={creating}
              onProtocol={setProtocol}
              onLocalPort={setLocalPort}
              onSubdomain={setSubdomain}
              onSettings={() => setView('settings')}
              onSubmit={createTunnel}
            />
          )}
          {view === 'settings' && (
            <SettingsView
              serverUrl={serverUrl}
              authToken={authToken}
              saving={saving}
              onServerUrl={setServerUrl}
              onAuthToken={setAuthToken}
              onSubmit={saveConfig}
            />
          )}
        </div>
      </main>
    </div>
  );
}
