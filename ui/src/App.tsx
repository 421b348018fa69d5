// The main window: sidebar, message row and the four views (tunnels, a tunnel's requests, create,
// settings), with the page's whole state.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke } from './bridge';
import type { HostChoice, Protocol, ServerConfig, Settings, TunnelInfo, View } from './types';
import { DEFAULT_SERVER_URL, TUNNEL_DOMAIN } from './config';
import { canonicalJson, healthOf, inCreationOrder, parsePort, randomSubdomain, rejectionText, statusTone } from './format';
import { Sidebar } from './Sidebar';
import { Messages } from './Messages';
import { TunnelsView } from './TunnelsView';
import { CreateView, type CreateError } from './CreateView';
import { SettingsView } from './SettingsView';
import { InspectorView } from './InspectorView';

/** How often the tunnels view reloads the list while it is shown and the list changes. */
const LIVE_RELOAD_MS = 1000;
/** The longest wait between reloads while nothing changes. */
const LIVE_RELOAD_MAX_MS = 8000;
/** How long a new card stays highlighted after a create or a reconnect. */
const HIGHLIGHT_MS = 2000;

/** What a success message names: the address the server told, else "<subdomain>.<compiled domain>". */
function announced(t: TunnelInfo): string {
  return t.public_url ? t.public_url : `${t.subdomain}.${TUNNEL_DOMAIN}`;
}

/** What the page knows about a server URL from tunnels it has seen: never tried, worked, or failed last. */
export type ServerHealth = 'untested' | 'active' | 'failed';

/** Where a create failure is shown: beside the field it is about, else beside the submit button. */
function createErrorOf(text: string): CreateError {
  if (/subdomain/i.test(text)) return { field: 'subdomain', text };
  if (/^Failed to connect to server|invalid URL|unsupported URL/i.test(text)) return { field: 'server', text };
  return { field: 'form', text };
}

export function App() {
  const [view, setView] = useState<View>('tunnels');
  // The tunnel whose requests the inspector shows.
  const [inspecting, setInspecting] = useState<string | null>(null);
  const [tunnels, setTunnels] = useState<TunnelInfo[]>([]);
  const [serverUrl, setServerUrl] = useState(DEFAULT_SERVER_URL);
  const [authToken, setAuthToken] = useState('');
  const [settings, setSettings] = useState<Settings | null>(null);
  const [protocol, setProtocol] = useState<Protocol>('http');
  // The Local Port field's text as typed; a create reads it with parsePort.
  const [portText, setPortText] = useState('3000');
  const [subdomain, setSubdomain] = useState('');
  const [hostChoice, setHostChoice] = useState<HostChoice>('localhost');
  const [rewriteLocation, setRewriteLocation] = useState(false);
  const [error, setError] = useState('');
  const [success, setSuccess] = useState('');
  // Failures shown where their action was: on a tunnel's card, beside a form's field or button.
  const [cardErrors, setCardErrors] = useState<Readonly<Record<string, string>>>({});
  const [createError, setCreateError] = useState<CreateError | null>(null);
  const [saveError, setSaveError] = useState('');
  // What the program that started the app wants said on the first screen (its local server did not
  // start, say); dismissed for good.
  const [startNotice, setStartNotice] = useState<string | null>(null);
  // The card that was just created or reconnected, highlighted for a moment.
  const [highlight, setHighlight] = useState<string | null>(null);
  // Server URLs whose last attempt failed: a create or reconnect refused on connecting, or a tunnel that ended.
  const [failedUrls, setFailedUrls] = useState<ReadonlySet<string>>(new Set());
  // Busy states: a pending create, save or refresh, and the tunnels being reconnected.
  const [creating, setCreating] = useState(false);
  const [saving, setSaving] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [reconnecting, setReconnecting] = useState<ReadonlySet<string>>(new Set());
  // Guards against a second submission before the busy state has rendered (a double click, Enter twice).
  const busy = useRef({ create: false, save: false });
  // The create under way, by the name it was given for cancel_create; null when none.
  const pendingCreate = useRef<string | null>(null);
  const createCount = useRef(0);
  // Reload bookkeeping: the last list applied (as JSON), the order in which ids were first seen, each
  // tunnel's last status, and the number of the newest load applied (older answers are dropped).
  const lastList = useRef('');
  const seenOrder = useRef(new Map<string, number>());
  const lastStatus = useRef(new Map<string, string>());
  const loads = useRef({ started: 0, applied: 0, inFlight: 0 });
  const highlightTimer = useRef<number | undefined>(undefined);

  const clearMessages = () => {
    setError('');
    setSuccess('');
    setCardErrors({});
    setCreateError(null);
    setSaveError('');
  };

  const markUrl = (url: string, failed: boolean) =>
    setFailedUrls((s) => {
      if (s.has(url) === failed) return s;
      const next = new Set(s);
      if (failed) next.add(url);
      else next.delete(url);
      return next;
    });

  /**
   * Takes a list from the backend; an answer identical to the one shown changes nothing on screen.
   * Returns whether it differed.
   */
  const applyList = (list: TunnelInfo[]): boolean => {
    // Compared with its keys in order: the window's bridge hands over each record's keys in an order of
    // its own, different from one answer to the next, so the same list never read as unchanged there.
    const json = canonicalJson(list);
    if (json === lastList.current) return false;
    lastList.current = json;
    // A tunnel seen ending marks its server as failed; a tunnel seen active clears it.
    const statuses = new Map<string, string>();
    for (const t of list) {
      statuses.set(t.id, t.status);
      if (t.status === 'active') markUrl(t.server_url, false);
      else if (statusTone(t.status) === 'error' && lastStatus.current.get(t.id) !== t.status) markUrl(t.server_url, true);
    }
    lastStatus.current = statuses;
    setTunnels(inCreationOrder(list, seenOrder.current));
    return true;
  };

  /**
   * One get_tunnels, counted while it is under way. Resolves to its list, or to null when the answer to
   * a later call came first (that answer is the fresher); rejects as the call does.
   */
  const fetchTunnels = (): Promise<TunnelInfo[] | null> => {
    const n = ++loads.current.started;
    loads.current.inFlight++;
    return invoke<TunnelInfo[]>('get_tunnels')
      .finally(() => loads.current.inFlight--)
      .then((list) => {
        if (n < loads.current.applied) return null;
        loads.current.applied = n;
        return list;
      });
  };

  /** Fetches the tunnel list and shows it. A failure is logged, and shown unless `quiet`. Never rejects. */
  const loadTunnels = (quiet = false) =>
    fetchTunnels().then(
      (list) => {
        if (list) applyList(list);
      },
      (e: unknown) => {
        console.error('Failed to load tunnels:', e);
        if (!quiet) setError(`Failed to load tunnels: ${rejectionText(e, 'no answer from the backend')}`);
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

  const loadSettings = () =>
    invoke<Settings>('get_settings').then(
      (s) => setSettings(s),
      (e: unknown) => console.error('Failed to load settings:', e),
    );

  const loadStartNotice = () =>
    invoke<string | null>('get_start_notice').then(
      (notice) => setStartNotice(typeof notice === 'string' && notice !== '' ? notice : null),
      (e: unknown) => console.error('Failed to load the start notice:', e),
    );

  useEffect(() => {
    // The loads start together; none waits for another.
    void loadTunnels();
    void loadConfig();
    void loadSettings();
    void loadStartNotice();
  }, []);

  // While the tunnels view is shown and the window is visible, the list is reloaded, one load at a time:
  // every second after a change, then less and less often while nothing changes (up to every
  // LIVE_RELOAD_MAX_MS), and every second again while a tunnel reconnects by itself (its countdown). A
  // hidden window sets no timer at all; it reloads as soon as it is shown again. A reload due while any
  // load is under way waits for it, whose answer is as fresh. A failing reload is shown once, when it
  // starts failing.
  useEffect(() => {
    if (view !== 'tunnels') return;
    let timer: number | undefined;
    let stopped = false;
    let failing = false;
    let delay = LIVE_RELOAD_MS;
    const schedule = () => {
      window.clearTimeout(timer);
      timer = undefined;
      if (!stopped && document.visibilityState !== 'hidden') timer = window.setTimeout(reload, delay);
    };
    const reload = () => {
      timer = undefined;
      if (loads.current.inFlight > 0) return schedule();
      fetchTunnels()
        .then(
          (list) => {
            failing = false;
            if (!list) return;
            const changed = applyList(list);
            const counting = list.some((t) => t.status === 'connecting');
            delay = changed || counting ? LIVE_RELOAD_MS : Math.min(delay * 2, LIVE_RELOAD_MAX_MS);
          },
          (e: unknown) => {
            console.error('Failed to load tunnels:', e);
            if (!failing) setError(`Failed to load tunnels: ${rejectionText(e, 'no answer from the backend')}`);
            failing = true;
            delay = Math.min(delay * 2, LIVE_RELOAD_MAX_MS);
          },
        )
        .finally(schedule);
    };
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') {
        window.clearTimeout(timer);
        timer = undefined;
      } else if (timer === undefined) {
        delay = LIVE_RELOAD_MS;
        reload();
      }
    };
    // Anything the user does on the page may change a tunnel: the next reloads come quickly again.
    const onActivity = () => {
      if (delay === LIVE_RELOAD_MS || timer === undefined) return;
      delay = LIVE_RELOAD_MS;
      schedule();
    };
    document.addEventListener('visibilitychange', onVisibility);
    document.addEventListener('click', onActivity, true);
    document.addEventListener('keydown', onActivity, true);
    schedule();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisibility);
      document.removeEventListener('click', onActivity, true);
      document.removeEventListener('keydown', onActivity, true);
    };
  }, [view]);

  // Escape dismisses every message and failure shown.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.defaultPrevented) clearMessages();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => () => window.clearTimeout(highlightTimer.current), []);

  const highlightCard = (id: string) => {
    setHighlight(id);
    window.clearTimeout(highlightTimer.current);
    highlightTimer.current = window.setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
  };

  // After a view change, keyboard and screen-reader focus moves to the new view's heading.
  const firstView = useRef(true);
  useLayoutEffect(() => {
    if (firstView.current) {
      firstView.current = false;
      return;
    }
    document.getElementById(`${view}-title`)?.focus();
  }, [view]);

  /** Every change of view: messages and failures stay with the view they were shown in. */
  const show = (next: View) => {
    setView(next);
    clearMessages();
  };

  const createTunnel = async () => {
    if (busy.current.create) return;
    const localPort = parsePort(portText);
    if (localPort === null) return;
    busy.current.create = true;
    setCreating(true);
    clearMessages();
    const url = serverUrl;
    const createId = `create-${Date.now()}-${++createCount.current}`;
    pendingCreate.current = createId;
    // A create that was cancelled meanwhile says nothing more: its answer is only a late "Cancelled".
    const cancelled = () => pendingCreate.current !== createId;
    try {
      const created = await invoke<TunnelInfo>('create_tunnel', {
        protocol,
        localPort,
        subdomain: subdomain === '' ? randomSubdomain() : subdomain,
        serverUrl: url,
        authToken,
        createId,
        // Only what differs from the defaults is sent; a tcp tunnel has no Host nor redirects.
        ...(protocol !== 'tcp' && hostChoice === 'public' ? { hostHeader: 'public' } : {}),
        ...(protocol !== 'tcp' && rewriteLocation ? { rewriteLocation: true } : {}),
      });
      if (cancelled()) {
        // The cancel came too late to stop it: the tunnel stands, and shows in the list.
        void loadTunnels();
        return;
      }
      markUrl(url, false);
      show('tunnels');
      setSuccess(`Tunnel created! ${announced(created)}`);
      setSubdomain('');
      highlightCard(created.id);
      await loadTunnels();
    } catch (e) {
      if (cancelled()) return;
      const failure = createErrorOf(rejectionText(e, 'Failed to create tunnel'));
      if (failure.field === 'server') markUrl(url, true);
      setCreateError(failure);
    } finally {
      if (!cancelled()) {
        pendingCreate.current = null;
        busy.current.create = false;
        setCreating(false);
      }
    }
  };

  /** Cancel of the create under way: the form is free at once, and the backend drops the registration. */
  const cancelCreate = () => {
    const createId = pendingCreate.current;
    if (createId === null) return;
    pendingCreate.current = null;
    busy.current.create = false;
    setCreating(false);
    setCreateError({ field: 'form', text: 'Create cancelled: no tunnel was made.' });
    invoke('cancel_create', { createId }).catch((e: unknown) => console.error('Failed to cancel the create:', e));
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
      setSaveError(rejectionText(e, 'Failed to save config'));
    } finally {
      busy.current.save = false;
      setSaving(false);
    }
  };

  const saveSettings = async (change: { remember?: boolean; autoReconnect?: boolean }) => {
    // The box shows the choice at once; what the backend answers (or a fresh read, on failure) then
    // stands. Without this a re-render before the answer would put the box back for a moment.
    setSettings((s) =>
      s && {
        ...s,
        ...(change.remember !== undefined && { remember: change.remember }),
        ...(change.autoReconnect !== undefined && { auto_reconnect: change.autoReconnect }),
      },
    );
    try {
      const saved = await invoke<Settings | null>('save_settings', change);
      if (saved) setSettings(saved);
      else void loadSettings();
      return true;
    } catch (e) {
      setSaveError(rejectionText(e, 'Failed to save settings'));
      void loadSettings();
      return false;
    }
  };

  const setCardError = (id: string, text: string) => setCardErrors((m) => ({ ...m, [id]: text }));
  const clearCardError = (id: string) =>
    setCardErrors((m) => {
      if (!(id in m)) return m;
      const next = { ...m };
      delete next[id];
      return next;
    });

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

  /** Copy and Open of a public address go through the backend; a failure shows on the tunnel's card. */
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

  const active = tunnels.some((t) => t.server_url === serverUrl && t.status === 'active');
  const health: ServerHealth = active ? 'active' : failedUrls.has(serverUrl) ? 'failed' : 'untested';

  return (
    <div class="flex h-full">
      <Sidebar view={view} health={healthOf(tunnels)} onNavigate={show} />
      {/* The messages float over the bottom of the view, so nothing on the page moves when one appears. */}
      <div class="relative min-w-0 flex-1">
      <main class="h-full overflow-y-auto scroll-pb-28" data-testid="main">
        <div class="mx-auto max-w-4xl p-8 pb-28 max-[800px]:p-4 max-[800px]:pb-28">
          {view === 'tunnels' && (
            <TunnelsView
              tunnels={tunnels}
              refreshing={refreshing}
              reconnecting={reconnecting}
              errors={cardErrors}
              highlight={highlight}
              startNotice={startNotice}
              onDismissStartNotice={() => setStartNotice(null)}
              onCreate={() => show('create')}
              onClose={closeTunnel}
              onRefresh={refresh}
              onReconnect={reconnect}
              onStopReconnecting={stopReconnecting}
              onCopy={copyAddress}
              onOpen={openAddress}
              onDismissError={clearCardError}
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
                void loadTunnels();
              }}
              onError={setError}
              onClearMessages={clearMessages}
            />
          )}
          {view === 'create' && (
            <CreateView
              serverUrl={serverUrl}
              health={health}
              protocol={protocol}
              portText={portText}
              subdomain={subdomain}
              hostChoice={hostChoice}
              rewriteLocation={rewriteLocation}
              onHostChoice={setHostChoice}
              onRewriteLocation={setRewriteLocation}
              creating={creating}
              error={createError}
              onProtocol={setProtocol}
              onPortText={(text) => {
                setPortText(text);
                setCreateError(null);
              }}
              onSubdomain={(text) => {
                setSubdomain(text);
                if (createError?.field === 'subdomain') setCreateError(null);
              }}
              onSettings={() => show('settings')}
              onSubmit={createTunnel}
              onCancel={cancelCreate}
            />
          )}
          {view === 'settings' && (
            <SettingsView
              serverUrl={serverUrl}
              authToken={authToken}
              saving={saving}
              saveError={saveError}
              settings={settings}
              onServerUrl={setServerUrl}
              onAuthToken={setAuthToken}
              onRemember={(remember) => saveSettings({ remember })}
              onAutoReconnect={(autoReconnect) => saveSettings({ autoReconnect })}
              onSubmit={saveConfig}
            />
          )}
        </div>
      </main>
      <div class="pointer-events-none absolute inset-x-0 bottom-0" data-testid="message-layer">
        <div class="mx-auto max-w-4xl px-8 pb-4 max-[800px]:px-4">
          <Messages
            error={error}
            success={success}
            onDismissError={() => setError('')}
            onDismissSuccess={() => setSuccess('')}
          />
        </div>
      </div>
      </div>
    </div>
  );
}
