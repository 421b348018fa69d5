// What the window says about what stands behind a tunnel: a local port where nothing listens and the 502s
// visitors got, the launcher's word on the first screen, a create that can be cancelled, HTTPS as the
// server serves it, an address whose port stays in sight, and choices that say they were saved.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openPage, settle, setUp, text, tunnel } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.close());

const open = (script) => openPage(env, script);
const card = (page) => page.locator('[data-testid=tunnel-card]');

/** Where each of the card's buttons is, to compare before and after something appears. */
const buttonBoxes = (page) =>
  card(page)
    .locator('button')
    .evaluateAll((els) =>
      els.map((e) => {
        const r = e.getBoundingClientRect();
        return [e.dataset.testid, Math.round(r.x), Math.round(r.y), Math.round(r.width)];
      }),
    );

describe('the local service', () => {
  it('says when nothing listens on the local port and counts the 502s, moving no button', async () => {
    const unknown = tunnel({ local_port: 3999, local_listening: null, bad_gateway: 0 });
    const { page, bridge } = await open({ defaults: { get_tunnels: { ok: [unknown] } } });
    await eventually(async () => assert.equal(await card(page).count(), 1));
    await settle(page);
    const before = await buttonBoxes(page);
    assert.equal(await page.locator('[data-testid=local-warning]').count(), 0);
    assert.equal(await page.locator('[data-testid=bad-gateway]').count(), 0);

    await bridge.setDefault('get_tunnels', { ok: [{ ...unknown, local_listening: false, bad_gateway: 4 }] });
    await page.click('[data-testid=refresh-tunnels]');
    await eventually(async () =>
      assert.equal(await text(page, '[data-testid=local-warning]'), 'Nothing is listening on localhost:3999'),
    );
    assert.equal(await text(page, '[data-testid=bad-gateway]'), '4 × 502');
    assert.match(await page.locator('[data-testid=bad-gateway]').getAttribute('title'), /502 Bad Gateway/);
    assert.deepEqual(await buttonBoxes(page), before);

    // Something listens again: the warning goes; the count stays, it is what visitors got.
    await bridge.setDefault('get_tunnels', { ok: [{ ...unknown, local_listening: true, bad_gateway: 4 }] });
    await page.click('[data-testid=refresh-tunnels]');
    await eventually(async () => assert.equal(await page.locator('[data-testid=local-warning]').count(), 0));
    assert.equal(await text(page, '[data-testid=bad-gateway]'), '4 × 502');
    await page.close();
  });

  it('warns only while the tunnel is active', async () => {
    for (const status of ['connecting', 'disconnected']) {
      const t = tunnel({ status, local_listening: false });
      const { page } = await open({ defaults: { get_tunnels: { ok: [t] } } });
      await eventually(async () => assert.equal(await card(page).count(), 1));
      await settle(page);
      assert.equal(await page.locator('[data-testid=local-warning]').count(), 0, status);
      await page.close();
    }
  });
});

describe('the live reload', () => {
  it('backs off when the same list comes with its keys in another order each time, as the window hands it', async () => {
    const t = tunnel({ local_listening: true, bad_gateway: 0, reconnect: null });
    const reversed = Object.fromEntries(Object.entries(t).reverse());
    const { page, bridge } = await open({ answers: { get_tunnels: Array.from({ length: 6 }, (_, i) => ({ ok: [i % 2 ? reversed : t] })) } });
    const times = () => bridge.timesOf('get_tunnels');
    await eventually(async () => assert.ok((await times()).length >= 4), 15000);
    const at = (await times()).slice(0, 4);
    const waits = at.slice(1).map((x, i) => x - at[i]);
    // 1 s, 2 s, 4 s: read as unchanged (timers never fire early, so these bounds hold on a busy machine).
    assert.ok(waits[1] >= 1950 && waits[2] >= 3950, `waits ${waits}`);
    await page.close();
  });
});

describe('the launcher', () => {
  it('has its word on the first screen until dismissed', async () => {
    const notice = 'The local tulvex-server did not start: bind 127.0.0.1:8080: Address already in use.\nFree the port.';
    const { page } = await open({ defaults: { get_start_notice: { ok: notice } } });
    await eventually(async () => assert.equal(await text(page, '[data-testid=start-notice]'), notice));
    assert.equal(await page.locator('[data-testid=empty-state]').count(), 1);
    await page.click('[data-testid=dismiss-start-notice]');
    assert.equal(await page.locator('[data-testid=start-notice]').count(), 0);
  });

  it('says nothing when there is nothing to say, or when the backend cannot tell', async () => {
    for (const answer of [{ ok: null }, { error: 'Command get_start_notice not found' }]) {
      const { page } = await open({ defaults: { get_start_notice: answer } });
      await eventually(async () => assert.equal(await page.locator('[data-testid=empty-state]').count(), 1));
      await settle(page);
      assert.equal(await page.locator('[data-testid=start-notice]').count(), 0);
      await page.close();
    }
  });
});

describe('a create under way', () => {
  it('can be cancelled: the form is free at once and the backend is told which create', async () => {
    const { page, bridge } = await open({ defaults: { create_tunnel: { defer: true } } });
    await page.click('#nav-create');
    const submit = page.locator('[data-testid=create-submit]');
    // Measured where the click leaves it: a click first scrolls its target into view.
    await submit.scrollIntoViewIfNeeded();
    const submitBox = await submit.boundingBox();
    await submit.click();
    await eventually(async () => assert.equal(await submit.innerText(), 'Creating…'));
    // Cancel comes under the button: the button itself does not move.
    assert.deepEqual(await submit.boundingBox(), submitBox);
    const cancel = page.locator('[data-testid=create-cancel]');
    assert.ok((await cancel.boundingBox()).y >= submitBox.y + submitBox.height);
    await cancel.click();
    await eventually(async () => assert.equal(await submit.innerText(), 'Create Tunnel'));
    assert.equal(await submit.isEnabled(), true);
    assert.equal(await cancel.count(), 0);
    assert.match(await text(page, '[data-testid=create-error]'), /cancelled/i);
    const [created] = await bridge.callsTo('create_tunnel');
    await eventually(async () =>
      assert.deepEqual(await bridge.callsTo('cancel_create'), [
        { name: 'cancel_create', args: { createId: created.args.createId } },
      ]),
    );
    assert.ok(created.args.createId);
    // The cancelled create's late answer changes nothing on screen.
    await bridge.release('create_tunnel', { error: 'Cancelled' });
    await settle(page);
    assert.match(await text(page, '[data-testid=create-error]'), /cancelled/i);
    assert.equal(await page.locator('[data-testid=view-create]').count(), 1);

    // The next create is its own: another name, and its answer counts.
    await bridge.setDefault('create_tunnel', { ok: tunnel({ subdomain: 'next' }) });
    await submit.click();
    await eventually(async () => assert.equal(await page.locator('[data-testid=view-tunnels]').count(), 1));
    const calls = await bridge.callsTo('create_tunnel');
    assert.equal(calls.length, 2);
    assert.notEqual(calls[1].args.createId, created.args.createId);
    await page.close();
  });
});

describe('HTTPS', () => {
  it('is explained in the form, and a card says when the server serves plain http', async () => {
    const told = tunnel({ id: 'a', protocol: 'https', subdomain: 'secure', public_url: 'https://secure.example.com' });
    const plain = tunnel({
      id: 'b',
      protocol: 'https',
      subdomain: 'plain',
      public_url: 'http://plain.example.com:8081',
      created_at: '2024-05-06T13:46:12+00:00',
    });
    const { page } = await open({ defaults: { get_tunnels: { ok: [told, plain] } } });
    await eventually(async () => assert.equal(await card(page).count(), 2));
    const of = (id) => page.locator(`[data-tunnel-id='${id}']`);
    assert.equal(await text(page, "[data-tunnel-id='a'] [data-testid=public-url]"), 'https://secure.example.com');
    assert.equal(await of('a').locator('[data-testid=https-plain]').count(), 0);
    assert.equal(await text(page, "[data-tunnel-id='b'] [data-testid=public-url]"), 'http://plain.example.com:8081');
    assert.equal(await of('b').locator('[data-testid=https-plain]').count(), 1);

    await page.click('#nav-create');
    assert.equal(await page.locator('[data-testid=https-explained]').count(), 0);
    await page.click('[data-testid=protocol-https]');
    assert.match(await text(page, '[data-testid=https-explained]'), /HTTPS address.*plain HTTP address.*receives plain HTTP/s);
    await page.close();
  });
});

describe('a narrow window', () => {
  it('shortens the host of an address, never its port', async () => {
    const long = tunnel({
      subdomain: 'a-long-subdomain-name-for-a-narrow-window',
      public_url: 'http://a-long-subdomain-name-for-a-narrow-window.localhost:8081',
    });
    const { page } = await open({ defaults: { get_tunnels: { ok: [long] } } });
    await page.setViewportSize({ width: 500, height: 700 });
    const url = page.locator('[data-testid=public-url]');
    await eventually(async () => assert.equal(await url.count(), 1));
    const seen = await url.evaluate((e) => {
      const box = e.getBoundingClientRect();
      const host = e.firstElementChild;
      const range = document.createRange();
      range.selectNodeContents(e.lastChild);
      const port = range.getBoundingClientRect();
      return { cut: host.scrollWidth > host.clientWidth, port: e.lastChild.textContent, inside: port.right <= box.right + 0.5 && port.width > 0 };
    });
    assert.deepEqual(seen, { cut: true, port: ':8081', inside: true });
    assert.equal(await url.innerText(), long.public_url);
    await page.close();
  });
});

describe('the settings boxes', () => {
  it('say that they were saved as they change', async () => {
    const { page, bridge } = await open({
      defaults: { save_settings: { ok: { auto_reconnect: true, remember: false, token_storage: true, problem: null } } },
    });
    await page.click('#nav-settings');
    assert.match(await text(page, '[data-testid=choices-hint]'), /saved as soon as/);
    assert.equal(await text(page, '[data-testid=auto-reconnect-saved]'), '');
    await page.click('[data-testid=auto-reconnect]');
    await eventually(async () => assert.equal(await text(page, '[data-testid=auto-reconnect-saved]'), 'Saved'));
    assert.deepEqual((await bridge.callsTo('save_settings')).map((c) => c.args), [{ autoReconnect: true }]);
    assert.equal(await text(page, '[data-testid=remember-saved]'), '');
    await page.close();
  });
});
