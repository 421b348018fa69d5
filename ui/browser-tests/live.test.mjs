// The tunnels view as it follows the backend: the reload every second (without disturbing focus,
// scroll or unchanged cards), why a tunnel ended, labelled figures, creation order, the new card
// brought into view, the server's dot, narrow windows and the choice to remember the settings.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import fs from 'node:fs/promises';
import { RESULTS, eventually, openPage, settle, setUp, text, tunnel } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.close());

const open = (script) => openPage(env, script);
const card = (page, t) => page.locator(`[data-testid=tunnel-card][data-tunnel-id='${t.id}']`);

/** Ten tunnels created a minute apart, handed over by the backend in a shuffled order. */
const TEN = Array.from({ length: 10 }, (_, i) =>
  tunnel({
    id: `00000000-0000-4000-8000-0000000000${String(i).padStart(2, '0')}`,
    subdomain: `app${i}`,
    created_at: `2024-05-06T13:${String(10 + i).padStart(2, '0')}:00+00:00`,
  }),
);
const SHUFFLED = [3, 9, 0, 7, 1, 8, 2, 6, 4, 5].map((i) => TEN[i]);

describe('live reload', () => {
  it('shows a status change without Refresh, with the reason under the status', async () => {
    const t = tunnel();
    const { page, bridge } = await open({ defaults: { get_tunnels: { ok: [t] } } });
    await eventually(async () => assert.equal(await card(page, t).count(), 1));
    assert.equal(await card(page, t).locator('[data-testid=status-reason]').count(), 0, 'no reason while active');
    const ended = { ...t, status: 'disconnected', status_reason: 'The server closed the tunnel', bytes_in: 2048 };
    await bridge.setDefault('get_tunnels', { ok: [ended] });
    await eventually(async () => assert.equal(await text(page, '[data-testid=status-badge]'), 'disconnected'), 2500);
    assert.equal(await text(page, '[data-testid=status-reason]'), 'The server closed the tunnel');
    assert.equal(await text(page, '[data-testid=bytes-in]'), '2 KB');
    // The reason sits under the status line.
    const [badge, reason] = await Promise.all(
      ['[data-testid=status-badge]', '[data-testid=status-reason]'].map((s) => page.locator(s).boundingBox()),
    );
    assert.ok(reason.y >= badge.y + badge.height, JSON.stringify({ badge, reason }));
    await page.close();
  });

  it('reloads every second while the list changes, less and less often while it does not, never while hidden or on other views', async () => {
    const { page, bridge } = await open({ defaults: { get_tunnels: { ok: [tunnel()] } } });
    const times = () => bridge.timesOf('get_tunnels');
    const gaps = (t) => t.slice(1).map((x, i) => x - t[i]);
    // Identical answers: the waits double, 1 s, 2 s, 4 s (timers never fire early, so these bounds hold
    // on a busy machine).
    await eventually(async () => assert.ok((await times()).length >= 4), 15000);
    const idle = gaps((await times()).slice(0, 4));
    assert.ok(idle[0] >= 950 && idle[1] >= 1950 && idle[2] >= 3950, `waits ${idle}`);
    // A change brings the reloads back to every second.
    await bridge.setDefault('get_tunnels', { ok: [tunnel({ bytes_in: 9999 })] });
    await eventually(async () => assert.equal(await text(page, '[data-testid=bytes-in]'), '9.8 KB'), 10000);
    const changedAt = (await times()).length;
    await eventually(async () => assert.ok((await times()).length >= changedAt + 1), 5000);
    const [afterChange] = gaps((await times()).slice(changedAt - 1));
    assert.ok(afterChange < 1900, `the wait after a change was ${afterChange} ms`);

    // A hidden window sets no timer; shown again, it reloads at once.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    const hidden = (await times()).length;
    await page.waitForTimeout(2500);
    assert.ok((await times()).length <= hidden + 1, 'at most the reload already under way while hidden');
    const beforeShown = (await times()).length;
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await eventually(async () => assert.ok((await times()).length > beforeShown), 500);

    await page.click('#nav-settings');
    const atSettings = (await times()).length;
    await page.waitForTimeout(2200);
    assert.equal((await times()).length, atSettings, 'no reload while Settings is shown');
    await page.click('#nav-tunnels');
    await eventually(async () => assert.ok((await times()).length > atSettings), 2500);
    await page.close();
  });

  it('leaves unchanged cards, focus and scroll alone, and updates only what changed', async () => {
    const { page, bridge } = await open({ defaults: { get_tunnels: { ok: SHUFFLED } } });
    await page.setViewportSize({ width: 1000, height: 500 });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 10));
    const main = page.locator('[data-testid=main]');
    await card(page, TEN[5]).locator('[data-testid=copy-url]').focus();
    await main.evaluate((e) => (e.scrollTop = 300));
    // Count every change to the list while identical answers arrive.
    await page.evaluate(() => {
      window.__mutations = 0;
      new MutationObserver((m) => (window.__mutations += m.length)).observe(document.querySelector('[data-testid=tunnel-list]'), {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
      });
    });
    const before = (await bridge.callsTo('get_tunnels')).length;
    await eventually(async () => assert.ok((await bridge.callsTo('get_tunnels')).length >= before + 2), 8000);
    assert.equal(await page.evaluate(() => window.__mutations), 0, 'identical answers change nothing on screen');
    // A changed figure updates its own text only.
    const changed = SHUFFLED.map((t) => (t.id === TEN[2].id ? { ...t, connections: 99 } : t));
    await bridge.setDefault('get_tunnels', { ok: changed });
    await eventually(async () => assert.equal(await card(page, TEN[2]).locator('[data-testid=tunnel-connections]').innerText(), '99 requests'), 9000);
    assert.ok((await page.evaluate(() => window.__mutations)) <= 2);
    assert.equal(await main.evaluate((e) => e.scrollTop), 300, 'scroll position kept');
    assert.equal(
      await page.evaluate(() => document.activeElement.closest('[data-testid=tunnel-card]')?.dataset.tunnelId),
      TEN[5].id,
      'focus kept',
    );
    await page.close();
  });

  it('shows a failing reload once, not every second', async () => {
    const { page, bridge } = await open({ defaults: { get_tunnels: { ok: [] } } });
    await settle(page);
    await bridge.setDefault('get_tunnels', { error: 'backend gone' });
    await eventually(async () => assert.equal(await text(page, '[data-testid=error-message]'), 'Failed to load tunnels: backend gone'), 2500);
    await page.click('[data-testid=dismiss-error]');
    await page.waitForTimeout(2200);
    assert.equal(await page.locator('[data-testid=error-message]').count(), 0, 'a dismissed failure stays dismissed');
    await page.close();
  });
});

describe('cards', () => {
  it('labels the figures with tooltips and accessible names, keeping their texts', async () => {
    const t = tunnel({ bytes_in: 1536, bytes_out: 1048576, connections: 7 });
    const { page } = await open({ defaults: { get_tunnels: { ok: [t] } } });
    await eventually(async () => assert.equal(await card(page, t).count(), 1));
    for (const [name, shown, title] of [
      ['bytes in', '1.5 KB', 'Bytes in: request bodies received from visitors'],
      ['bytes out', '1 MB', 'Bytes out: response bodies sent back to visitors'],
      ['requests relayed', '7 requests', 'Requests relayed to the local service'],
    ]) {
      const figure = page.getByRole('group', { name, exact: true });
      assert.equal((await figure.innerText()).trim(), shown, name);
      assert.equal(await figure.getAttribute('title'), title);
    }
    assert.equal((await text(page, '[data-testid=tunnel-traffic]')), '1.5 KB in / 1 MB out');
    await page.close();
  });

  it('orders the cards by creation, oldest first, whatever order the backend answers in', async () => {
    const { page, bridge } = await open({ defaults: { get_tunnels: { ok: SHUFFLED } } });
    const ids = () => page.locator('[data-testid=tunnel-card]').evaluateAll((els) => els.map((e) => e.dataset.tunnelId));
    await eventually(async () => assert.deepEqual(await ids(), TEN.map((t) => t.id)));
    await bridge.setDefault('get_tunnels', { ok: [...SHUFFLED].reverse() });
    await page.waitForTimeout(1500);
    assert.deepEqual(await ids(), TEN.map((t) => t.id));
    await page.close();
  });

  it('brings a new card into view and highlights it for a moment after a create', async () => {
    const fresh = tunnel({ id: 'ffffffff-0000-4000-8000-000000000000', subdomain: 'fresh', created_at: '2024-05-06T14:00:00+00:00' });
    const { page, bridge } = await open({
      defaults: { get_tunnels: { ok: SHUFFLED } },
      answers: { create_tunnel: [{ ok: fresh }] },
    });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 10));
    await page.click('#nav-create');
    await page.fill('#subdomain', 'fresh');
    await bridge.setDefault('get_tunnels', { ok: [...SHUFFLED, fresh] });
    await page.click('#create-submit');
    const c = card(page, fresh);
    await eventually(async () => assert.equal(await c.getAttribute('data-highlighted'), 'true'));
    assert.equal(await page.locator('[data-testid=tunnel-card]').last().getAttribute('data-tunnel-id'), fresh.id, 'newest last');
    await eventually(async () =>
      assert.ok(await c.evaluate((e) => {
        const r = e.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= window.innerHeight;
      }), 'the new card is in view'),
    );
    const ring = await c.evaluate((e) => getComputedStyle(e).boxShadow);
    assert.notEqual(ring, 'none');
    await eventually(async () => assert.equal(await c.getAttribute('data-highlighted'), null), 4000);
    await page.close();
  });
});

describe('server dot', () => {
  const URL = 'ws://tulvex.dev:8080';
  const dot = (page) => page.locator('[data-testid=server-dot]');

  it('is grey until a tunnel has connected, green while one is active, red after a failure', async () => {
    const { page, bridge } = await open({
      answers: { create_tunnel: [{ error: 'Failed to connect to server: Connection refused' }] },
    });
    await settle(page);
    await page.click('#nav-create');
    assert.equal(await dot(page).getAttribute('data-state'), 'untested');
    assert.equal(await dot(page).getAttribute('aria-label'), 'No tunnel has connected to this server yet');
    const grey = await dot(page).evaluate((e) => getComputedStyle(e).backgroundColor);

    await page.fill('#subdomain', 'x');
    await page.click('#create-submit');
    await eventually(async () => assert.equal(await dot(page).getAttribute('data-state'), 'failed'));
    const red = await dot(page).evaluate((e) => getComputedStyle(e).backgroundColor);

    const t = tunnel({ server_url: URL });
    await bridge.setDefault('get_tunnels', { ok: [t] });
    await page.click('#nav-tunnels');
    await eventually(async () => assert.equal(await card(page, t).count(), 1), 2500);
    await page.click('#nav-create');
    assert.equal(await dot(page).getAttribute('data-state'), 'active');
    const green = await dot(page).evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(new Set([grey, red, green]).size, 3, `${grey} ${red} ${green}`);

    // The tunnel ends by itself: the server's last word was a failure.
    await bridge.setDefault('get_tunnels', { ok: [{ ...t, status: 'disconnected' }] });
    await page.click('#nav-tunnels');
    await eventually(async () => assert.equal(await text(page, '[data-testid=status-badge]'), 'disconnected'), 2500);
    await page.click('#nav-create');
    assert.equal(await dot(page).getAttribute('data-state'), 'failed');

    // Another URL has not been tried.
    await page.click('#nav-settings');
    await page.fill('#server-url', 'ws://other:1');
    await page.click('#nav-create');
    assert.equal(await dot(page).getAttribute('data-state'), 'untested');
    await page.close();
  });
});

describe('narrow window', () => {
  it('collapses the sidebar to icons under 800 px, keeping names for screen readers', async () => {
    const { page } = await open({ defaults: { get_tunnels: { ok: [tunnel()] } } });
    const width = () => page.locator('[data-testid=sidebar]').evaluate((e) => e.getBoundingClientRect().width);
    assert.equal(await width(), 224);
    await page.setViewportSize({ width: 720, height: 700 });
    assert.ok((await width()) <= 80, `sidebar ${await width()} px`);
    const entries = ['Tunnels', 'New Tunnel', 'Settings'];
    for (const [i, name] of entries.entries()) {
      const entry = page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name, exact: true });
      assert.ok(await entry.isVisible(), name);
      // The name shows on hover to the right of the entry, covering no other entry (no native tooltip,
      // which drops below the pointer).
      assert.equal(await entry.getAttribute('title'), null);
      await entry.hover();
      const tip = entry.locator('[data-testid=nav-tooltip]');
      await eventually(async () => assert.ok(await tip.isVisible(), `${name}: tooltip`));
      assert.equal(await tip.innerText(), name);
      const [tipBox, entryBox] = [await tip.boundingBox(), await entry.boundingBox()];
      assert.ok(tipBox.x >= entryBox.x + entryBox.width, `${name}: ${JSON.stringify({ tipBox, entryBox })}`);
      if (i + 1 < entries.length) {
        const next = await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: entries[i + 1], exact: true }).boundingBox();
        assert.ok(tipBox.x >= next.x + next.width || tipBox.y + tipBox.height <= next.y, `${name} covers the next entry`);
      }
    }
    // The product keeps its whole name in the narrow column.
    assert.equal((await page.locator('[data-testid=product-name]').innerText()).replace(/\s/g, ''), 'tulvex');
    assert.ok(await page.locator('[data-testid=product-name] span:last-child').isVisible());
    await page.click('#nav-settings');
    assert.equal(await page.locator('[data-testid=view-settings]').count(), 1);
    await fs.mkdir(RESULTS, { recursive: true });
    await page.screenshot({ path: path.join(RESULTS, 'settings-720.png') });
    await page.close();
  });

  it('stacks the inspector list above its detail and shows the whole path, selectable', async () => {
    const t = tunnel();
    const longPath = '/api/v1/organisations/tulvex/projects/desktop/releases/0.1.0/assets?download=true&platform=linux';
    const summary = {
      seq: 1, replay_of: null, started_at: '2024-05-06T13:45:12.5+00:00', duration_us: 1000, method: 'GET',
      path: longPath, status: 200, request_headers: [['x-forwarded-for-some-long-header-name', '1.2.3.4']],
      response_headers: [], request_body_size: 0, response_body_size: 0, request_body_cut: false,
      response_body_cut: false, request_head_cut: false, response_head_cut: false,
    };
    const { page } = await open({
      defaults: {
        get_tunnels: { ok: [t] },
        get_tunnel_requests: { ok: [summary] },
        get_tunnel_request: { ok: { ...summary, request_body: '', response_body: '' } },
      },
    });
    await page.setViewportSize({ width: 720, height: 700 });
    await page.click('[data-testid=inspect-tunnel]');
    await page.click('[data-testid=exchange-row]');
    const path_ = page.locator('[data-testid=detail-path]');
    await eventually(async () => assert.equal(await path_.innerText(), longPath));
    const [list, detail] = await Promise.all(
      ['[data-testid=exchange-list]', '[data-testid=exchange-detail]'].map((s) => page.locator(s).boundingBox()),
    );
    assert.ok(detail.y >= list.y + list.height, JSON.stringify({ list, detail }));
    assert.ok(detail.width > 500, `detail ${detail.width} px wide`);
    assert.equal(await path_.evaluate((e) => e.scrollWidth <= e.clientWidth), true, 'the path is not cut');
    assert.notEqual(await path_.evaluate((e) => getComputedStyle(e).userSelect), 'none');
    // Selecting it by hand gives the whole path.
    await path_.selectText();
    assert.equal(await page.evaluate(() => window.getSelection().toString()), longPath);
    const header = page.locator('[data-testid=request-headers] th');
    assert.equal(await header.evaluate((e) => e.scrollWidth <= e.clientWidth), true, 'the header name is not cut');
    await page.screenshot({ path: path.join(RESULTS, 'inspector-720.png') });
    await page.close();
  });
});

describe('remember on this computer', () => {
  it('is off by default and saves the choice at once', async () => {
    const on = { auto_reconnect: false, remember: true, token_storage: true, problem: null };
    const { page, bridge } = await open({ answers: { save_settings: [{ ok: on }] } });
    await page.click('#nav-settings');
    const box = page.getByRole('checkbox', { name: 'Remember on this computer' });
    await eventually(async () => assert.equal(await box.isEnabled(), true));
    assert.equal(await box.isChecked(), false);
    await box.check();
    await eventually(async () => assert.deepEqual((await bridge.callsTo('save_settings')).map((c) => c.args), [{ remember: true }]));
    assert.equal(await box.isChecked(), true);
    await page.close();
  });

  it('says in one line when the token cannot be kept, and reports a damaged file', async () => {
    const { page } = await open({
      defaults: {
        get_settings: {
          ok: { auto_reconnect: false, remember: true, token_storage: false, problem: 'Settings file damaged; ignored' },
        },
      },
    });
    await page.click('#nav-settings');
    await eventually(async () => assert.equal(await page.getByRole('checkbox', { name: 'Remember on this computer' }).isChecked(), true));
    assert.equal(
      await text(page, '[data-testid=remember-hint]'),
      'No secret store answered on this desktop: the server URL is kept, the token is not.',
    );
    assert.equal(await text(page, '[data-testid=settings-problem]'), 'Settings file damaged; ignored');
    await page.close();
  });
});
