// The create form: server box, protocol, local port and subdomain.
import type { Protocol } from './types';
import { TUNNEL_DOMAIN } from './config';
import { readPort } from './format';
import { WarningIcon } from './icons';

const PROTOCOLS: Protocol[] = ['http', 'https', 'tcp'];

interface Props {
  serverUrl: string;
  protocol: Protocol;
  localPort: number;
  subdomain: string;
  onProtocol: (p: Protocol) => void;
  onLocalPort: (port: number) => void;
  onSubdomain: (s: string) => void;
  onSettings: () => void;
  onSubmit: () => void;
}

export function CreateView(props: Props) {
  const { serverUrl, protocol, localPort, subdomain } = props;
  const hasServer = serverUrl !== '';

  const onPortInput = (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    // Text that the browser cannot read as a number yet ("-" or "1e" half typed, a stray letter) has no
    // value to read: leave it on screen and the stored number as it was. Rewriting it would eat the
    // keystroke ("-5" typed would end as 5); meanwhile the browser refuses to submit the form.
    if (input.validity.badInput) return;
    const port = readPort(input.value);
    props.onLocalPort(port);
    // Show the stored number even when it did not change (e.g. "12" then "12.7").
    if (input.value !== String(port)) input.value = String(port);
  };

  return (
    <section data-testid="view-create" aria-labelledby="create-title">
      <div class="mb-8">
        <h2 id="create-title" class="text-2xl font-bold">
          Create Tunnel
        </h2>
        <p class="mt-1 text-gray-400">Expose a local service to the internet</p>
      </div>

      {hasServer ? (
        <div
          class="mb-6 flex max-w-lg items-center justify-between gap-3 rounded-lg border border-gray-800 bg-gray-900 px-4 py-3"
          data-testid="server-box"
        >
          <div class="flex min-w-0 items-center gap-2">
            <span class="h-2 w-2 shrink-0 rounded-full bg-emerald-400" aria-hidden="true" />
            <span class="text-gray-400">Server:</span>
            <span class="truncate font-mono text-xs text-gray-100" data-testid="server-box-url">
              {serverUrl}
            </span>
          </div>
          <button
            type="button"
            class="shrink-0 text-xs text-emerald-400 underline transition-colors duration-150 hover:text-emerald-500"
            id="server-change"
            data-testid="server-change"
            onClick={props.onSettings}
          >
            Change
          </button>
        </div>
      ) : (
        <div
          class="mb-6 flex max-w-lg items-center gap-3 rounded-lg border border-yellow-500/20 bg-yellow-500/10 px-4 py-3 text-yellow-400"
          data-testid="server-warning"
          role="alert"
        >
          <WarningIcon class="h-5 w-5 shrink-0" />
          <span>
            No server configured.{' '}
            <button
              type="button"
              class="underline transition-colors duration-150 hover:text-yellow-500"
              id="go-to-settings"
              data-testid="go-to-settings"
              onClick={props.onSettings}
            >
              Go to Settings
            </button>{' '}
            first.
          </span>
        </div>
      )}

      <form
        class="max-w-lg space-y-5"
        id="create-form"
        data-testid="create-form"
        onSubmit={(e) => {
          e.preventDefault();
          props.onSubmit();
        }}
      >
        <div>
          <span id="protocol-label" class="mb-2 block font-medium text-gray-400">
            Protocol
          </span>
          <div class="grid grid-cols-3 gap-2" role="group" aria-labelledby="protocol-label">
            {PROTOCOLS.map((p) => {
              const selected = p === protocol;
              return (
                <button
                  key={p}
                  type="button"
                  id={`protocol-${p}`}
                  data-testid={`protocol-${p}`}
                  aria-pressed={selected}
                  onClick={() => props.onProtocol(p)}
                  class={`rounded-lg border px-3 py-2 font-medium uppercase transition-colors duration-150 ${
                    selected
                      ? 'border-emerald-500/30 bg-emerald-500/10 text-emerald-400'
                      : 'border-gray-800 bg-gray-900 text-gray-400 hover:border-gray-700'
                  }`}
                >
                  {p}
                </button>
              );
            })}
          </div>
        </div>

        <div>
          <label for="local-port" class="mb-2 block font-medium text-gray-400">
            Local Port
          </label>
          <input
            id="local-port"
            name="localPort"
            type="number"
            class="field"
            placeholder="3000"
            min={1}
            max={65535}
            required
            value={localPort}
            onInput={onPortInput}
            aria-describedby="local-port-hint"
          />
          <p id="local-port-hint" class="mt-1 text-xs text-gray-500">
            The port your local service is running on
          </p>
        </div>

        <div>
          <label for="subdomain" class="mb-2 block font-medium text-gray-400">
            Subdomain
          </label>
          <div class="flex items-center gap-2">
            <input
              id="subdomain"
              name="subdomain"
              type="text"
              class="field"
              placeholder="my-app"
              autocomplete="off"
              spellcheck={false}
              value={subdomain}
              onInput={(e) => props.onSubdomain(e.currentTarget.value)}
              aria-describedby="subdomain-hint"
            />
            <span class="shrink-0 text-gray-500" data-testid="domain-suffix">
              .{TUNNEL_DOMAIN}
            </span>
          </div>
          <p id="subdomain-hint" class="mt-1 text-xs text-gray-500">
            Leave empty for a random subdomain
          </p>
        </div>

        <button type="submit" class="btn-primary w-full py-2.5" id="create-submit" data-testid="create-submit" disabled={!hasServer}>
          Create Tunnel
        </button>
      </form>
    </section>
  );
}
