// What the window offers beyond the basic views: busy states, the Refresh button, Reconnect, the
// public address with Copy and Open, focus after a view change, and the layout at narrow widths.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import fs from 'node:fs/promises';
import { RESULTS, eventually, openPage, settle, setUp, text, tunnel } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.close());

const open = (script) => openPage(env, script);
const ACTIVE = tunnel({ protocol: 'https' });
const ENDED = tunnel({
  id: '0b8c5a4e-1111-4222-8333-444455556666',
  subdomain: 'api',
  protocol: 'http',
  local_port: 5432,
  status: 'disconnected',
  server_url: 'ws://old:1',
});
const card = (page, t) => page.locator(`[data-testid=tunnel-card][data-tunnel-id='${t.id}']`);

describe('save busy state', () => {
  it('reads "Saving…" and is disabled while save_server_config runs; one command only', async () => {
    const { page, bridge } = await open({ answers: { save_server_config: [{ defer: true }] } });
    await page.click('#nav-settings');
    await page.click('#save-config');
    const button = page.locator('#save-config');
    await eventually(async () => assert.equal(await button.innerText(), 'Saving…'));
    assert.equal(await button.isDisabled(), true);
    await page.press('#auth-token', 'Enter');
    await settle(page);
    assert.equal((await bridge.callsTo('save_server_config')).length, 1);
    await bridge.release('save_server_config', { ok: null });
    await eventually(async () => assert.equal(await button.innerText(), 'Save Configuration'));
    assert.equal(await button.isDisabled(), false);
    assert.equal(await text(page, '[data-testid=success-message]'), 'Server configuration saved!');
    await page.close();
  });
});

describe('refresh', () => {
  it('fetches the list again, is busy meanwhile, and shows a failure', async () => {
    const { page, bridge } = await open();
    await settle(page);
    const button = page.locator('#refresh-tunnels');
    assert.equal(await button.getAttribute('aria-label'), 'Refresh the tunnel list');
    await bridge.setDefault('get_tunnels', { defer: true });
    await button.click();
    await eventually(async () => assert.ok((await bridge.pendingNames()).includes('get_tunnels')));
    assert.equal(await button.isDisabled(), true);
    await bridge.setDefault('get_tunnels', { ok: [ACTIVE, ENDED] });
    await bridge.releaseAll('get_tunnels', { ok: [ACTIVE, ENDED] });
    await eventually(async () => assert.equal(await text(page, '[data-testid=tunnel-count]'), '1 active, 1 disconnected'));
    assert.equal(await button.isDisabled(), false);

    await bridge.setDefault('get_tunnels', { error: 'backend gone' });
    await button.click();
    await eventually(async () => assert.equal(await text(page, '[data-testid=error-message]'), 'Failed to load tunnels: backend gone'));
    assert.ok((await bridge.consoleErrors()).includes('Failed to load tunnels: backend gone'));
    assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 2, 'the list stays as it was');
    await page.close();
  });
});

describe('reconnect', () => {
  it('is offered on ended tunnels only', async () => {
    const connecting = tunnel({ id: 'c3f0d9aa-7777-4888-9999-aaaabbbbcccc', subdomain: 'docs', status: 'connecting' });
    const { page } = await open({ defaults: { get_tunnels: { ok: [ACTIVE, ENDED, connecting] } } });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 3));
    assert.equal(await card(page, ACTIVE).locator('[data-testid=reconnect-tunnel]').count(), 0);
    assert.equal(await card(page, connecting).locator('[data-testid=reconnect-tunnel]').count(), 0);
    const button = card(page, ENDED).locator('[data-testid=reconnect-tunnel]');
    assert.equal(await button.innerText(), 'Reconnect');
    assert.equal(await button.getAttribute('aria-label'), 'Reconnect tunnel api');
    await page.close();
  });

  it('reconnects the same entry on its own server: one card throughout, highlighted after', async () => {
    const back = { ...ENDED, status: 'active', connections: 7 };
    const { page, bridge } = await open({
      defaults: { get_tunnels: { ok: [ENDED] } },
      answers: { reconnect_tunnel: [{ defer: true }] },
    });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 1));
    // Settings typed elsewhere play no part: the tunnel goes back to its own server.
    await page.click('#nav-settings');
    await page.fill('#server-url', 'ws://typed-not-saved:1');
    await page.click('#nav-tunnels');
    await card(page, ENDED).locator('[data-testid=reconnect-tunnel]').click();
    await eventually(async () => assert.deepEqual(await bridge.pendingNames(), ['reconnect_tunnel']));
    const button = card(page, ENDED).locator('[data-testid=reconnect-tunnel]');
    assert.equal(await button.innerText(), 'Reconnecting…');
    assert.equal(await button.isDisabled(), true);
    assert.deepEqual((await bridge.callsTo('reconnect_tunnel')).map((c) => c.args), [{ tunnelId: ENDED.id }]);
    assert.equal((await bridge.callsTo('create_tunnel')).length, 0);
    await bridge.setDefault('get_tunnels', { ok: [back] });
    await bridge.release('reconnect_tunnel', { ok: back });
    await eventually(async () => assert.equal(await text(page, '[data-testid=success-message]'), 'Tunnel reconnected! api.tulvex.dev'));
    assert.equal((await bridge.callsTo('close_tunnel')).length, 0, 'the entry is kept, not replaced');
    await eventually(async () => assert.equal(await card(page, back).locator('[data-testid=status-badge]').innerText(), 'active'));
    assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 1);
    assert.equal(await card(page, back).locator('[data-testid=tunnel-connections]').innerText(), '7 requests');
    assert.equal(await card(page, back).getAttribute('data-highlighted'), 'true');
    await eventually(async () => assert.equal(await card(page, back).getAttribute('data-highlighted'), null), 4000);
    await page.close();
  });

  it('on failure shows the error on its card, in view, and keeps the old entry', async () => {
    // Nine cards above the ended one push it below the fold.
    const above = Array.from({ length: 9 }, (_, i) =>
      tunnel({ id: `00000000-0000-4000-8000-00000000000${i}`, subdomain: `app${i}`, created_at: `2024-05-06T13:00:0${i}+00:00` }),
    );
    const { page, bridge } = await open({
      defaults: { get_tunnels: { ok: [ENDED, ...above] } },
      answers: { reconnect_tunnel: [{ error: 'Failed to connect to server: refused' }] },
    });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 10));
    await card(page, ENDED).locator('[data-testid=reconnect-tunnel]').click();
    const error = card(page, ENDED).locator('[data-testid=card-error]');
    await eventually(async () => assert.equal(await error.innerText(), 'Failed to connect to server: refused'));
    assert.equal(await page.locator('[data-testid=error-message]').count(), 0, 'nothing at the top of the page');
    await eventually(async () => assert.ok(await error.evaluate((e) => {
      const r = e.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    }), 'the failure is in view'));
    // Its close button and Escape dismiss it.
    await error.locator('[data-testid=dismiss-card-error]').click();
    assert.equal(await error.count(), 0);
    assert.deepEqual((await bridge.callsTo('reconnect_tunnel')).map((c) => c.args), [{ tunnelId: ENDED.id }]);
    assert.equal((await bridge.callsTo('close_tunnel')).length, 0);
    assert.equal(await card(page, ENDED).count(), 1);
    assert.equal(await card(page, ENDED).locator('[data-testid=reconnect-tunnel]').innerText(), 'Reconnect');
    await page.close();
  });
});

describe('reconnecting by itself', () => {
  it('shows the attempt and the next try, and Stop ends the attempts', async () => {
    const waiting = tunnel({
      id: 'c3f0d9aa-7777-4888-9999-aaaabbbbcccc',
      subdomain: 'docs',
      status: 'connecting',
      status_reason: 'Connection lost: Connection reset by peer',
      reconnect: { attempt: 3, retry_in_ms: 7200 },
    });
    const { page, bridge } = await open({ defaults: { get_tunnels: { ok: [ACTIVE, waiting] }, stop_reconnecting: { ok: true } } });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 2));
    const progress = card(page, waiting).locator('[data-testid=reconnect-progress]');
    assert.equal(await progress.locator('span').innerText(), 'Reconnecting in 8 s (attempt 3)');
    assert.equal(await card(page, waiting).locator('[data-testid=status-badge]').innerText(), 'connecting');
    assert.equal(await card(page, waiting).locator('[data-testid=status-reason]').innerText(), 'Connection lost: Connection reset by peer');
    assert.equal(await card(page, waiting).locator('[data-testid=reconnect-tunnel]').count(), 0);
    assert.equal(await card(page, ACTIVE).locator('[data-testid=reconnect-progress]').count(), 0);
    // The next reload says an attempt is under way.
    await bridge.setDefault('get_tunnels', { ok: [ACTIVE, { ...waiting, reconnect: { attempt: 4, retry_in_ms: null } }] });
    await eventually(async () => assert.equal(await progress.locator('span').innerText(), 'Reconnecting… (attempt 4)'), 3000);

    const stopped = { ...waiting, status: 'disconnected', reconnect: null };
    await bridge.setDefault('get_tunnels', { ok: [ACTIVE, stopped] });
    await card(page, waiting).locator('[data-testid=stop-reconnecting]').click();
    assert.deepEqual((await bridge.callsTo('stop_reconnecting')).map((c) => c.args), [{ tunnelId: waiting.id }]);
    await eventually(async () => assert.equal(await card(page, stopped).locator('[data-testid=status-badge]').innerText(), 'disconnected'));
    assert.equal(await card(page, stopped).locator('[data-testid=reconnect-progress]').count(), 0);
    assert.equal(await card(page, stopped).locator('[data-testid=reconnect-tunnel]').innerText(), 'Reconnect');
    await page.close();
  });

  it('is turned on and off in Settings through save_settings', async () => {
    const on = { auto_reconnect: true, remember: false, token_storage: true, problem: null };
    const { page, bridge } = await open({ answers: { save_settings: [{ ok: on }] } });
    await page.click('#nav-settings');
    const box = page.locator('[data-testid=auto-reconnect]');
    await eventually(async () => assert.equal(await box.isDisabled(), false));
    assert.equal(await box.isChecked(), false);
    assert.equal(await page.locator('label[for=auto-reconnect]').innerText(), 'Reconnect automatically');
    await box.check();
    await eventually(async () => assert.equal(await box.isChecked(), true));
    assert.deepEqual((await bridge.callsTo('save_settings')).map((c) => c.args), [{ autoReconnect: true }]);
    await page.close();
  });
});

describe('public address', () => {
  it('shows the full URL per protocol, with Copy, and Open for web addresses only', async () => {
    const tcp = tunnel({ id: 'c3f0d9aa-7777-4888-9999-aaaabbbbcccc', subdomain: 'db', protocol: 'tcp' });
    const { page } = await open({ defaults: { get_tunnels: { ok: [ACTIVE, ENDED, tcp] } } });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 3));
    for (const [t, url, openable] of [
      [ACTIVE, 'https://my-app.tulvex.dev', true],
      [ENDED, 'http://api.tulvex.dev', true],
      [tcp, 'tcp://db.tulvex.dev', false],
    ]) {
      const c = card(page, t);
      assert.equal(await c.locator('[data-testid=public-url]').innerText(), url);
      assert.equal(await c.locator('[data-testid=public-url]').getAttribute('title'), url);
      assert.equal(await c.locator('[data-testid=copy-url]').getAttribute('aria-label'), `Copy address ${url}`);
      assert.equal(await c.locator('[data-testid=open-url]').count(), openable ? 1 : 0);
    }
    await page.close();
  });

  it('uses the address the server told, whatever the compiled domain: card, Copy, Open, success message', async () => {
    const web = tunnel({ protocol: 'https', subdomain: 'shop', public_url: 'https://shop.example.com:8443' });
    const tcp = tunnel({
      id: 'c3f0d9aa-7777-4888-9999-aaaabbbbcccc',
      subdomain: 'db',
      protocol: 'tcp',
      public_url: 'tcp://example.com:40001',
    });
    const { page, bridge } = await open({
      defaults: { get_tunnels: { ok: [web, tcp] }, copy_to_clipboard: { ok: null }, open_public_url: { ok: null } },
      answers: { create_tunnel: [{ ok: tcp }] },
    });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 2));
    for (const [t, url, shown, openable] of [
      [web, 'https://shop.example.com:8443', 'localhost:3000→shop.example.com:8443', true],
      [tcp, 'tcp://example.com:40001', 'localhost:3000→example.com:40001', false],
    ]) {
      const c = card(page, t);
      assert.equal(await c.locator('[data-testid=public-url]').innerText(), url);
      assert.equal(await c.locator('[data-testid=tunnel-address]').textContent(), shown);
      assert.equal(await c.locator('[data-testid=open-url]').count(), openable ? 1 : 0);
      await c.locator('[data-testid=copy-url]').click();
      await eventually(async () => assert.equal(await c.locator('[data-testid=copy-url]').innerText(), 'Copied'));
    }
    assert.deepEqual((await bridge.callsTo('copy_to_clipboard')).map((x) => x.args.text), [
      'https://shop.example.com:8443',
      'tcp://example.com:40001',
    ]);
    await card(page, web).locator('[data-testid=open-url]').click();
    await eventually(async () =>
      assert.deepEqual((await bridge.callsTo('open_public_url')).map((x) => x.args), [{ url: 'https://shop.example.com:8443' }]),
    );
    // The success message names the told address too.
    await page.click('#nav-create');
    await page.click('#protocol-tcp');
    await page.fill('#local-port', '3000');
    await page.fill('#subdomain', 'db');
    await page.click('#create-submit');
    await eventually(async () => assert.equal(await text(page, '[data-testid=success-message]'), 'Tunnel created! tcp://example.com:40001'));
    await page.close();
  });

  it('Copy and Open go through the backend; a refusal shows on the card', async () => {
    const { page, bridge } = await open({
      defaults: { get_tunnels: { ok: [ACTIVE] }, copy_to_clipboard: { ok: null } },
      answers: { open_public_url: [{ ok: null }, { error: 'Could not open the browser: no handler' }] },
    });
    const c = card(page, ACTIVE);
    await eventually(async () => assert.equal(await c.count(), 1));
    await c.locator('[data-testid=copy-url]').click();
    await eventually(async () => assert.equal(await c.locator('[data-testid=copy-url]').innerText(), 'Copied'));
    assert.deepEqual((await bridge.callsTo('copy_to_clipboard')).map((x) => x.args), [{ text: 'https://my-app.tulvex.dev' }]);
    await c.locator('[data-testid=open-url]').click();
    await eventually(async () =>
      assert.deepEqual((await bridge.callsTo('open_public_url')).map((x) => x.args), [{ url: 'https://my-app.tulvex.dev' }]),
    );
    assert.equal(await page.locator('[data-testid=error-message]').count(), 0);
    assert.equal(page.url(), `${env.server.origin}/`, 'the window itself never navigates');
    await c.locator('[data-testid=open-url]').click();
    await eventually(async () => assert.equal(await text(page, '[data-testid=card-error]'), 'Could not open the browser: no handler'));
    assert.equal(await page.locator('[data-testid=error-message]').count(), 0);
    await eventually(async () => assert.equal(await c.locator('[data-testid=copy-url]').innerText(), 'Copy'), 4000);
    await page.close();
  });

  it('a failed copy shows the reason and never claims "Copied"', async () => {
    const { page } = await open({
      defaults: { get_tunnels: { ok: [ACTIVE] }, copy_to_clipboard: { error: 'Could not copy to the clipboard: none' } },
    });
    const c = card(page, ACTIVE);
    await eventually(async () => assert.equal(await c.count(), 1));
    await c.locator('[data-testid=copy-url]').click();
    await eventually(async () => assert.equal(await c.locator('[data-testid=card-error]').innerText(), 'Could not copy to the clipboard: none'));
    await page.keyboard.press('Escape');
    assert.equal(await c.locator('[data-testid=card-error]').count(), 0, 'Escape dismisses it');
    assert.equal(await c.locator('[data-testid=copy-url]').innerText(), 'Copy');
    await page.close();
  });

  it('cuts a long address with an ellipsis and keeps the whole of it as the tooltip', async () => {
    const long = tunnel({ subdomain: 'a-very-long-subdomain-name-that-does-not-fit-into-the-card-at-all-x' });
    const { page } = await open({ defaults: { get_tunnels: { ok: [long] } } });
    await page.setViewportSize({ width: 720, height: 700 });
    const url = page.locator('[data-testid=public-url]');
    await eventually(async () => assert.equal(await url.count(), 1));
    assert.equal(await url.evaluate((e) => e.scrollWidth > e.clientWidth), true, 'the address is cut');
    assert.equal(await url.getAttribute('title'), `http://${long.subdomain}.tulvex.dev`);
    // The buttons stay whole beside it, inside the card.
    const cardBox = await page.locator('[data-testid=tunnel-card]').boundingBox();
    const openBox = await page.locator("[data-testid=open-url]").boundingBox();
    assert.ok(openBox.x + openBox.width <= cardBox.x + cardBox.width, JSON.stringify({ openBox, cardBox }));
    await fs.mkdir(RESULTS, { recursive: true });
    await page.screenshot({ path: path.join(RESULTS, 'tunnels-720-long-address.png') });
    await page.close();
  });
});

describe('accessibility and layout', () => {
  it('names each close button after its tunnel', async () => {
    const { page } = await open({ defaults: { get_tunnels: { ok: [ACTIVE, ENDED] } } });
    await eventually(async () => assert.equal(await page.locator('[data-testid=close-tunnel]').count(), 2));
    assert.deepEqual(await page.locator('[data-testid=close-tunnel]').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label'))), [
      'Close tunnel my-app',
      'Close tunnel api',
    ]);
    assert.ok(await page.getByRole('button', { name: 'Close tunnel api' }).isVisible());
    await page.close();
  });

  it('moves focus to the heading of the view shown, by any route', async () => {
    const { page } = await open({ answers: { create_tunnel: [{ ok: tunnel({ subdomain: 'x' }) }] } });
    await settle(page);
    const focused = () => page.evaluate(() => document.activeElement.id);
    assert.equal(await focused(), '', 'nothing is focused at start');
    for (const [click, heading] of [
      ['#nav-create', 'create-title'],
      ['#server-change', 'settings-title'],
      ['#nav-tunnels', 'tunnels-title'],
      ['#new-tunnel-button', 'create-title'],
    ]) {
      await page.click(click);
      // The view renders on the next frame; focus follows it there.
      await eventually(async () => assert.equal(await focused(), heading, click), 2000);
    }
    await page.fill('#subdomain', 'x');
    await page.click('#create-submit');
    await eventually(async () => assert.equal(await focused(), 'tunnels-title'), 3000);
    // The heading takes focus by script only; it is no stop in the tab order.
    assert.equal(await page.getAttribute('#tunnels-title', 'tabindex'), '-1');
    await page.close();
  });

  it('draws native widgets dark and stops the pulse for reduced motion', async () => {
    const { page } = await open();
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'dark');
    const dot = '[data-testid=sidebar] .pulse-brief';
    assert.notEqual(await page.locator(dot).evaluate((e) => getComputedStyle(e).animationName), 'none');
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await page.locator(dot).evaluate((e) => getComputedStyle(e).animationName), 'none');
    await page.close();
  });

  it('keeps the header buttons on one line at 720 px', async () => {
    const { page } = await open({ defaults: { get_tunnels: { ok: [ACTIVE, ENDED] } } });
    await page.setViewportSize({ width: 720, height: 600 });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 2));
    // The label's own line boxes (the icon beside it sits on its own box, whatever the font's metrics).
    const lines = await page.locator('#new-tunnel-button').evaluate((b) => {
      const label = [...b.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      const r = document.createRange();
      r.selectNodeContents(label);
      return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
    });
    assert.equal(lines, 1, 'the label does not wrap');
    const [newBox, refreshBox, main] = await Promise.all([
      page.locator('#new-tunnel-button').boundingBox(),
      page.locator('#refresh-tunnels').boundingBox(),
      page.locator('[data-testid=main]').boundingBox(),
    ]);
    assert.ok(newBox.height < 44, `one line tall: ${newBox.height}`);
    assert.ok(newBox.x + newBox.width <= main.x + main.width, 'inside the main area');
    assert.ok(Math.abs(refreshBox.y + refreshBox.height / 2 - (newBox.y + newBox.height / 2)) < 2, 'side by side');
    await fs.mkdir(RESULTS, { recursive: true });
    await page.screenshot({ path: path.join(RESULTS, 'tunnels-720.png') });
    await page.close();
  });
});
