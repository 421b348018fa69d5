// The settings form (server URL and auth token) and the About box.
import { APP_VERSION, DEFAULT_SERVER_URL } from './config';

interface Props {
  serverUrl: string;
  authToken: string;
  onServerUrl: (url: string) => void;
  onAuthToken: (token: string) => void;
  onSubmit: () => void;
}

export function SettingsView({ serverUrl, authToken, onServerUrl, onAuthToken, onSubmit }: Props) {
  return (
    <section data-testid="view-settings" aria-labelledby="settings-title">
      <div class="mb-8">
        <h2 id="settings-title" class="text-2xl font-bold">
          Settings
        </h2>
        <p class="mt-1 text-gray-400">Configure your tulvex connection</p>
      </div>

      <form
        class="max-w-lg space-y-5"
        id="settings-form"
        data-testid="settings-form"
        onSubmit={(e) => {
          e.preventDefault();
          onSubmit();
        }}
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
            onInput={(e) => onServerUrl(e.currentTarget.value)}
            aria-describedby="server-url-hint"
          />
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

        <button type="submit" class="btn-primary w-full py-2.5" id="save-config" data-testid="save-config">
          Save Configuration
        </button>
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
