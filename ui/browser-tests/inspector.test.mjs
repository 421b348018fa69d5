// The request inspector with the scripted bridge: the live list, one exchange's headers and bodies in
// each kind of preview, keyboard use, Replay, and the end of polling.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { RESULTS, b64, detail, eventually, exchange, openInspector, settle, setUp, text, tunnel } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.close());

const T = tunnel();
const PNG_1x1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

const inspect = (script) => openInspector(env, script);

const rows = (page) => page.locator('[data-testid=exchange-row]');

describe('inspector list', () => {
  it('opens from the card, lists newest first, and polls with `after` every second', async () => {
    const { page, bridge } = await inspect({
      answers: {
        get_tunnel_requests: [
          { ok: [exchange(1), exchange(2, { method: 'POST', status: 404, request_body_size: 2048, duration_us: 800 })] },
          { ok: [] },
          { ok: [exchange(3, { status: 502, response_body_size: 1536 })] },
        ],
      },
    });
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'inspector-title');
    assert.equal(await page.getAttribute('#nav-tunnels', 'aria-current'), 'page');
    assert.equal(await text(page, '[data-testid=inspector-tunnel]'), 'localhost:3000→my-app.tulvex.dev');
    await eventually(async () => assert.equal(await rows(page).count(), 2));
    assert.deepEqual(await rows(page).locator('[data-testid=exchange-path]').allInnerTexts(), ['/item/2', '/item/1']);
    const second = rows(page).first();
    assert.equal(await text(page, '[data-testid=exchange-row] >> nth=0 >> [data-testid=exchange-method]'), 'POST');
    assert.equal(await second.locator('[data-testid=exchange-status]').getAttribute('data-status-class'), 'client');
    assert.equal(await second.locator('[data-testid=exchange-duration]').innerText(), '0.8 ms');
    assert.equal(await second.locator('[data-testid=exchange-sizes]').innerText(), '2 KB / 9 B');
    assert.equal(await rows(page).nth(1).locator('[data-testid=exchange-duration]').innerText(), '12 ms');
    // The next polls ask only for what is newer than the last one seen, about a second apart.
    await eventually(async () => assert.equal(await rows(page).count(), 3), 5000);
    const polls = await bridge.callsTo('get_tunnel_requests');
    assert.deepEqual(polls.slice(0, 3).map((c) => c.args), [
      { tunnelId: T.id, after: null },
      { tunnelId: T.id, after: 2 },
      { tunnelId: T.id, after: 2 },
    ]);
    const top = rows(page).first();
    assert.equal(await top.locator('[data-testid=exchange-status]').getAttribute('data-status-class'), 'server');
    assert.equal(await top.locator('[data-testid=exchange-sizes]').innerText(), '0 B / 1.5 KB');
    // Colours by class: 2xx accent, 4xx warning, 5xx error.
    const colours = await rows(page).locator('[data-testid=exchange-status]').evaluateAll((els) =>
      els.map((e) => getComputedStyle(e).color),
    );
    assert.equal(new Set(colours).size, 3);
    await page.screenshot({ path: path.join(RESULTS, 'inspector-list.png') });

    // Back: polling stops.
    await page.click('[data-testid=inspector-back]');
    await page.waitForSelector('[data-testid=view-tunnels]');
    const count = (await bridge.callsTo('get_tunnel_requests')).length;
    await page.waitForTimeout(2300);
    assert.equal((await bridge.callsTo('get_tunnel_requests')).length, count);
    await page.close();
  });

  it('another tunnel\'s inspector starts afresh', async () => {
    const other = tunnel({ id: '0b8c5a4e-1111-4222-8333-444455556666', subdomain: 'api', local_port: 5432 });
    const { page, bridge } = await inspect({
      defaults: { get_tunnels: { ok: [T, other] } },
      answers: { get_tunnel_requests: [{ ok: [exchange(1), exchange(2)] }] },
    });
    await eventually(async () => assert.equal(await rows(page).count(), 2));
    await rows(page).first().click();
    await page.click('[data-testid=inspector-back]');
    await page.click(`[data-testid=tunnel-card][data-tunnel-id='${other.id}'] [data-testid=inspect-tunnel]`);
    await page.waitForSelector('[data-testid=exchange-empty]');
    assert.equal(await text(page, '[data-testid=inspector-tunnel]'), 'localhost:5432→api.tulvex.dev');
    assert.equal(await page.locator('[data-testid=exchange-detail-empty]').count(), 1);
    const polls = await bridge.callsTo('get_tunnel_requests');
    assert.deepEqual(polls.at(-1).args, { tunnelId: other.id, after: null });
    await page.close();
  });

  it('a closed tunnel stops the polling and says why', async () => {
    const { page, bridge } = await inspect({
      answers: { get_tunnel_requests: [{ ok: [exchange(1)] }, { error: 'Tunnel not found' }] },
    });
    await eventually(async () => assert.match(await text(page, '[data-testid=inspector-gone]'), /closed/), 4000);
    const count = (await bridge.callsTo('get_tunnel_requests')).length;
    await page.waitForTimeout(2300);
    assert.equal((await bridge.callsTo('get_tunnel_requests')).length, count);
    await page.close();
  });

  it('a failed poll is shown and the polling goes on', async () => {
    const { page } = await inspect({
      answers: { get_tunnel_requests: [{ error: 'backend busy' }, { ok: [exchange(1)] }] },
    });
    await eventually(async () =>
      assert.equal(await text(page, '[data-testid=inspector-error]'), 'Failed to load requests: backend busy'),
    );
    await eventually(async () => assert.equal(await rows(page).count(), 1), 4000);
    assert.equal(await page.locator('[data-testid=inspector-error]').count(), 0);
    await page.close();
  });
});

describe('inspector detail', () => {
  it('shows headers, JSON pretty-printed and text as text; keyboard moves the selection', async () => {
    const json = exchange(1, {
      method: 'POST',
      request_headers: [['Content-Type', 'text/plain; charset=utf-8'], ['X-Trace', 't1']],
      request_body_size: 11,
      response_body_size: 15,
    });
    const plain = exchange(2, { response_headers: [['content-type', 'text/html']], response_body_size: 44 });
    const { page, bridge } = await inspect({
      answers: {
        get_tunnel_requests: [{ ok: [json, plain] }],
        get_tunnel_request: [
          { ok: detail(plain, '', b64('<img src=x onerror="window.__pwned=1"><b>hi</b>')) },
          { ok: detail(json, b64('hello world'), b64('{"a":[1,2],"b":"ü"}')) },
        ],
      },
    });
    assert.match(await text(page, '[data-testid=exchange-detail-empty]'), /Select a request/);
    await eventually(async () => assert.equal(await rows(page).count(), 2));
    await rows(page).first().focus();
    await page.keyboard.press('Home');
    await eventually(async () => assert.equal(await rows(page).first().getAttribute('aria-selected'), 'true'));
    // Text/html is shown as text: the markup is not made into elements.
    await eventually(async () => assert.equal(await page.locator('[data-testid=response-body]').getAttribute('data-kind'), 'text'));
    assert.equal(await text(page, '[data-testid=response-body]'), '<img src=x onerror="window.__pwned=1"><b>hi</b>');
    assert.equal(await page.locator('[data-testid=exchange-detail] img, [data-testid=exchange-detail] b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    await page.keyboard.press('ArrowDown');
    await eventually(async () => assert.equal(await text(page, '[data-testid=detail-path]'), '/item/1'));
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.seq), '1');
    assert.equal(await rows(page).nth(1).getAttribute('tabindex'), '0');
    assert.equal(await rows(page).first().getAttribute('tabindex'), '-1');
    assert.deepEqual((await bridge.callsTo('get_tunnel_request')).map((c) => c.args), [
      { tunnelId: T.id, seq: 2 },
      { tunnelId: T.id, seq: 1 },
    ]);
    assert.equal(await page.locator('[data-testid=response-body]').getAttribute('data-kind'), 'json');
    assert.equal(await text(page, '[data-testid=response-body]'), '{\n  "a": [\n    1,\n    2\n  ],\n  "b": "ü"\n}');
    assert.equal(await text(page, '[data-testid=request-body]'), 'hello world');
    const headerRows = await page.locator('[data-testid=request-headers] tr').allInnerTexts();
    assert.deepEqual(headerRows.map((r) => r.replace(/\s+/g, ' ').trim()), [
      'Content-Type text/plain; charset=utf-8',
      'X-Trace t1',
    ]);
    assert.match(await text(page, '[data-testid=detail-timing]'), /^#1 · .+ · 12 ms$/);
    // Going back up uses the details already fetched.
    await page.keyboard.press('ArrowUp');
    await eventually(async () => assert.equal(await text(page, '[data-testid=detail-path]'), '/item/2'));
    assert.equal((await bridge.callsTo('get_tunnel_request')).length, 2);
    await page.screenshot({ path: path.join(RESULTS, 'inspector-detail.png') });
    await page.close();
  });

  it('shows raster images as images, never SVG, and anything else as hex with its size', async () => {
    const png = exchange(1, { response_headers: [['Content-Type', 'image/png']], response_body_size: 70 });
    const svg = exchange(2, { response_headers: [['content-type', 'image/svg+xml']], response_body_size: 60 });
    const bin = exchange(3, {
      response_headers: [['content-type', 'application/octet-stream']],
      response_body_size: 100_000,
      response_body_cut: true,
    });
    const fakePng = exchange(4, { response_headers: [['content-type', 'image/png']], response_body_size: 4 });
    const svgText = '<svg xmlns="http://www.w3.org/2000/svg"><script>window.__pwned=1</script></svg>';
    const binary = Buffer.alloc(65536, 0);
    for (let i = 0; i < binary.length; i++) binary[i] = i % 256;
    const { page } = await inspect({
      answers: {
        get_tunnel_requests: [{ ok: [png, svg, bin, fakePng] }],
        get_tunnel_request: [
          { ok: detail(png, '', PNG_1x1) },
          { ok: detail(svg, '', b64(svgText)) },
          { ok: detail(bin, '', binary.toString('base64')) },
          { ok: detail(fakePng, '', b64('abcd')) },
        ],
      },
    });
    await eventually(async () => assert.equal(await rows(page).count(), 4));
    const open = async (seq) => page.click(`[data-testid=exchange-row][data-seq="${seq}"]`);
    const body = page.locator('[data-testid=response-body]');

    await open(1);
    await eventually(async () => assert.equal(await body.getAttribute('data-kind'), 'image'));
    assert.match(await body.getAttribute('src'), /^data:image\/png;base64,iVBOR/);
    await eventually(async () => assert.equal(await body.evaluate((img) => img.naturalWidth), 1));

    await open(2);
    await eventually(async () => assert.equal(await body.getAttribute('data-kind'), 'text'));
    // Long lines wrap at the box's width: the text is all there, cut into lines.
    assert.equal((await text(page, '[data-testid=response-body]')).replace(/\n/g, ''), svgText);
    assert.equal(await page.locator('[data-testid=exchange-detail] svg:not([aria-hidden])').count(), 0);

    await open(3);
    await eventually(async () => assert.equal(await body.getAttribute('data-kind'), 'hex'));
    // The whole 64 KB preview in 4096 lines, of which only those near the visible part are in the page.
    assert.equal(await body.getAttribute('data-lines'), '4096');
    const lines = (await body.innerText()).split('\n');
    assert.ok(lines.length < 200, `${lines.length} lines laid out`);
    assert.equal(lines[0], '00000000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ................');
    assert.equal(lines[4], '00000040  40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f  @ABCDEFGHIJKLMNO');
    // Scrolled to the end, the last line is there and the first has gone.
    await body.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await eventually(async () => {
      const shown = (await body.innerText()).split('\n');
      assert.equal(shown.at(-1), '0000fff0  f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff  ................');
      assert.ok(!shown.includes(lines[0]));
    });
    assert.equal(await text(page, '[data-testid=response-body-size]'), '97.7 KB (first 64 KB captured)');
    assert.equal(
      await text(page, '[data-testid=response-body-hex-note]'),
      'Binary data, 97.7 KB; the first 64 KB shown in hexadecimal.',
    );

    await open(4); // declared PNG whose bytes are not one
    await eventually(async () => assert.equal(await body.getAttribute('data-kind'), 'hex'));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.close();
  });
});

describe('tcp connections', () => {
  it('lists each with how it ended and its bytes; the detail has no body view and no Replay', async () => {
    const tcp = (seq, end, inBytes, outBytes) =>
      exchange(seq, {
        method: 'TCP',
        path: `from 203.0.113.5:${40000 + seq}`,
        status: 0,
        request_headers: [],
        response_headers: [['tulvex-tcp-end', end]],
        request_body_size: inBytes,
        response_body_size: outBytes,
      });
    const closed = tcp(1, 'closed', 2048, 1048576);
    const refused = tcp(2, 'refused: Connection refused', 0, 0);
    const { page } = await inspect({
      answers: {
        get_tunnel_requests: [{ ok: [closed, refused] }],
        get_tunnel_request: [{ ok: detail(closed) }],
      },
    });
    await eventually(async () => assert.equal(await rows(page).count(), 2));
    assert.deepEqual(await page.locator('[data-testid=exchange-tcp-end]').allInnerTexts(), [
      'refused: Connection refused',
      'closed',
    ]);
    assert.equal(await page.locator('[data-testid=exchange-list] [data-testid=exchange-status]').count(), 0);
    const at = await page.evaluate(() => new Date('2024-05-06T13:45:12.5+00:00').toLocaleTimeString());
    assert.equal(await rows(page).nth(1).getAttribute('aria-label'), `TCP from 203.0.113.5:40001, closed, at ${at}, 12 ms`);
    await rows(page).nth(1).click();
    await eventually(async () => assert.equal(await text(page, '[data-testid=tcp-bytes]'), '2 KB in · 1 MB out · closed'));
    assert.equal(await text(page, '[data-testid=detail-path]'), 'from 203.0.113.5:40001');
    for (const absent of ['replay-button', 'request-part', 'response-part', 'request-body', 'response-body']) {
      assert.equal(await page.locator(`[data-testid=${absent}]`).count(), 0, absent);
    }
    await page.close();
  });
});

describe('replay', () => {
  it('sends replay_request, is busy meanwhile, and lists and selects the new exchange', async () => {
    const first = exchange(1, { method: 'POST', request_body_size: 5 });
    const again = exchange(2, { method: 'POST', request_body_size: 5, replay_of: 1, status: 201, duration_us: 3000 });
    const { page, bridge } = await inspect({
      answers: {
        get_tunnel_requests: [{ ok: [first] }],
        get_tunnel_request: [{ ok: detail(first, b64('hello'), b64('{}')) }],
        replay_request: [{ defer: true }, { error: 'Request not found' }],
      },
    });
    await eventually(async () => assert.equal(await rows(page).count(), 1));
    await rows(page).first().click();
    const button = page.locator('[data-testid=replay-button]');
    await eventually(async () => assert.equal(await button.isEnabled(), true));
    await button.click();
    await eventually(async () => assert.equal(await button.innerText(), 'Replaying…'));
    assert.equal(await button.isDisabled(), true);
    assert.deepEqual((await bridge.callsTo('replay_request')).map((c) => c.args), [{ tunnelId: T.id, seq: 1 }]);
    await bridge.release('replay_request', { ok: detail(again, b64('hello'), b64('{"ok":true}')) });
    await eventually(async () => assert.equal(await rows(page).count(), 2));
    assert.equal(await rows(page).first().getAttribute('aria-selected'), 'true');
    assert.equal(await text(page, '[data-testid=exchange-replay-mark]'), 'replay of #1');
    assert.match(await text(page, '[data-testid=detail-timing]'), /replay of #1$/);
    assert.equal(await text(page, '[data-testid=replay-status]'), 'Replayed request 1: status 201 in 3 ms');
    assert.equal((await bridge.callsTo('get_tunnel_request')).length, 1); // the answer is the detail

    // A later poll that brings the same exchange does not list it twice.
    await bridge.answer('get_tunnel_requests', { ok: [again] });
    await page.waitForTimeout(1500);
    assert.equal(await rows(page).count(), 2);

    // A refusal shows in the error box.
    await page.click('[data-testid=replay-button]');
    await eventually(async () => assert.equal(await text(page, '[data-testid=error-message]'), 'Request not found'));
    assert.equal(await page.locator('[data-testid=replay-button]').innerText(), 'Replay');
    await page.close();
  });

  it('is busy for the request replayed only, and leaves a selection the user moved alone', async () => {
    const [one, two] = [exchange(1), exchange(2)];
    const { page, bridge } = await inspect({
      answers: {
        get_tunnel_requests: [{ ok: [one, two] }],
        get_tunnel_request: [{ ok: detail(two, '', b64('{}')) }, { ok: detail(one, '', b64('{}')) }],
        replay_request: [{ defer: true }],
      },
    });
    await eventually(async () => assert.equal(await rows(page).count(), 2));
    await page.click('[data-seq="2"]');
    const button = page.locator('[data-testid=replay-button]');
    await eventually(async () => assert.equal(await button.isEnabled(), true));
    await button.click();
    await eventually(async () => assert.equal(await button.innerText(), 'Replaying…'));
    // While #2 is replayed, #1 can be read and replayed.
    await page.click('[data-seq="1"]');
    await eventually(async () => assert.equal(await text(page, '[data-testid=detail-path]'), '/item/1'));
    assert.equal(await button.innerText(), 'Replay');
    assert.equal(await button.isEnabled(), true);
    await bridge.release('replay_request', { ok: detail(exchange(3, { replay_of: 2 }), '', b64('{}')) });
    await eventually(async () => assert.equal(await rows(page).count(), 3));
    await settle(page);
    assert.equal(await text(page, '[data-testid=detail-path]'), '/item/1');
    assert.equal(await page.getAttribute('[data-seq="1"]', 'aria-selected'), 'true');
    // Back on #2, nothing is busy any more.
    await page.click('[data-seq="2"]');
    await eventually(async () => assert.equal(await text(page, '[data-testid=detail-path]'), '/item/2'));
    assert.equal(await button.innerText(), 'Replay');
    await page.close();
  });

  it('is offered only for a request captured whole', async () => {
    const cut = exchange(1, { method: 'PUT', request_body_size: 100_000, request_body_cut: true });
    const { page, bridge } = await inspect({
      answers: {
        get_tunnel_requests: [{ ok: [cut] }],
        get_tunnel_request: [{ ok: detail(cut, Buffer.alloc(65536, 97).toString('base64'), '') }],
      },
    });
    await eventually(async () => assert.equal(await rows(page).count(), 1));
    await rows(page).first().click();
    const button = page.locator('[data-testid=replay-button]');
    await eventually(async () => assert.equal(await button.isDisabled(), true));
    assert.equal(
      await text(page, '#replay-refused'),
      'Replay is not possible: only the first 64 KB of the 97.7 KB request body were captured.',
    );
    assert.equal(await button.getAttribute('aria-describedby'), 'replay-refused');
    await settle(page);
    assert.equal((await bridge.callsTo('replay_request')).length, 0);
    await page.close();
  });
});
