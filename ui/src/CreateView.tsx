// The create form: server box, protocol, local port and subdomain.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { HostChoice, Protocol } from './types';
import { TUNNEL_DOMAIN } from './config';
import { isServerUrl, parsePort } from './format';
import type { ServerHealth } from './App';
import { WarningIcon } from './icons';

const PROTOCOLS: Protocol[] = ['http', 'https', 'tcp'];

/** Shown under Local Port when the form is submitted with a port the field cannot take. */
export const PORT_ERROR = 'Enter a port number from 1 to 65535';

/** Shown beside a server URL that is not a WebSocket URL with a host (in Settings and here). */
export const SERVER_URL_FORMAT_ERROR = 'Enter a ws:// or wss:// URL, for example ws://tunnel.example.com:8080';

/** A failed create, shown beside what it is about: the server, the subdomain, or the form as a whole. */
export interface CreateError {
  field: 'server' | 'subdomain' | 'form';
  text: string;
}

const HEALTH: Record<ServerHealth, { dot: string; label: string }> = {
  untested: { dot: 'bg-gray-500', label: 'No tunnel has connected to this server yet' },
  active: { dot: 'bg-emerald-400', label: 'A tunnel is connected to this server' },
  failed: { dot: 'bg-red-400', label: 'The last connection to this server failed' },
};

interface Props {
  serverUrl: string;
  health: ServerHealth;
  protocol: Protocol;
  /** The Local Port field's text as typed. */
  portText: string;
  subdomain: string;
  hostChoice: HostChoice;
  rewriteLocation: boolean;
  onHostChoice: (c: HostChoice) => void;
  onRewriteLocation: (on: boolean) => void;
  creating: boolean;
  error: CreateError | null;
  onProtocol: (p: Protocol) => void;
  onPortText: (text: string) => void;
  onSubdomain: (s: string) => void;
  onSettings: () => void;
  onSubmit: () => void;
  /** Cancels the create under way. */
  onCancel: () => void;
}

export function CreateView(props: Props) {
  const { serverUrl, protocol, portText, subdomain, creating, error } = props;
  const hasServer = serverUrl !== '';
  const [portError, setPortError] = useState('');
  const [urlError, setUrlError] = useState('');
  const serverError = urlError || (error?.field === 'server' ? error.text : '');
  const health = HEALTH[props.health];
  const portInput = useRef<HTMLInputElement>(null);

  // The warning box is announced when it appears while the view is open (the saved settings arrive
  // empty); arriving at the view, focus lands on the heading and the box is read in order instead.
  const shown = useRef(false);
  useEffect(() => {
    shown.current = true;
  }, []);

  const onPortInput = (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    // The text on screen is never rewritten while the user types: that would move the caret ("+80"
    // typed key by key would end as 08).
    props.onPortText(input.value);
    setPortError('');
  };

  const submit = (e: Event) => {
    e.preventDefault();
    if (creating) return;
    const input = portInput.current!;
    // Only whole decimal numbers from 1 to 65535: "12.7", "1e3", "0x10" and "+80" are refused with the
    // reason under the field, never read as some other port.
    if (parsePort(input.value) === null) {
      setPortError(PORT_ERROR);
      input.focus();
      return;
    }
    if (!isServerUrl(serverUrl)) {
      setUrlError(SERVER_URL_FORMAT_ERROR);
      document.getElementById('server-change')?.focus();
      return;
    }
    setUrlError('');
    props.onSubmit();
  };

  /** Arrow keys move the selection through the protocols, as in a radio group. */
  const onProtocolKey = (e: KeyboardEvent) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
    const i = PROTOCOLS.indexOf(protocol);
    let next: number;
    if (step !== undefined) next = (i + step + PROTOCOLS.length) % PROTOCOLS.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = PROTOCOLS.length - 1;
    else return;
    e.preventDefault();
    props.onProtocol(PROTOCOLS[next]);
    document.getElementById(`protocol-${PROTOCOLS[next]}`)?.focus();
  };

  return (
    <section data-testid="view-create" aria-labelledby="create-title">
      <div class="mb-8">
        <h2 id="create-title" class="text-2xl font-bold focus:outline-none" tabIndex={-1}>
          Create Tunnel
        </h2>
        <p class="mt-1 text-gray-400">Expose a local service to the internet</p>
      </div>

      {hasServer ? (
        <div
          class="mb-6 max-w-lg rounded-lg border border-gray-800 bg-gray-900 px-4 py-3"
          data-testid="server-box"
        >
          <div class="flex items-center justify-between gap-3">
            <div class="flex min-w-0 items-center gap-2">
              <span
                class={`h-2 w-2 shrink-0 rounded-full ${health.dot}`}
                role="img"
                aria-label={health.label}
                title={health.label}
                data-testid="server-dot"
                data-state={props.health}
              />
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
          {serverError && (
            <p role="alert" id="server-box-error" class="mt-2 text-xs text-red-400" data-testid="server-box-error">
              {serverError}
            </p>
          )}
        </div>
      ) : (
        <div
          class="mb-6 flex max-w-lg items-center gap-3 rounded-lg border border-yellow-500/20 bg-yellow-500/10 px-4 py-3 text-yellow-400"
          data-testid="server-warning"
          role={shown.current ? 'alert' : undefined}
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
        noValidate
        onSubmit={submit}
      >
        <div>
          <span id="protocol-label" class="mb-2 block font-medium text-gray-400">
            Protocol
          </span>
          <div
            class="grid grid-cols-3 gap-2"
            role="radiogroup"
            aria-labelledby="protocol-label"
            onKeyDown={onProtocolKey}
          >
            {PROTOCOLS.map((p) => {
              const selected = p === protocol;
              return (
                <button
                  key={p}
                  type="button"
                  id={`protocol-${p}`}
                  data-testid={`protocol-${p}`}
                  role="radio"
                  aria-checked={selected}
                  tabIndex={selected ? 0 : -1}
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
          {protocol === 'https' && (
            <p class="mt-2 text-xs text-gray-400" data-testid="https-explained">
              Visitors reach the tunnel at an HTTPS address when the server serves HTTPS for its domain; the card
              shows the address the server gives. A server without HTTPS gives a plain HTTP address instead, and the
              card says so. Either way your local service receives plain HTTP: it needs no certificate.
            </p>
          )}
          {protocol === 'tcp' && (
            <p class="mt-2 text-xs text-gray-400" data-testid="tcp-explained">
              A TCP tunnel passes raw connections (a database, SSH, a game server) to your local port. The server
              gives it a public port of its own: its address is <span class="font-mono">tcp://host:port</span>, shown on
              the tunnel's card once it is created. The subdomain only names it.
            </p>
          )}
        </div>

        <div>
          <label for="local-port" class="mb-2 block font-medium text-gray-400">
            Local Port
          </label>
          <input
            id="local-port"
            name="localPort"
            // Text, not a number input: the browser would read "+80" or "1e3" as numbers and drop letters
            // before the page could see them. What is typed is checked as typed.
            type="text"
            inputMode="numeric"
            autocomplete="off"
            spellcheck={false}
            class="field"
            placeholder="3000"
            required
            // Not bound to the stored number: a re-render must never overwrite what is being typed.
            defaultValue={portText}
            ref={portInput}
            onInput={onPortInput}
            aria-invalid={portError !== ''}
            aria-describedby={portError ? 'local-port-error local-port-hint' : 'local-port-hint'}
          />
          {portError && (
            <p id="local-port-error" class="mt-1 text-xs text-red-400" data-testid="local-port-error">
              {portError}
            </p>
          )}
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
              aria-invalid={error?.field === 'subdomain'}
              aria-describedby={error?.field === 'subdomain' ? 'subdomain-error subdomain-hint' : 'subdomain-hint'}
            />
            <span class="shrink-0 text-gray-500" data-testid="domain-suffix">
              .{TUNNEL_DOMAIN}
            </span>
          </div>
          {error?.field === 'subdomain' && (
            <p role="alert" id="subdomain-error" class="mt-1 text-xs text-red-400" data-testid="subdomain-error">
              {error.text}
            </p>
          )}
          <p id="subdomain-hint" class="mt-1 text-xs text-gray-500">
            Leave empty for a random subdomain
          </p>
        </div>

        {protocol !== 'tcp' && (
          // Folded by default, so that Create stays in view: most services need neither choice.
          <details data-testid="public-name">
            <summary class="cursor-pointer font-medium text-gray-400" data-testid="public-name-summary">
              Host header and redirects
              <span class="ml-2 text-xs font-normal text-gray-500">
                {props.hostChoice === 'public' || props.rewriteLocation ? 'changed' : 'as your service sees it locally'}
              </span>
            </summary>
            <fieldset class="mt-2">
              <legend class="mb-2 block text-gray-400">Host header</legend>
              <div class="flex flex-wrap gap-x-6 gap-y-1 text-gray-300">
                {(
                  [
                    ['localhost', 'localhost (default)'],
                    ['public', 'the public name'],
                  ] as const
                ).map(([value, label]) => (
                  <label key={value} class="flex items-center gap-2" for={`host-${value}`}>
                    <input
                      id={`host-${value}`}
                      data-testid={`host-${value}`}
                      type="radio"
                      name="hostHeader"
                      class="check"
                      checked={props.hostChoice === value}
                      onChange={() => props.onHostChoice(value)}
                    />
                    {label}
                  </label>
                ))}
              </div>
              <label class="mt-2 flex items-center gap-2 text-gray-300" for="rewrite-location">
                <input
                  id="rewrite-location"
                  data-testid="rewrite-location"
                  type="checkbox"
                  class="check"
                  checked={props.rewriteLocation}
                  onChange={(e) => props.onRewriteLocation(e.currentTarget.checked)}
                />
                Rewrite redirects to localhost into the public address
              </label>
              <p class="mt-1 text-xs text-gray-500" data-testid="public-name-hint">
                By default your service sees <span class="font-mono">Host: 127.0.0.1:&lt;port&gt;</span> and
                the public name in <span class="font-mono">X-Forwarded-Host</span>. Choose the public name for apps that
                build links from Host; rewrite redirects for servers that answer with their local address.
              </p>
            </fieldset>
          </details>
        )}

        <button
          type="submit"
          class="btn-primary w-full py-2.5"
          id="create-submit"
          data-testid="create-submit"
          disabled={!hasServer || creating}
          aria-busy={creating}
        >
          {creating ? 'Creating…' : 'Create Tunnel'}
        </button>
        {/* Under the button, not in its place nor beside it: a second click on "Create Tunnel" never
            lands on Cancel, and the button does not move. */}
        {creating && (
          <button
            type="button"
            class="mx-auto block rounded-lg border border-gray-800 bg-gray-900 px-4 py-1.5 text-gray-300 transition-colors duration-150 hover:border-gray-700 hover:text-gray-100"
            data-testid="create-cancel"
            onClick={props.onCancel}
          >
            Cancel
          </button>
        )}
        {error?.field === 'form' && (
          <p role="alert" class="text-sm text-red-400" data-testid="create-error">
            {error.text}
          </p>
        )}
      </form>
    </section>
  );
}
