// The page's state and lifecycle against a scripted command bridge: start-up loads, create, save,
// close and the message rules.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openPage, settle, setUp, text, tunnel } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.close());

const open = (script) => openPage(env, script);
const T1 = tunnel();
const T2 = tunnel({ id: '0b8c5a4e-1111-4222-8333-444455556666', subdomain: 'api', protocol: 'tcp', local_port: 5432, status: 'disconnected' });
const T3 = tunnel({ id: 'c3f0d9aa-7777-4888-9999-aaaabbbbcccc', subdomain: 'docs', protocol: 'https', status: 'connecting' });

/** A create's arguments without its createId, which must be there, a text. */
function withoutCreateId({ createId, ...rest }) {
  assert.equal(typeof createId, 'string');
  assert.ok(createId !== '');
  return rest;
}

describe('start-up', () => {
  it('starts get_tunnels and get_server_config together, before either answers', async () => {
    const { page, bridge } = await open({
      answers: { get_tunnels: [{ defer: true }], get_server_config: [{ defer: true }] },
    });
    await eventually(async () => assert.deepEqual((await bridge.pendingNames()).sort(), ['get_server_config', 'get_tunnels']));
    const names = (await bridge.calls()).map((c) => c.name).sort();
    assert.deepEqual(names, ['get_server_config', 'get_settings', 'get_start_notice', 'get_tunnels']);
    for (const c of await bridge.calls()) assert.deepEqual(c.args, {});
    // Nothing shown yet: empty list, default server URL.
    assert.equal(await text(page, '[data-testid=tunnel-count]'), '0 active tunnels');

    await bridge.release('get_server_config', { ok: { url: 'ws://example.test:9000', auth_token: 's3cret' } });
    // The reloads that follow get the same list, so the count stays for the check below.
    await bridge.setDefault('get_tunnels', { ok: [T1] });
    await bridge.release('get_tunnels', { ok: [T1] });
    await eventually(async () => assert.equal(await text(page, '[data-testid=tunnel-count]'), '1 active tunnel'));
    await page.click('#nav-settings');
    assert.equal(await page.inputValue('#server-url'), 'ws://example.test:9000');
    assert.equal(await page.inputValue('#auth-token'), 's3cret');
    const others = (await bridge.calls()).filter((c) => c.name !== 'get_tunnels');
    // The configuration, the settings and the start notice, each once.
    assert.equal(others.length, 3, 'the configuration is loaded once; only the tunnel list is reloaded');
    await page.close();
  });

  it('keeps the default server URL and an empty token when the config is null', async () => {
    const { page } = await open({ defaults: { get_server_config: { ok: null } } });
    await settle(page);
    await page.click('#nav-create');
    assert.equal(await text(page, '[data-testid=server-box-url]'), 'ws://tulvex.dev:8080');
    await page.click('#nav-settings');
    assert.equal(await page.inputValue('#server-url'), 'ws://tulvex.dev:8080');
    assert.equal(await page.getAttribute('#server-url', 'placeholder'), 'ws://tulvex.dev:8080');
    assert.equal(await page.inputValue('#auth-token'), '');
    await page.close();
  });

  it('logs failed loads with their prefixes and shows them in the message row', async () => {
    const { page, bridge } = await open({
      answers: { get_tunnels: [{ error: 'boom' }], get_server_config: [{ error: 'no config' }] },
    });
    await eventually(async () => {
      const errors = await bridge.consoleErrors();
      assert.ok(errors.includes('Failed to load tunnels: boom'), errors.join('\n'));
      assert.ok(errors.includes('Failed to load config: no config'), errors.join('\n'));
    });
    assert.equal(await text(page, '[data-testid=tunnel-count]'), '0 active tunnels');
    assert.equal(await page.locator('[data-testid=empty-state]').count(), 1);
    // Both failures reach the user; the one that arrives last stays in the box.
    assert.match(await text(page, '[data-testid=error-message]'), /^Failed to load (tunnels: boom|config: no config)$/);
    await page.click('#nav-settings');
    assert.equal(await page.inputValue('#server-url'), 'ws://tulvex.dev:8080');
    await page.close();
  });
});

describe('tunnel list', () => {
  it('shows the empty panel and "0 active tunnels" for an empty list', async () => {
    const { page } = await open();
    await settle(page);
    assert.equal(await text(page, '[data-testid=tunnel-count]'), '0 active tunnels');
    const panel = await text(page, '[data-testid=empty-state]');
    assert.match(panel, /No active tunnels/);
    assert.match(panel, /Create a tunnel to expose your local service/);
    assert.match(panel, /Create your first tunnel/);
    assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 0);
    assert.equal(await page.getAttribute('#nav-tunnels', 'aria-current'), 'page');
    await page.close();
  });

  it('shows one card with its badges, address and figures, and counts it without an "s"', async () => {
    const t = tunnel({ bytes_in: 1536, bytes_out: 5 * 1024 ** 3, connections: 7, protocol: 'https' });
    const { page } = await open({ defaults: { get_tunnels: { ok: [t] } } });
    await eventually(async () => assert.equal(await text(page, '[data-testid=tunnel-count]'), '1 active tunnel'));
    const card = page.locator('[data-testid=tunnel-card]');
    assert.equal(await card.count(), 1);
    assert.equal(await card.getAttribute('data-tunnel-id'), t.id);
    assert.equal(await card.locator('[data-testid=status-badge]').innerText(), 'active');
    assert.equal(await card.locator('[data-testid=protocol-badge]').innerText(), 'HTTPS');
    assert.equal(await card.locator('[data-testid=protocol-badge]').textContent(), 'https', 'upper case is display only');
    assert.equal(await card.locator('[data-testid=tunnel-address]').textContent(), 'localhost:3000→my-app.tulvex.dev');
    assert.equal((await card.locator('[data-testid=tunnel-traffic]').innerText()).trim(), '1.5 KB in / 5 GB out');
    assert.equal((await card.locator('[data-testid=tunnel-connections]').innerText()).trim(), '7 requests');
    const localTime = await page.evaluate((s) => new Date(s).toLocaleTimeString(), t.created_at);
    assert.equal((await card.locator('[data-testid=tunnel-started]').innerText()).trim(), `Started ${localTime}`);
    assert.equal(await page.locator('[data-testid=empty-state]').count(), 0);
    const close = card.locator('[data-testid=close-tunnel]');
    assert.equal(await close.getAttribute('aria-label'), 'Close tunnel my-app');
    assert.equal(await close.getAttribute('title'), 'Close tunnel');
    await page.close();
  });

  it('lists several tunnels in order, counts them by status and colours each status', async () => {
    const { page } = await open({ defaults: { get_tunnels: { ok: [T1, T2, T3] } } });
    await eventually(async () => assert.equal(await text(page, '[data-testid=tunnel-count]'), '1 active, 1 connecting, 1 disconnected'));
    const cards = page.locator('[data-testid=tunnel-card]');
    assert.deepEqual(
      await cards.evaluateAll((els) => els.map((e) => e.dataset.tunnelId)),
      [T1.id, T2.id, T3.id],
    );
    assert.deepEqual(await page.locator('[data-testid=status-badge]').allInnerTexts(), ['active', 'disconnected', 'connecting']);
    const colours = await page.locator('[data-testid=status-badge]').evaluateAll((els) => {
      const probe = (c) => {
        const d = document.createElement('div');
        d.style.color = c;
        document.body.append(d);
        const v = getComputedStyle(d).color;
        d.remove();
        return v;
      };
      return {
        got: els.map((e) => getComputedStyle(e).color),
        want: [probe('oklch(76.5% 0.177 163.223)'), probe('oklch(70.4% 0.191 22.216)'), probe('oklch(85.2% 0.199 91.936)')],
      };
    });
    assert.deepEqual(colours.got, colours.want);
    await page.close();
  });

  // The health line counts by status, in the colour of the worst one; it never calls an ended tunnel active.
  for (const [name, list, shown, tone] of [
    ['one ended tunnel', [T2], '0 active, 1 disconnected', 'error'],
    ['active and connecting', [T1, T3], '1 active, 1 connecting', 'warning'],
    ['all active', [T1, { ...T3, id: 'c0ffee00-0000-4000-8000-000000000003', status: 'active' }], '2 active tunnels', 'accent'],
    ['no tunnel', [], '0 active tunnels', 'none'],
  ]) {
    it(`sums up ${name} as "${shown}" in the ${tone} colour`, async () => {
      const { page } = await open({ defaults: { get_tunnels: { ok: list } } });
      await eventually(async () => assert.equal(await text(page, '[data-testid=tunnel-count]'), shown));
      const health = page.locator('[data-testid=tunnel-health]');
      assert.equal(await health.getAttribute('data-tone'), tone);
      const want = { accent: 'oklch(0.765 0.177 163.223)', warning: 'oklch(0.852 0.199 91.936)', error: 'oklch(0.704 0.191 22.216)', none: 'oklch(0.707 0.022 261.325)' };
      assert.equal(await health.evaluate((e) => getComputedStyle(e).color), want[tone]);
      await page.close();
    });
  }
});

async function fillCreate(page, { protocol, port, subdomain } = {}) {
  await page.click('#nav-create');
  if (protocol) await page.click(`#protocol-${protocol}`);
  if (port !== undefined) await page.fill('#local-port', port);
  if (subdomain !== undefined) await page.fill('#subdomain', subdomain);
}

describe('tcp in the create form', () => {
  it('explains a tcp tunnel only while "tcp" is chosen', async () => {
    const { page } = await open();
    await settle(page);
    await page.click('#nav-create');
    assert.equal(await page.locator('[data-testid=tcp-explained]').count(), 0);
    await page.click('#protocol-tcp');
    assert.match(await text(page, '[data-testid=tcp-explained]'), /public port of its own: its address is tcp:\/\/host:port/);
    await page.click('#protocol-http');
    assert.equal(await page.locator('[data-testid=tcp-explained]').count(), 0);
    await page.close();
  });
});

describe('create', () => {
  it('sends camelCase arguments, shows the success message, switches view, clears the subdomain and reloads', async () => {
    const created = tunnel({ protocol: 'https', local_port: 8080, subdomain: 'myapp' });
    const { page, bridge } = await open({
      answers: { create_tunnel: [{ ok: created }], get_tunnels: [{ ok: [] }, { defer: true }] },
    });
    await settle(page);
    await fillCreate(page, { protocol: 'https', port: '8080', subdomain: 'myapp' });
    await page.click('#create-submit');

    // Success is shown and the view switches before the reload answers.
    await eventually(async () => assert.deepEqual(await bridge.pendingNames(), ['get_tunnels']));
    // Each create carries a name of its own, by which Cancel stops it.
    assert.deepEqual((await bridge.callsTo('create_tunnel')).map((c) => withoutCreateId(c.args)), [
      { protocol: 'https', localPort: 8080, subdomain: 'myapp', serverUrl: 'ws://tulvex.dev:8080', authToken: '' },
    ]);
    await eventually(async () => assert.equal(await text(page, '[data-testid=success-message]'), 'Tunnel created! myapp.tulvex.dev'));
    assert.equal(await page.locator('[data-testid=view-tunnels]').count(), 1);
    assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 0);

    await bridge.setDefault('get_tunnels', { ok: [created] });
    await bridge.releaseAll('get_tunnels', { ok: [created] });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 1));
    assert.equal(await text(page, '[data-testid=tunnel-count]'), '1 active tunnel');

    // Back in the form: subdomain cleared, protocol and port kept.
    await page.click('#nav-create');
    assert.equal(await page.inputValue('#subdomain'), '');
    assert.equal(await page.inputValue('#local-port'), '8080');
    assert.equal(await page.getAttribute('#protocol-https', 'aria-checked'), 'true');
    assert.equal(await page.getAttribute('#protocol-http', 'aria-checked'), 'false');
    await page.close();
  });

  it('sends a random "tunnel-" subdomain when the field is empty and shows the returned subdomain', async () => {
    const { page, bridge } = await open({
      random: 0.5,
      answers: { create_tunnel: [{ ok: tunnel({ subdomain: 'from-backend' }) }] },
    });
    await settle(page);
    await fillCreate(page);
    await page.click('#create-submit');
    await eventually(async () => assert.equal(await text(page, '[data-testid=success-message]'), 'Tunnel created! from-backend.tulvex.dev'));
    const [call] = await bridge.callsTo('create_tunnel');
    assert.deepEqual(withoutCreateId(call.args), { protocol: 'http', localPort: 3000, subdomain: 'tunnel-i', serverUrl: 'ws://tulvex.dev:8080', authToken: '' });
    await page.close();
  });

  it('draws a new random subdomain per submission and never fills the field', async () => {
    const { page, bridge } = await open({ defaults: { create_tunnel: { error: 'Server disconnected' } } });
    await settle(page);
    await fillCreate(page);
    for (let i = 0; i < 3; i++) {
      await page.click('#create-submit');
      await eventually(async () => assert.equal((await bridge.callsTo('create_tunnel')).length, i + 1));
    }
    const subs = (await bridge.callsTo('create_tunnel')).map((c) => c.args.subdomain);
    for (const s of subs) assert.match(s, /^tunnel-[0-9a-z]{0,6}$/);
    assert.ok(new Set(subs).size > 1, `expected different draws: ${subs}`);
    assert.equal(await page.inputValue('#subdomain'), '');
    await page.close();
  });

  it('sends a typed subdomain exactly as typed', async () => {
    const { page, bridge } = await open({ defaults: { create_tunnel: { error: 'x' } } });
    await settle(page);
    await fillCreate(page, { subdomain: ' My-App ' });
    await page.click('#create-submit');
    await eventually(async () => assert.equal((await bridge.callsTo('create_tunnel'))[0]?.args.subdomain, ' My-App '));
    await page.close();
  });

  it('shows a backend error text verbatim beside its field, clears an earlier success and keeps view and fields', async () => {
    const { page, bridge } = await open({
      answers: {
        create_tunnel: [{ ok: tunnel({ subdomain: 'first' }) }, { error: 'Server error: Subdomain already taken' }],
      },
    });
    await settle(page);
    await fillCreate(page, { protocol: 'tcp', port: '5432', subdomain: 'first' });
    await page.click('#create-submit');
    await eventually(async () => assert.equal(await text(page, '[data-testid=success-message]'), 'Tunnel created! first.tulvex.dev'));
    await page.click('#new-tunnel-button'); // the message stays with the view it was shown in
    assert.equal(await page.locator('[data-testid=success-message]').count(), 0);
    await page.fill('#subdomain', 'taken');
    await page.click('#create-submit');
    await eventually(async () =>
      assert.equal(await text(page, '[data-testid=subdomain-error]'), 'Server error: Subdomain already taken'),
    );
    assert.equal(await page.getAttribute('#subdomain', 'aria-invalid'), 'true');
    assert.equal(await page.locator('[data-testid=error-message]').count(), 0, 'nothing in the message row');
    assert.equal(await page.locator('[data-testid=view-create]').count(), 1);
    assert.equal(await page.inputValue('#subdomain'), 'taken');
    assert.equal(await page.inputValue('#local-port'), '5432');
    assert.equal(await page.getAttribute('#protocol-tcp', 'aria-checked'), 'true');
    await page.close();
  });

  for (const [label, raw] of [
    ['an object', { message: 'not a text' }],
    ['a number', 42],
    ['null', null],
  ]) {
    it(`shows "Failed to create tunnel" for a rejection with ${label}`, async () => {
      const { page } = await open({ answers: { create_tunnel: [{ raw }] } });
      await settle(page);
      await fillCreate(page, { subdomain: 'x' });
      await page.click('#create-submit');
      await eventually(async () => assert.equal(await text(page, '[data-testid=create-error]'), 'Failed to create tunnel'));
      await page.close();
    });
  }

  it('uses the server URL and token typed in Settings at once, saved or not', async () => {
    const { page, bridge } = await open({ defaults: { create_tunnel: { error: 'Failed to connect to server: refused' } } });
    await settle(page);
    await page.click('#nav-settings');
    await page.fill('#server-url', 'ws://localhost:7000');
    await page.fill('#auth-token', 'tok');
    await page.click('#nav-create');
    assert.equal(await text(page, '[data-testid=server-box-url]'), 'ws://localhost:7000');
    await page.fill('#subdomain', 'a');
    await page.click('#create-submit');
    // A failure to reach the server shows beside the server box.
    await eventually(async () => assert.equal(await text(page, '[data-testid=server-box-error]'), 'Failed to connect to server: refused'));
    const [call] = await bridge.callsTo('create_tunnel');
    assert.equal(call.args.serverUrl, 'ws://localhost:7000');
    assert.equal(call.args.authToken, 'tok');
    assert.equal((await bridge.callsTo('save_server_config')).length, 0);
    await page.close();
  });

  it('is busy while create_tunnel runs: one command however often it is clicked or submitted', async () => {
    const { page, bridge } = await open({ answers: { create_tunnel: [{ defer: true }, { error: 'Server disconnected' }] } });
    await settle(page);
    await fillCreate(page, { subdomain: 'a' });
    await page.click('#create-submit');
    await eventually(async () => assert.deepEqual(await bridge.pendingNames(), ['create_tunnel']));
    const button = page.locator('#create-submit');
    assert.equal(await button.innerText(), 'Creating…');
    assert.equal(await button.isDisabled(), true);
    assert.equal(await button.getAttribute('aria-busy'), 'true');
    await page.click('#create-submit', { force: true });
    await page.press('#subdomain', 'Enter');
    await settle(page);
    assert.equal((await bridge.callsTo('create_tunnel')).length, 1);
    // Once answered, the button is back and the next submission goes out.
    await bridge.release('create_tunnel', { error: 'Server error: taken' });
    await eventually(async () => assert.equal(await button.innerText(), 'Create Tunnel'));
    assert.equal(await button.isDisabled(), false);
    assert.equal(await text(page, '[data-testid=create-error]'), 'Server error: taken');
    await page.click('#create-submit');
    await eventually(async () => assert.equal((await bridge.callsTo('create_tunnel')).length, 2));
    await page.close();
  });
});

describe('settings', () => {
  it('saves url and authToken and shows the success message in the settings view', async () => {
    const { page, bridge } = await open();
    await settle(page);
    await page.click('#nav-settings');
    await page.fill('#server-url', 'wss://tunnels.example.org');
    await page.fill('#auth-token', 'abc');
    await page.click('#save-config');
    await eventually(async () => assert.equal(await text(page, '[data-testid=success-message]'), 'Server configuration saved!'));
    assert.deepEqual((await bridge.callsTo('save_server_config')).map((c) => c.args), [
      { url: 'wss://tunnels.example.org', authToken: 'abc' },
    ]);
    assert.equal(await page.locator('[data-testid=view-settings]').count(), 1);
    await page.close();
  });

  it('submits with Enter in the token field', async () => {
    const { page, bridge } = await open();
    await settle(page);
    await page.click('#nav-settings');
    await page.fill('#auth-token', 'k');
    await page.press('#auth-token', 'Enter');
    await eventually(async () => assert.equal((await bridge.callsTo('save_server_config')).length, 1));
    await page.close();
  });

  for (const [label, answer, shown] of [
    ['a text', { error: 'disk on fire' }, 'disk on fire'],
    ['an object', { raw: { reason: 'x' } }, 'Failed to save config'],
    ['undefined', { raw: undefined }, 'Failed to save config'],
  ]) {
    it(`shows the save failure for a rejection with ${label}`, async () => {
      const { page } = await open({ answers: { save_server_config: [{ ok: null }, answer] } });
      await settle(page);
      await page.click('#nav-settings');
      await page.click('#save-config');
      await eventually(async () => assert.equal(await text(page, '[data-testid=success-message]'), 'Server configuration saved!'));
      await page.click('#save-config');
      // Beside the button that failed, not at the top of the page.
      await eventually(async () => assert.equal(await text(page, '[data-testid=save-error]'), shown));
      assert.equal(await page.locator('[data-testid=error-message]').count(), 0);
      assert.equal(await page.locator('[data-testid=success-message]').count(), 0, 'cleared at submission');
      assert.equal(await page.locator('[data-testid=view-settings]').count(), 1);
      await page.close();
    });
  }
});

describe('close', () => {
  it('closes a tunnel by id at once and reloads the list', async () => {
    const { page, bridge } = await open({ defaults: { get_tunnels: { ok: [T1, T2] } }, answers: { close_tunnel: [{ defer: true }] } });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 2));
    await page.locator(`[data-tunnel-id="${T1.id}"] [data-testid=close-tunnel]`).click();
    await page.locator(`[data-tunnel-id="${T1.id}"] [data-testid=confirm-close]`).click();
    await bridge.setDefault('get_tunnels', { ok: [T2] });
    await bridge.release('close_tunnel', { ok: true });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 1), 700);
    assert.deepEqual((await bridge.callsTo('close_tunnel')).map((c) => c.args), [{ tunnelId: T1.id }]);
    assert.equal(await page.locator('[data-testid=tunnel-card]').getAttribute('data-tunnel-id'), T2.id);
    assert.equal(await text(page, '[data-testid=tunnel-count]'), '0 active, 1 disconnected');
    await page.close();
  });

  it('reloads after a close answered false, showing the backend list', async () => {
    const { page, bridge } = await open({ defaults: { get_tunnels: { ok: [T1] } }, answers: { close_tunnel: [{ defer: true }] } });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 1));
    await page.click('[data-testid=close-tunnel]');
    await page.click('[data-testid=confirm-close]');
    await bridge.setDefault('get_tunnels', { ok: [] });
    await bridge.release('close_tunnel', { ok: false });
    await eventually(async () => assert.equal(await page.locator('[data-testid=empty-state]').count(), 1), 700);
    await page.close();
  });

  it('logs a failed close and shows it on the card: the card stays', async () => {
    const { page, bridge } = await open({ defaults: { get_tunnels: { ok: [T1, T2] } }, answers: { close_tunnel: [{ error: 'nope' }] } });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 2));
    await page.locator(`[data-tunnel-id="${T2.id}"] [data-testid=close-tunnel]`).click();
    await page.locator(`[data-tunnel-id="${T2.id}"] [data-testid=confirm-close]`).click();
    await eventually(async () => assert.ok((await bridge.consoleErrors()).includes('Failed to close tunnel: nope')));
    await settle(page);
    assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 2);
    assert.equal(await text(page, `[data-tunnel-id="${T2.id}"] [data-testid=card-error]`), 'Failed to close tunnel: nope');
    assert.equal(await page.locator(`[data-tunnel-id="${T1.id}"] [data-testid=card-error]`).count(), 0);
    assert.equal(await page.locator('[data-testid=error-message]').count(), 0);
    await page.close();
  });
});

describe('messages', () => {
  const created = tunnel({ subdomain: 'made' });

  // A message stays with the view it was shown in: any change of view, by the sidebar or a button in
  // the page, leaves it behind.
  for (const [from, button, to] of [
    ['tunnels', '#new-tunnel-button', 'create'],
    ['tunnels', '#create-first-tunnel', 'create'],
    ['create', '#server-change', 'settings'],
    ['tunnels', '#nav-tunnels', 'tunnels'],
    ['tunnels', '#nav-create', 'create'],
    ['tunnels', '#nav-settings', 'settings'],
  ]) {
    it(`leaves the success message behind when ${button} shows the ${to} view`, async () => {
      const { page, bridge } = await open({ answers: { create_tunnel: [{ ok: created }] } });
      await settle(page);
      await fillCreate(page, { subdomain: 'made' });
      await page.click('#create-submit');
      await eventually(async () => assert.equal(await text(page, '[data-testid=success-message]'), 'Tunnel created! made.tulvex.dev'));
      if (from === 'create') await page.click('#new-tunnel-button');
      else if (button !== '#create-first-tunnel') await bridge.setDefault('get_tunnels', { ok: [created] });
      await eventually(async () => assert.equal(await page.locator(button).count(), 1));
      await page.click(button);
      assert.equal(await page.locator(`[data-testid=view-${to}]`).count(), 1);
      assert.equal(await page.locator('[data-testid=success-message]').count(), 0);
      await page.close();
    });
  }

  it('leaves a form error behind with its view', async () => {
    const { page } = await open({ defaults: { create_tunnel: { error: 'bad' } } });
    await settle(page);
    await fillCreate(page, { subdomain: 'x' });
    await page.click('#create-submit');
    await eventually(async () => assert.equal(await text(page, '[data-testid=create-error]'), 'bad'));
    await page.click('#server-change');
    await page.click('#nav-create');
    assert.equal(await page.locator('[data-testid=create-error]').count(), 0);
    await page.close();
  });

  it('closes each box with its close button, and both with Escape', async () => {
    const { page, bridge } = await open({ answers: { create_tunnel: [{ ok: created }, { ok: created }] } });
    await settle(page);
    for (const dismiss of ['buttons', 'Escape']) {
      await fillCreate(page, { subdomain: 'made' });
      await bridge.setDefault('get_tunnels', { error: 'gone' });
      await page.click('#create-submit');
      await eventually(async () => assert.equal(await page.locator('[data-testid=error-message]').count(), 1));
      assert.equal(await page.locator('[data-testid=success-message]').count(), 1);
      if (dismiss === 'buttons') {
        assert.equal(await page.getAttribute('[data-testid=dismiss-error]', 'aria-label'), 'Dismiss the error');
        await page.click('[data-testid=dismiss-error]');
        assert.equal(await page.locator('[data-testid=error-message]').count(), 0);
        assert.equal(await page.locator('[data-testid=success-message]').count(), 1);
        await page.click('[data-testid=dismiss-success]');
      } else {
        await page.keyboard.press('Escape');
      }
      assert.equal(await page.locator('[data-testid=error-message]').count(), 0, dismiss);
      assert.equal(await page.locator('[data-testid=success-message]').count(), 0, dismiss);
      await bridge.setDefault('get_tunnels', { ok: [] });
    }
    await page.close();
  });

  it('shows the error box above the success box, both over the bottom of the view', async () => {
    const { page, bridge } = await open({ answers: { create_tunnel: [{ ok: created }] } });
    await settle(page);
    // A create succeeds, then the reload of the list fails: both boxes are up together.
    await fillCreate(page, { subdomain: 'made' });
    await bridge.setDefault('get_tunnels', { error: 'gone' });
    await page.click('#create-submit');
    await eventually(async () => assert.equal(await page.locator('[data-testid=error-message]').count(), 1));
    assert.equal(await page.locator('[data-testid=success-message]').count(), 1);
    const [errorTop, successTop, successBottom] = await Promise.all(
      [['error-message', 'top'], ['success-message', 'top'], ['success-message', 'bottom']].map(([id, side]) =>
        page.locator(`[data-testid=${id}]`).evaluate((e, side) => e.getBoundingClientRect()[side], side),
      ),
    );
    const viewport = page.viewportSize();
    assert.ok(errorTop < successTop && successBottom <= viewport.height && successBottom > viewport.height - 40, `${errorTop} ${successTop} ${successBottom}`);
    await page.close();
  });
});
