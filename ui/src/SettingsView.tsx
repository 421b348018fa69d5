// The settings form (server URL and auth token), the choice to remember them, and the About box.
import { useEffect, useRef, useState } from 'preact/hooks';
import { APP_VERSION, DEFAULT_SERVER_URL } from './config';
import { isServerUrl } from './format';
import { SERVER_URL_FORMAT_ERROR } from './CreateView';
import type { Settings } from './types';

/** Shown under Server URL when the form is submitted with the field empty. */
export const SERVER_URL_ERROR = 'Enter the WebSocket URL of your tulvex server';

interface Props {
  serverUrl: string;
  authToken: string;
  saving: boolean;
  /** A failed save, shown beside the button. */
  saveError: string;
  /** The kept settings; null until the backend has answered. */
  settings: Settings | null;
  onServerUrl: (url: string) => void;
  onAuthToken: (token: string) => void;
  /** Each choice is saved as it changes; resolves true once saved. */
  onRemember: (remember: boolean) => Promise<boolean>;
  onAutoReconnect: (on: boolean) => Promise<boolean>;
  onSubmit: () => void;
}

export function SettingsView(props: Props) {
  const { serverUrl, authToken, saving, saveError, settings, onServerUrl, onAuthToken, onSubmit } = props;
  const [urlError, setUrlError] = useState('');
  // The choice just saved, said beside its box for a moment: the boxes take effect without the button.
  const [saved, setSaved] = useState<'remember' | 'auto-reconnect' | null>(null);
  const savedTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(savedTimer.current), []);
  const choose = async (which: 'remember' | 'auto-reconnect', change: Promise<boolean>) => {
    setSaved(null);
    if (!(await change)) return;
    setSaved(which);
    window.clearTimeout(savedTimer.current);
    savedTimer.current = window.setTimeout(() => setSaved(null), 2500);
  };
  const savedMark = (which: 'remember' | 'auto-reconnect') => (
    // Always in the layout, so that the text beside the box never moves.
    <span
      class={`ml-1 text-xs text-emerald-400 transition-opacity duration-150 ${saved === which ? 'opacity-100' : 'opacity-0'}`}
      aria-live="polite"
      data-testid={`${which}-saved`}
    >
      {saved === which ? 'Saved' : ''}
    </span>
  );

  const submit = (e: Event) => {
    e.preventDefault();
    if (saving) return;
    // The browser's own check (required) decides; the reason is shown under the field, since not every
    // webview shows its validation bubble.
    const input = (e.currentTarget as HTMLFormElement).elements.namedItem('serverUrl') as HTMLInputElement;
    if (!input.checkValidity() || !isServerUrl(input.value)) {
      setUrlError(input.value === '' ? SERVER_URL_ERROR : SERVER_URL_FORMAT_ERROR);
      input.focus();
      return;
    }
    onSubmit();
  };

  return (
    <section data-testid="view-settings" aria-labelledby="settings-title">
      <div class="mb-8">
        <h2 id="settings-title" class="text-2xl font-bold focus:outline-none" tabIndex={-1}>
          Settings
        </h2>
        <p class="mt-1 text-gray-400">Configure your tulvex connection</p>
      </div>

      <form
        class="max-w-lg space-y-5"
        id="settings-form"
        data-testid="settings-form"
        noValidate
        onSubmit={submit}
      >
        <div>
          <label for="server-url" class="mb-2 block font-medium text-gray-400">
            Server URL
          </label>
          <input
            id="server-url"
            name="serverUrl"
            type="text"
            class="field font-mono"
            placeholder={DEFAULT_SERVER_URL}
            required
            autocomplete="off"
            spellcheck={false}
            value={serverUrl}
            onInput={(e) => {
              onServerUrl(e.currentTarget.value);
              setUrlError('');
            }}
            aria-invalid={urlError !== ''}
            aria-describedby={urlError ? 'server-url-error server-url-hint' : 'server-url-hint'}
          />
          {urlError && (
            <p id="server-url-error" class="mt-1 text-xs text-red-400" data-testid="server-url-error">
              {urlError}
            </p>
          )}
          <p id="server-url-hint" class="mt-1 text-xs text-gray-500">
            WebSocket URL of your tulvex server
          </p>
        </div>

        <div>
          <label for="auth-token" class="mb-2 block font-medium text-gray-400">
            Auth Token (optional)
          </label>
          <input
            id="auth-token"
            name="authToken"
            type="password"
            class="field"
            placeholder="your-secret-token"
            autocomplete="off"
            value={authToken}
            onInput={(e) => onAuthToken(e.currentTarget.value)}
          />
        </div>

        <div>
          <div class="flex items-center">
            <label class="inline-flex items-center gap-2 text-gray-400" for="remember">
              <input
                id="remember"
                type="checkbox"
                class="check"
                checked={settings?.remember ?? false}
                disabled={settings === null}
                onChange={(e) => void choose('remember', props.onRemember(e.currentTarget.checked))}
                aria-describedby="remember-hint choices-hint"
              />
              Remember on this computer
            </label>
            {savedMark('remember')}
          </div>
          <p id="remember-hint" class="mt-1 text-xs text-gray-500" data-testid="remember-hint">
            {settings?.remember && !settings.token_storage
              ? 'No secret store answered on this desktop: the server URL is kept, the token is not.'
              : 'Keeps the server URL in your settings folder and the token in the desktop\'s secret store.'}
          </p>
          {settings?.problem && (
            <p role="alert" class="mt-1 text-xs text-yellow-400" data-testid="settings-problem">
              {settings.problem}
            </p>
          )}
        </div>

        <div>
          <div class="flex items-center">
            <label class="inline-flex items-center gap-2 text-gray-400" for="auto-reconnect">
              <input
                id="auto-reconnect"
                type="checkbox"
                class="check"
                data-testid="auto-reconnect"
                checked={settings?.auto_reconnect ?? false}
                disabled={settings === null}
                onChange={(e) => void choose('auto-reconnect', props.onAutoReconnect(e.currentTarget.checked))}
                aria-describedby="auto-reconnect-hint choices-hint"
              />
              Reconnect automatically
            </label>
            {savedMark('auto-reconnect')}
          </div>
          <p id="auto-reconnect-hint" class="mt-1 text-xs text-gray-500">
            A tunnel whose connection drops is registered again with its name, after 1, 2, 4 … up to 30 s.
          </p>
          <p id="choices-hint" class="mt-2 text-xs text-gray-500" data-testid="choices-hint">
            These two boxes are saved as soon as you tick them; Save Configuration saves the server URL and token.
          </p>
        </div>

        <button
          type="submit"
          class="btn-primary w-full py-2.5"
          id="save-config"
          data-testid="save-config"
          disabled={saving}
          aria-busy={saving}
        >
          {saving ? 'Saving…' : 'Save Configuration'}
        </button>
        {saveError && (
          <p role="alert" class="text-sm text-red-400" data-testid="save-error">
            {saveError}
          </p>
        )}
      </form>

      <div class="mt-8 max-w-lg rounded-lg border border-gray-800 bg-gray-900 p-4" data-testid="about">
        <h3 class="mb-2 text-lg font-semibold">About</h3>
        <div class="space-y-1 text-gray-400">
          <p>
            <span class="font-bold text-emerald-400">tul</span>
            <span class="font-bold text-gray-100">vex</span>
          </p>
          <p>Tulvex - Secure Tunneling Service</p>
          <p>
            Version <span class="font-mono text-gray-100" data-testid="app-version">{APP_VERSION}</span>
          </p>
        </div>
      </div>
    </section>
  );
}
