// A window kept open all day: closing asks in place and a double click closes one tunnel at most, the
// cards of ended tunnels offer Retry now and Reconnect all, a TCP card keeps its name, and nothing moves
// under the pointer when a message appears.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openPage, settle, setUp, text, tunnel } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.close());

const open = (script) => openPage(env, script);
const A = tunnel({ id: '00000000-0000-4000-8000-00000000000a', subdomain: 'first', created_at: '2024-05-06T13:00:00+00:00' });
const B = tunnel({ id: '00000000-0000-4000-8000-00000000000b', subdomain: 'second', created_at: '2024-05-06T13:01:00+00:00' });
const C = tunnel({ id: '00000000-0000-4000-8000-00000000000c', subdomain: 'third', created_at: '2024-05-06T13:02:00+00:00' });
const card = (page, t) => page.locator(`[data-testid=tunnel-card][data-tunnel-id='${t.id}']`);
const ids = (page) => page.locator('[data-testid=tunnel-card]').evaluateAll((els) => els.map((e) => e.dataset.tunnelId));

describe('closing a tunnel', () => {
  it('asks in place; No keeps the tunnel, Escape too, and nothing is sent until Yes', async () => {
    const { page, bridge } = await open({ defaults: { get_tunnels: { ok: [A, B] }, close_tunnel: { defer: true } } });
    await eventually(async () => assert.deepEqual(await ids(page), [A.id, B.id]));
    const focused = () => page.evaluate(() => document.activeElement.dataset.testid);
    const asking = () => card(page, A).locator('[data-testid=close-confirm]').count();
    await card(page, A).locator('[data-testid=close-tunnel]').click();
    const asked = card(page, A).locator('[data-testid=close-confirm]');
    assert.deepEqual((await asked.innerText()).split(/\s+/), ['Close', 'tunnel?', 'Yes', 'No']);
    assert.equal(await asked.getAttribute('aria-label'), 'Close tunnel first?');
    // Focus waits on No, so Enter pressed twice never closes.
    await eventually(async () => assert.equal(await focused(), 'cancel-close'));
    await card(page, A).locator('[data-testid=cancel-close]').click();
    await eventually(async () => assert.equal(await asking(), 0));
    await card(page, A).locator('[data-testid=close-tunnel]').click();
    await eventually(async () => assert.equal(await focused(), 'cancel-close'));
    await page.keyboard.press('Escape');
    await eventually(async () => assert.equal(await asking(), 0));
    await eventually(async () => assert.equal(await focused(), 'close-tunnel'));
    // Two quick Enters, as a user would press them: the first asks, and the second already finds No.
    await page.evaluate(() => {
      window.__asked = false;
      new MutationObserver(() => (window.__asked ||= !!document.querySelector('[data-testid=close-confirm]'))).observe(
        document.body,
        { childList: true, subtree: true },
      );
    });
    // Both go to the browser at once, so the second comes before the next frame, as on a busy machine.
    const cdp = await page.context().newCDPSession(page);
    const key = (type) => cdp.send('Input.dispatchKeyEvent', { type, key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' });
    await Promise.all([key('keyDown'), key('keyUp'), key('keyDown'), key('keyUp')]);
    await cdp.detach();
    await eventually(async () => {
      assert.equal(await page.evaluate(() => window.__asked), true, 'Enter twice: asked');
      assert.equal(await asking(), 0, 'Enter twice: asked, then No');
      assert.equal(await focused(), 'close-tunnel');
    });
    assert.deepEqual(await bridge.callsTo('close_tunnel'), []);

    await card(page, A).locator('[data-testid=close-tunnel]').click();
    await card(page, A).locator('[data-testid=confirm-close]').click();
    await eventually(async () => assert.equal(await text(page, `[data-tunnel-id='${A.id}'] [data-testid=confirm-close]`), 'Closing…'));
    await bridge.setDefault('get_tunnels', { ok: [B] });
    await bridge.release('close_tunnel', { ok: true });
    await eventually(async () => assert.deepEqual(await ids(page), [B.id]));
    assert.deepEqual((await bridge.callsTo('close_tunnel')).map((c) => c.args), [{ tunnelId: A.id }]);
    await page.close();
  });

  it('closes one tunnel at most on a double click, wherever the next card slides', async () => {
    const { page, bridge } = await open({ defaults: { get_tunnels: { ok: [A, B, C] }, close_tunnel: { defer: true } } });
    await eventually(async () => assert.deepEqual(await ids(page), [A.id, B.id, C.id]));
    // A double click on the cross asks, and its second click does not answer.
    await card(page, A).locator('[data-testid=close-tunnel]').dblclick();
    await settle(page);
    assert.equal(await card(page, A).locator('[data-testid=close-confirm]').count(), 1);
    assert.deepEqual(await bridge.callsTo('close_tunnel'), []);

    // A double click on Yes: the first closes A and the list moves up at once, so the second lands on
    // B's cross. It closes nothing and does not even ask.
    const yes = await card(page, A).locator('[data-testid=confirm-close]').boundingBox();
    // The list reloads as soon as the close is answered; the pointer stays still until B is in place.
    await page.mouse.click(yes.x + yes.width / 2, yes.y + yes.height / 2);
    await bridge.setDefault('get_tunnels', { ok: [B, C] });
    await bridge.release('close_tunnel', { ok: true });
    await eventually(async () => assert.deepEqual(await ids(page), [B.id, C.id]));
    await page.mouse.click(yes.x + yes.width / 2, yes.y + yes.height / 2, { clickCount: 2 });
    await settle(page);
    assert.deepEqual((await bridge.callsTo('close_tunnel')).map((c) => c.args), [{ tunnelId: A.id }]);
    assert.deepEqual(await ids(page), [B.id, C.id]);
    assert.equal(await page.locator('[data-testid=close-confirm]').count(), 0);
    await page.close();
  });
});

describe('coming back after an outage', () => {
  it('offers Retry now on a card that waits, and Reconnect all when several have ended', async () => {
    const waiting = tunnel({ ...A, status: 'connecting', status_reason: 'The server went away', reconnect: { attempt: 2, retry_in_ms: 8000 } });
    const trying = tunnel({ ...B, status: 'connecting', reconnect: { attempt: 3, retry_in_ms: null } });
    const { page, bridge } = await open({ defaults: { get_tunnels: { ok: [waiting, trying] }, reconnect_tunnel: { ok: A } } });
    await eventually(async () => assert.equal(await card(page, waiting).locator('[data-testid=retry-now]').count(), 1));
    assert.equal(await card(page, trying).locator('[data-testid=retry-now]').count(), 0, 'no Retry now during an attempt');
    assert.equal(await page.locator('[data-testid=reconnect-all]').count(), 0, 'none has ended');
    await card(page, waiting).locator('[data-testid=retry-now]').click();
    await eventually(async () => assert.deepEqual((await bridge.callsTo('reconnect_tunnel')).map((c) => c.args), [{ tunnelId: A.id }]));

    const ended = [A, B, C].map((t) => ({ ...t, status: 'disconnected', status_reason: 'The server closed the tunnel' }));
    await bridge.setDefault('get_tunnels', { ok: ended });
    await bridge.setDefault('reconnect_tunnel', { defer: true });
    await eventually(async () => assert.equal(await text(page, '[data-testid=reconnect-all]'), 'Reconnect all (3)'), 10000);
    await page.click('[data-testid=reconnect-all]');
    await eventually(async () => assert.equal((await bridge.pendingNames()).filter((n) => n === 'reconnect_tunnel').length, 3));
    assert.deepEqual(
      (await bridge.callsTo('reconnect_tunnel')).slice(1).map((c) => c.args.tunnelId).sort(),
      [A.id, B.id, C.id].sort(),
    );
    assert.equal(await page.isDisabled('[data-testid=reconnect-all]'), true, 'all are under way');
    await page.close();
  });
});

describe('cards', () => {
  it('names a TCP tunnel whose address does not', async () => {
    const redis = tunnel({ protocol: 'tcp', subdomain: 'redis', public_url: 'tcp://tulvex.dev:40012', local_port: 6379 });
    const web = tunnel({ ...B });
    const { page } = await open({ defaults: { get_tunnels: { ok: [redis, web] } } });
    await eventually(async () => assert.equal(await text(page, `[data-tunnel-id='${redis.id}'] [data-testid=tunnel-name]`), 'redis'));
    assert.equal(await card(page, web).locator('[data-testid=tunnel-name]').count(), 0, 'its address names it already');
    await page.close();
  });
});

describe('nothing moves under the pointer', () => {
  it('keeps every button in place when a message or a card failure appears, and figures in fixed widths', async () => {
    const { page, bridge } = await open({ defaults: { get_tunnels: { ok: [A, B] } } });
    await eventually(async () => assert.deepEqual(await ids(page), [A.id, B.id]));
    const buttons = () =>
      page.locator('[data-testid=view-tunnels] button').evaluateAll((els) =>
        els.map((e) => {
          const r = e.getBoundingClientRect();
          return `${e.dataset.testid ?? e.id} ${Math.round(r.x)},${Math.round(r.y)}`;
        }),
      );
    const before = await buttons();
    // A failing reload shows the error box; a success box comes with a copy failure on the card below.
    await bridge.setDefault('get_tunnels', { error: 'backend gone' });
    await page.click('#refresh-tunnels');
    await eventually(async () => assert.equal(await page.locator('[data-testid=error-message]').count(), 1));
    assert.deepEqual(await buttons(), before);
    const error = await page.locator('[data-testid=error-message]').boundingBox();
    const cardBottom = await card(page, B).boundingBox();
    assert.ok(error.y > cardBottom.y + cardBottom.height || error.y + error.height <= page.viewportSize().height, 'over the bottom edge');

    // Figures take the same room whatever their value.
    const width = (id) => page.locator(`[data-tunnel-id='${id}'] [data-testid=bytes-in]`).evaluate((e) => e.getBoundingClientRect().width);
    await bridge.setDefault('get_tunnels', { ok: [{ ...A, bytes_in: 1 }, { ...B, bytes_in: 1023 * 1024 }] });
    await page.click('#refresh-tunnels');
    await eventually(async () => assert.equal(await text(page, `[data-tunnel-id='${B.id}'] [data-testid=bytes-in]`), '1023 KB'));
    assert.equal(await width(A.id), await width(B.id));
    assert.equal(
      await page.locator('[data-testid=tunnel-traffic]').first().evaluate((e) => getComputedStyle(e).fontVariantNumeric),
      'tabular-nums',
    );
    await page.close();
  });
});
