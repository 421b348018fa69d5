// The server connection (URL and token) and the kept settings: read from the backend at start, saved
// from the Settings view.
import { useRef, useState } from 'preact/hooks';
import { invoke } from './bridge';
import type { ServerConfig, Settings } from './types';
import { DEFAULT_SERVER_URL } from './config';
import { rejectionText } from './format';
import type { PageMessages } from './useMessages';

type SettingsChange = { remember?: boolean; autoReconnect?: boolean };

export function useServerSettings({ setError, setSuccess, setSaveError, clearMessages }: PageMessages) {
  const [serverUrl, setServerUrl] = useState(DEFAULT_SERVER_URL);
  const [authToken, setAuthToken] = useState('');
  const [settings, setSettings] = useState<Settings | null>(null);
  const [saving, setSaving] = useState(false);
  // Guards against a second submission before the busy state has rendered (a double click, Enter twice).
  const busy = useRef(false);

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

  const saveConfig = async () => {
    if (busy.current) return;
    busy.current = true;
    setSaving(true);
    clearMessages();
    try {
      await invoke('save_server_config', { url: serverUrl, authToken });
      setSuccess('Server configuration saved!');
    } catch (e) {
      setSaveError(rejectionText(e, 'Failed to save config'));
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };

  const saveSettings = async (change: SettingsChange) => {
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

  return { serverUrl, setServerUrl, authToken, setAuthToken, settings, saving, loadConfig, loadSettings, saveConfig, saveSettings };
}
