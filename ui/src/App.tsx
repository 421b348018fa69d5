// The main window: sidebar, message row and the four views (tunnels, a tunnel's requests, create,
// settings), wired to the page's state.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke } from './bridge';
import type { View } from './types';
import { healthOf, type Health } from './format';
import { Sidebar } from './Sidebar';
import { Messages } from './Messages';
import { TunnelsView } from './TunnelsView';
import { CreateView } from './CreateView';
import { SettingsView } from './SettingsView';
import { InspectorView } from './InspectorView';
import { useMessages, type PageMessages } from './useMessages';
import { useTunnelList, type TunnelList } from './useTunnelList';
import { useServerSettings } from './useServerSettings';
import { useHighlight, useTunnelActions } from './useTunnelActions';
import { useCreateTunnel } from './useCreateTunnel';

/** What the page knows about a server URL from tunnels it has seen: never tried, worked, or failed last. */
export type ServerHealth = 'untested' | 'active' | 'failed';

/** After a view change, keyboard and screen-reader focus moves to the new view's heading. */
function useFocusOnViewChange(view: View) {
  const firstView = useRef(true);
  useLayoutEffect(() => {
    if (firstView.current) {
      firstView.current = false;
      return;
    }
    document.getElementById(`${view}-title`)?.focus();
  }, [view]);
}

/** What the program that started the app wants said on the first screen (its local server did not start, say). */
function useStartNotice() {
  const [startNotice, setStartNotice] = useState<string | null>(null);
  const loadStartNotice = () =>
    invoke<string | null>('get_start_notice').then(
      (notice) => setStartNotice(typeof notice === 'string' && notice !== '' ? notice : null),
      (e: unknown) => console.error('Failed to load the start notice:', e),
    );
  return { startNotice, loadStartNotice, dismissStartNotice: () => setStartNotice(null) };
}

export function App() {
  const [view, setView] = useState<View>('tunnels');
  // The tunnel whose requests the inspector shows.
  const [inspecting, setInspecting] = useState<string | null>(null);
  const messages = useMessages();
  const list = useTunnelList(view, messages.setError);
  const server = useServerSettings(messages);
  const notice = useStartNotice();
  const { highlight, highlightCard } = useHighlight();
  const actions = useTunnelActions(messages, list, highlightCard);

  /** Every change of view: messages and failures stay with the view they were shown in. */
  const show = (next: View) => {
    setView(next);
    messages.clearMessages();
  };
  const create = useCreateTunnel({
    messages,
    list,
    serverUrl: server.serverUrl,
    authToken: server.authToken,
    onCreated: () => show('tunnels'),
    highlightCard,
  });

  useEffect(() => {
    // The loads start together; none waits for another.
    void list.loadTunnels();
    void server.loadConfig();
    void server.loadSettings();
    void notice.loadStartNotice();
  }, []);
  useFocusOnViewChange(view);

  const { tunnels, failedUrls } = list;
  const active = tunnels.some((t) => t.server_url === server.serverUrl && t.status === 'active');
  const health: ServerHealth = active ? 'active' : failedUrls.has(server.serverUrl) ? 'failed' : 'untested';

  return (
    <AppFrame view={view} onNavigate={show} tunnelsHealth={healthOf(tunnels)} messages={messages}>
      {view === 'tunnels' && (
        <TunnelsPage
          list={list}
          actions={actions}
          messages={messages}
          highlight={highlight}
          notice={notice}
          onCreate={() => show('create')}
          onInspect={(id) => {
            setInspecting(id);
            show('inspector');
          }}
        />
      )}
      {view === 'inspector' && inspecting !== null && (
        <InspectorView
          key={inspecting}
          tunnelId={inspecting}
          tunnel={tunnels.find((t) => t.id === inspecting)}
          onBack={() => {
            show('tunnels');
            void list.loadTunnels();
          }}
          onError={messages.setError}
          onClearMessages={messages.clearMessages}
        />
      )}
      {view === 'create' && (
        <CreatePage create={create} messages={messages} serverUrl={server.serverUrl} health={health} onSettings={() => show('settings')} />
      )}
      {view === 'settings' && <SettingsPage server={server} messages={messages} />}
    </AppFrame>
  );
}

interface FrameProps {
  view: View;
  onNavigate: (view: View) => void;
  tunnelsHealth: Health;
  messages: PageMessages;
  children: ComponentChildren;
}

/** The sidebar beside the current view, with the messages floating over the view's bottom edge. */
function AppFrame({ view, onNavigate, tunnelsHealth, messages, children }: FrameProps) {
  return (
    <div class="flex h-full">
      <Sidebar view={view} health={tunnelsHealth} onNavigate={onNavigate} />
      {/* The messages float over the bottom of the view, so nothing on the page moves when one appears. */}
      <div class="relative min-w-0 flex-1">
      <main class="h-full overflow-y-auto scroll-pb-28" data-testid="main">
        <div class="mx-auto max-w-4xl p-8 pb-28 max-[800px]:p-4 max-[800px]:pb-28">{children}</div>
      </main>
      <div class="pointer-events-none absolute inset-x-0 bottom-0" data-testid="message-layer">
        <div class="mx-auto max-w-4xl px-8 pb-4 max-[800px]:px-4">
          <Messages
            error={messages.error}
            success={messages.success}
            onDismissError={() => messages.setError('')}
            onDismissSuccess={() => messages.setSuccess('')}
          />
        </div>
      </div>
      </div>
    </div>
  );
}

interface TunnelsPageProps {
  list: TunnelList;
  actions: ReturnType<typeof useTunnelActions>;
  messages: PageMessages;
  highlight: string | null;
  notice: ReturnType<typeof useStartNotice>;
  onCreate: () => void;
  onInspect: (id: string) => void;
}

function TunnelsPage({ list, actions, messages, highlight, notice, onCreate, onInspect }: TunnelsPageProps) {
  return (
    <TunnelsView
      tunnels={list.tunnels}
      refreshing={actions.refreshing}
      reconnecting={actions.reconnecting}
      errors={messages.cardErrors}
      highlight={highlight}
      startNotice={notice.startNotice}
      onDismissStartNotice={notice.dismissStartNotice}
      onCreate={onCreate}
      onClose={actions.closeTunnel}
      onRefresh={actions.refresh}
      onReconnect={actions.reconnect}
      onStopReconnecting={actions.stopReconnecting}
      onCopy={actions.copyAddress}
      onOpen={actions.openAddress}
      onDismissError={messages.clearCardError}
      onInspect={onInspect}
    />
  );
}

interface CreatePageProps {
  create: ReturnType<typeof useCreateTunnel>;
  messages: PageMessages;
  serverUrl: string;
  health: ServerHealth;
  onSettings: () => void;
}

function CreatePage({ create, messages, serverUrl, health, onSettings }: CreatePageProps) {
  return (
    <CreateView
      serverUrl={serverUrl}
      health={health}
      protocol={create.protocol}
      portText={create.portText}
      subdomain={create.subdomain}
      hostChoice={create.hostChoice}
      rewriteLocation={create.rewriteLocation}
      onHostChoice={create.setHostChoice}
      onRewriteLocation={create.setRewriteLocation}
      creating={create.creating}
      error={messages.createError}
      onProtocol={create.setProtocol}
      onPortText={create.editPort}
      onSubdomain={create.editSubdomain}
      onSettings={onSettings}
      onSubmit={create.createTunnel}
      onCancel={create.cancelCreate}
    />
  );
}

function SettingsPage({ server, messages }: { server: ReturnType<typeof useServerSettings>; messages: PageMessages }) {
  return (
    <SettingsView
      serverUrl={server.serverUrl}
      authToken={server.authToken}
      saving={server.saving}
      saveError={messages.saveError}
      settings={server.settings}
      onServerUrl={server.setServerUrl}
      onAuthToken={server.setAuthToken}
      onRemember={(remember) => server.saveSettings({ remember })}
      onAutoReconnect={(autoReconnect) => server.saveSettings({ autoReconnect })}
      onSubmit={server.saveConfig}
    />
  );
}
