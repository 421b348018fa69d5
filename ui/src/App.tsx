// The main window: sidebar, message row and the three views, with the page's whole state.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from './bridge';
import type { Protocol, ServerConfig, TunnelInfo, View } from './types';
import { DEFAULT_SERVER_URL, TUNNEL_DOMAIN } from './config';
import { randomSubdomain } from './format';
import { Sidebar } from './Sidebar';
import { Messages } from './Messages';
import { TunnelsView } from './TunnelsView';
import { CreateView } from './CreateView';
import { SettingsView } from './SettingsView';

export function App() {
  const [view, setView] = useState<View>('tunnels');
  const [tunnels, setTunnels] = useState<TunnelInfo[]>([]);
  const [serverUrl, setServerUrl] = useState(DEFAULT_SERVER_URL);
  const [authToken, setAuthToken] = useState('');
  const [protocol, setProtocol] = useState<Protocol>('http');
  const [localPort, setLocalPort] = useState(3000);
  const [subdomain, setSubdomain] = useState('');
  const [error, setError] = useState('');
  const [success, setSuccess] = useState('');

  const clearMessages = () => {
    setError('');
    setSuccess('');
  };

  /** Replaces the tunnel list with the backend's; a failure is only logged. Never rejects. */
  const loadTunnels = () =>
    invoke<TunnelInfo[]>('get_tunnels').then(
      (list) => setTunnels(list),
      (e: unknown) => console.error('Failed to load tunnels:', e),
    );

  const loadConfig = () =>
    invoke<ServerConfig | null>('get_server_config').then(
      (config) => {
        if (config) {
          setServerUrl(config.url);
          setAuthToken(config.auth_token);
        }
      },
      (e: unknown) => console.error('Failed to load config:', e),
    );

  useEffect(() => {
    // Both loads start together; neither waits for the other.
    void loadTunnels();
    void loadConfig();
  }, []);

  /** Sidebar navigation: changes the view and clears both messages. */
  const navigate = (next: View) => {
    setView(next);
    clearMessages();
  };

  const createTunnel = async () => {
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
      setError(typeof e === 'string' ? e : 'Failed to create tunnel');
    }
  };

  const saveConfig = async () => {
    clearMessages();
    try {
      await invoke('save_server_config', { url: serverUrl, authToken });
      setSuccess('Server configuration saved!');
    } catch (e) {
      setError(typeof e === 'string' ? e : 'Failed to save config');
    }
  };

  const closeTunnel = (tunnelId: string) =>
    invoke('close_tunnel', { tunnelId }).then(
      () => loadTunnels(),
      (e: unknown) => console.error('Failed to close tunnel:', e),
    );

  return (
    <div class="flex h-full">
      <Sidebar view={view} tunnelCount={tunnels.length} onNavigate={navigate} />
      <main class="flex-1 overflow-y-auto" data-testid="main">
        <div class="mx-auto max-w-4xl p-8">
          <Messages error={error} success={success} />
          {view === 'tunnels' && (
            <TunnelsView tunnels={tunnels} onCreate={() => setView('create')} onClose={closeTunnel} />
          )}
          {view === 'create' && (
            <CreateView
              serverUrl={serverUrl}
              protocol={protocol}
              localPort={localPort}
              subdomain={subdomain}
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
