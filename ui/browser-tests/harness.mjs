// Shared pieces of the browser tests: a static server for the built page, Debian's Chromium driven
// by playwright-core, and a scripted stand-in for the desktop shell's command bridge.
import http from 'node:http';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = path.resolve(process.env.UI_DIST ?? path.join(here, '..', 'dist'));
export const RESULTS = path.join(here, '..', 'test-results');

// The page must work under a policy that allows only its own origin: no inline script or style.
export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; " +
  "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

/** Serves DIST on 127.0.0.1 and records every requested path. */
export async function startServer() {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    requests.push(url.pathname);
    const rel = url.pathname === '/' ? '/index.html' : url.pathname;
    const file = path.join(DIST, path.normalize(rel));
    if (!file.startsWith(DIST + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await fs.readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': CSP,
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** Debian's Chromium with a fresh profile directory. */
export async function launchBrowser() {
  const profile = await fs.mkdtemp(path.join(os.tmpdir(), 'tulvex-ui-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1000, height: 700 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      await fs.rm(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Runs in the page before its script: defines window.webkit.messageHandlers.ipc.postMessage.
 * Each call is recorded in window.__bridge.calls and answered from a per-command queue, else from
 * a per-command default. An answer is { ok: value } (resolve), { error: text } (reject with
 * new Error(text), as WebKit does), { raw: value } (reject with the value itself) or
 * { defer: true } (left pending until the test calls window.__bridge.release(name, answer)).
 */
function installFakeBridge(script) {
  const defaults = {
    get_tunnels: { ok: [] },
    get_server_config: { ok: null },
    get_settings: { ok: { auto_reconnect: false, remember: false, token_storage: true, problem: null } },
    close_tunnel: { ok: true },
    save_server_config: { ok: null },
    get_start_notice: { ok: null },
    cancel_create: { ok: null },
    ...(script.defaults ?? {}),
  };
  const queues = script.answers ?? {};
  const calls = [];
  const times = [];
  const pending = [];
  const errors = [];
  const violations = [];

  const settle = (answer, resolve, reject) => {
    if ('ok' in answer) resolve(JSON.parse(JSON.stringify(answer.ok)));
    else if ('error' in answer) reject(new Error(answer.error));
    else reject(answer.raw);
  };

  window.__bridge = {
    calls,
    // When each call arrived (performance.now(), ms), by name.
    times,
    errors,
    violations,
    answer(name, ...answers) {
      (queues[name] ??= []).push(...answers);
    },
    // The tunnels view reloads get_tunnels every second: a test that must not race those reloads sets
    // the answer that every call gets from now on, and releases every pending call at once.
    setDefault(name, answer) {
      defaults[name] = answer;
    },
    releaseAll(name, answer) {
      for (let i = pending.length - 1; i >= 0; i--) {
        if (pending[i].name !== name) continue;
        const [p] = pending.splice(i, 1);
        settle(answer, p.resolve, p.reject);
      }
    },
    pendingNames: () => pending.map((p) => p.name),
    release(name, answer) {
      const i = pending.findIndex((p) => p.name === name);
      if (i < 0) throw new Error(`no pending ${name}`);
      const [p] = pending.splice(i, 1);
      settle(answer, p.resolve, p.reject);
    },
  };

  const origError = console.error.bind(console);
  console.error = (...parts) => {
    errors.push(parts.map((p) => (typeof p === 'string' ? p : JSON.stringify(p))).join(' '));
    origError(...parts);
  };
  document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  if (script.random !== undefined) Math.random = () => script.random;

  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage(message) {
          calls.push({ name: message.name, args: JSON.parse(JSON.stringify(message.args)) });
          times.push({ name: message.name, at: performance.now() });
          const queue = queues[message.name];
          const answer = queue && queue.length ? queue.shift() : defaults[message.name];
          return new Promise((resolve, reject) => {
            if (!answer) reject(new Error(`Command ${message.name} not found`));
            else if (answer.defer) pending.push({ name: message.name, resolve, reject });
            else settle(answer, resolve, reject);
          });
        },
      },
    },
  };
}

/** Opens the page with a scripted bridge; returns the page and helpers to talk to the bridge. */
export async function openPage(env, script = {}) {
  const page = await env.browser.context.newPage();
  // A missing element fails the test in seconds rather than after the default half minute.
  page.setDefaultTimeout(5000);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.addInitScript(installFakeBridge, script);
  await page.goto(`${env.server.origin}/`);
  await page.waitForSelector('[data-testid=sidebar]');
  const bridge = {
    calls: () => page.evaluate(() => window.__bridge.calls),
    /** When each call of `name` arrived, in ms of the page's clock. */
    timesOf: (name) => page.evaluate((n) => window.__bridge.times.filter((t) => t.name === n).map((t) => t.at), name),
    callsTo: async (name) => (await bridge.calls()).filter((c) => c.name === name),
    answer: (name, ...answers) => page.evaluate(([n, a]) => window.__bridge.answer(n, ...a), [name, answers]),
    release: (name, answer) => page.evaluate(([n, a]) => window.__bridge.release(n, a), [name, answer]),
    setDefault: (name, answer) => page.evaluate(([n, a]) => window.__bridge.setDefault(n, a), [name, answer]),
    releaseAll: (name, answer) => page.evaluate(([n, a]) => window.__bridge.releaseAll(n, a), [name, answer]),
    pendingNames: () => page.evaluate(() => window.__bridge.pendingNames()),
    consoleErrors: () => page.evaluate(() => window.__bridge.errors),
    violations: () => page.evaluate(() => window.__bridge.violations),
  };
  return { page, bridge, pageErrors };
}

/** Retries an async assertion until it passes or the time runs out. */
export async function eventually(check, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
}

/** Lets queued promise callbacks and a render run. */
export const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 50)));

export const text = async (page, selector) => (await page.locator(selector).innerText()).trim();

/** Server, browser, and per-test clean-up for one test file. */
export async function setUp() {
  const server = await startServer();
  const browser = await launchBrowser();
  return { server, browser, close: async () => (await browser.close(), await server.close()) };
}

/** A TunnelInfo as the backend sends it. */
export function tunnel(overrides = {}) {
  return {
    id: '6f1c1b2e-3a4d-4c5e-8f90-123456789abc',
    protocol: 'http',
    local_port: 3000,
    subdomain: 'my-app',
    server_url: 'ws://tulvex.dev:8080',
    status: 'active',
    created_at: '2024-05-06T13:45:12+00:00',
    bytes_in: 1536,
    bytes_out: 1048576,
    connections: 7,
    public_url: null,
    status_reason: null,
    ...overrides,
  };
}

export const b64 = (s) => Buffer.from(s).toString('base64');

/**
 * Makes captured exchanges as `get_tunnel_requests` lists them: by default a finished GET of
 * /item/<seq> answered 200 with a small JSON body. `defaults` (an object, or a function called for each
 * exchange) and then `overrides` change fields.
 */
export function exchangeWith(defaults = {}) {
  return (seq, overrides = {}) => ({
    seq,
    replay_of: null,
    started_at: '2024-05-06T13:45:12.5+00:00',
    duration_us: 12_345,
    method: 'GET',
    path: `/item/${seq}`,
    status: 200,
    request_headers: [['accept', '*/*']],
    response_headers: [['content-type', 'application/json']],
    request_body_size: 0,
    response_body_size: 9,
    request_body_cut: false,
    response_body_cut: false,
    request_head_cut: false,
    response_head_cut: false,
    edited: false,
    ...(typeof defaults === 'function' ? defaults() : defaults),
    ...overrides,
  });
}

export const exchange = exchangeWith();

/** An exchange as `get_tunnel_request` answers it: the listed fields and its bodies, base64. */
export const detail = (summary, requestBody = '', responseBody = '') => ({
  ...summary,
  request_body: requestBody,
  response_body: responseBody,
});

/** Opens the page on one tunnel and its inspector. */
export async function openInspector(env, script = {}) {
  const opened = await openPage(env, {
    ...script,
    defaults: { get_tunnels: { ok: [tunnel()] }, get_tunnel_requests: { ok: [] }, ...(script.defaults ?? {}) },
  });
  await opened.page.click('[data-testid=inspect-tunnel]');
  await opened.page.waitForSelector('[data-testid=view-inspector]');
  return opened;
}
