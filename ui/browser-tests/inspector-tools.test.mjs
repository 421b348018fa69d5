// The inspector's tools with the scripted bridge: filters and search, the time column, Clear, form and
// multipart bodies, a large body, Copy as curl run by a real shell and curl against a real HTTP server,
// Export HAR read back and checked against HAR 1.2's structure, and Edit and replay.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import { b64, detail, eventually, exchangeWith, openInspector, settle, setUp, text, tunnel } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.close());

const T = tunnel();
// The answers' bodies here are two bytes unless a test says otherwise.
const exchange = exchangeWith({ response_body_size: 2 });
const inspect = (script) => openInspector(env, script);

const rows = (page) => page.locator('[data-testid=exchange-row]');
const shownSeqs = async (page) => (await rows(page).evaluateAll((els) => els.map((e) => Number(e.dataset.seq))));

describe('filter and search', () => {
  it('narrows the list by method, status class, kind and text in the path or headers', async () => {
    const list = [
      exchange(1, { method: 'GET', path: '/api/users', status: 200 }),
      exchange(2, { method: 'POST', path: '/api/login', status: 401, request_headers: [['X-Trace', 'Needle-7']] }),
      exchange(3, { method: 'GET', path: '/socket', status: 101, request_headers: [['Upgrade', 'websocket']] }),
      exchange(4, { method: 'TCP', path: 'from 203.0.113.5:40004', status: 0, response_headers: [['tulvex-tcp-end', 'closed']] }),
      exchange(5, { method: 'PUT', path: '/files/a', status: 503, response_headers: [['Retry-After', 'needle']] }),
      exchange(6, { method: 'GET', path: '/old', status: 301 }),
    ];
    const { page } = await inspect({ answers: { get_tunnel_requests: [{ ok: list }] } });
    await eventually(async () => assert.equal(await rows(page).count(), 6));
    const cases = [
      [{ method: 'GET' }, [6, 3, 1]],
      [{ status: 'client' }, [2]],
      [{ status: 'server' }, [5]],
      [{ status: 'success' }, [1]],
      [{ kind: 'websocket' }, [3]],
      [{ kind: 'tcp' }, [4]],
      [{ kind: 'http' }, [6, 5, 2, 1]],
      [{ text: 'NEEDLE' }, [5, 2]], // a request header's value, a response header's value, any letter case
      [{ text: 'api/' }, [2, 1]],
      [{ text: 'retry-after' }, [5]], // a header's name
      [{ method: 'GET', text: 'old' }, [6]],
    ];
    for (const [filter, expected] of cases) {
      await page.fill('[data-testid=filter-text]', filter.text ?? '');
      await page.selectOption('[data-testid=filter-method]', filter.method ?? 'all');
      await page.selectOption('[data-testid=filter-status]', filter.status ?? 'all');
      await page.selectOption('[data-testid=filter-kind]', filter.kind ?? 'all');
      await eventually(async () => assert.deepEqual(await shownSeqs(page), expected, JSON.stringify(filter)));
    }
    assert.match(await text(page, '[data-testid=exchange-count]'), /\(1 of 6, newest first\)/);
    // Nothing matches: said so, and one click shows everything again.
    await page.fill('[data-testid=filter-text]', 'no such thing');
    await page.waitForSelector('[data-testid=exchange-none-match]');
    await page.click('[data-testid=filter-reset]');
    await eventually(async () => assert.equal(await rows(page).count(), 6));
    assert.equal(await page.inputValue('[data-testid=filter-text]'), '');
    // Keys move within what is shown.
    await page.selectOption('[data-testid=filter-method]', 'GET');
    await rows(page).first().click();
    await page.keyboard.press('ArrowDown');
    await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement?.dataset.seq), '3'));
    await page.close();
  });

  it('shows each exchange\'s start in local time beside its duration', async () => {
    const at = '2024-05-06T21:07:03.25+00:00';
    const { page } = await inspect({ answers: { get_tunnel_requests: [{ ok: [exchange(1, { started_at: at, duration_us: 2_345_678 })] }] } });
    await eventually(async () => assert.equal(await rows(page).count(), 1));
    const local = await page.evaluate((t) => new Date(t).toLocaleTimeString(), at);
    assert.equal(await text(page, '[data-testid=exchange-time]'), local);
    assert.equal(await page.getAttribute('[data-testid=exchange-time]', 'datetime'), at);
    assert.equal(await text(page, '[data-testid=exchange-duration]'), '2.35 s');
    await page.close();
  });
});

describe('clear', () => {
  it('empties the history through the backend and goes on listing what comes after', async () => {
    const { page, bridge } = await inspect({
      answers: {
        get_tunnel_requests: [{ ok: [exchange(1), exchange(2)] }],
        get_tunnel_request: [{ ok: detail(exchange(2), '', b64('{}')) }],
        clear_tunnel_requests: [{ error: 'Tunnel not found' }, { ok: null }],
      },
    });
    await eventually(async () => assert.equal(await rows(page).count(), 2));
    await rows(page).first().click();
    await page.waitForSelector('[data-testid=exchange-detail]');
    // A refusal shows in the error box and keeps the list.
    await page.click('[data-testid=clear-requests]');
    await eventually(async () => assert.equal(await text(page, '[data-testid=error-message]'), 'Tunnel not found'));
    assert.equal(await rows(page).count(), 2);
    await page.click('[data-testid=clear-requests]');
    await page.waitForSelector('[data-testid=exchange-empty]');
    await page.waitForSelector('[data-testid=exchange-detail-empty]');
    assert.deepEqual((await bridge.callsTo('clear_tunnel_requests')).map((c) => c.args), [
      { tunnelId: T.id },
      { tunnelId: T.id },
    ]);
    assert.equal(await page.isDisabled('[data-testid=clear-requests]'), true);
    // Polling goes on after the last exchange seen: a later one is listed alone.
    await bridge.answer('get_tunnel_requests', { ok: [exchange(3)] });
    await eventually(async () => assert.deepEqual(await shownSeqs(page), [3]));
    assert.deepEqual((await bridge.callsTo('get_tunnel_requests')).at(-1).args, { tunnelId: T.id, after: 2 });
    await page.close();
  });
});

describe('bodies', () => {
  it('shows a form as a table of fields and multipart as its parts', async () => {
    const form = exchange(1, {
      method: 'POST',
      request_headers: [['Content-Type', 'application/x-www-form-urlencoded']],
      request_body_size: 44,
    });
    const multipartBody =
      '--b0undary\r\nContent-Disposition: form-data; name="note"\r\n\r\n<b>hi</b>\r\n' +
      '--b0undary\r\nContent-Disposition: form-data; name="data"; filename="d.json"\r\nContent-Type: application/json\r\n\r\n{"a":[1]}\r\n' +
      '--b0undary--\r\n';
    const multipart = exchange(2, {
      method: 'POST',
      request_headers: [['Content-Type', 'multipart/form-data; boundary=b0undary']],
      request_body_size: multipartBody.length,
    });
    const { page } = await inspect({
      answers: {
        get_tunnel_requests: [{ ok: [form, multipart] }],
        get_tunnel_request: [
          { ok: detail(form, b64('name=J%C3%B6rg+M&tag=a&tag=b%26c&empty='), b64('{}')) },
          { ok: detail(multipart, b64(multipartBody), b64('{}')) },
        ],
      },
    });
    await eventually(async () => assert.equal(await rows(page).count(), 2));
    await page.click('[data-seq="1"]');
    const body = page.locator('[data-testid=request-body]');
    await eventually(async () => assert.equal(await body.getAttribute('data-kind'), 'form'));
    const fields = await page.locator('[data-testid=request-body-field]').evaluateAll((trs) =>
      trs.map((tr) => [...tr.children].map((c) => c.textContent)),
    );
    assert.deepEqual(fields, [['name', 'Jörg M'], ['tag', 'a'], ['tag', 'b&c'], ['empty', '']]);

    await page.click('[data-seq="2"]');
    await eventually(async () => assert.equal(await body.getAttribute('data-kind'), 'multipart'));
    assert.equal(await page.locator('[data-testid=request-body-part]').count(), 2);
    assert.equal(await page.getAttribute('[data-testid=request-body-part-1-body]', 'data-kind'), 'text');
    assert.equal(await text(page, '[data-testid=request-body-part-1-body]'), '<b>hi</b>');
    assert.equal(await page.getAttribute('[data-testid=request-body-part-2-body]', 'data-kind'), 'json');
    assert.equal(await text(page, '[data-testid=request-body-part-2-body]'), '{\n  "a": [\n    1\n  ]\n}');
    assert.match(await page.locator('[data-testid=request-body-part-headers]').nth(1).innerText(), /filename="d\.json"/);
    assert.equal(await page.locator('[data-testid=exchange-detail] b').count(), 0); // text, never markup
    await page.close();
  });

  it('puts a long form and a long multipart body in the page in steps', async () => {
    const fields = Array.from({ length: 400 }, (_, i) => `f${i}=v${i}`).join('&');
    const parts = Array.from({ length: 10 }, (_, i) => `--B\r\nContent-Type: text/plain\r\n\r\npart ${i}\r\n`).join('') + '--B--';
    const form = exchange(1, { method: 'POST', request_headers: [['Content-Type', 'application/x-www-form-urlencoded']], request_body_size: fields.length });
    const multi = exchange(2, { method: 'POST', request_headers: [['Content-Type', 'multipart/mixed; boundary=B']], request_body_size: parts.length });
    const { page } = await inspect({
      answers: {
        get_tunnel_requests: [{ ok: [form, multi] }],
        get_tunnel_request: [{ ok: detail(form, b64(fields), '') }, { ok: detail(multi, b64(parts), '') }],
      },
    });
    await eventually(async () => assert.equal(await rows(page).count(), 2));
    await page.click('[data-seq="1"]');
    const body = page.locator('[data-testid=request-body]');
    await eventually(async () => assert.equal(await body.getAttribute('data-fields'), '400'));
    const shown = () => page.locator('[data-testid=request-body-field]').count();
    const first = await shown();
    assert.ok(first > 0 && first < 400, `${first} fields at first`);
    // Scrolling to the end brings the rest, step by step.
    await eventually(async () => {
      await body.evaluate((el) => (el.scrollTop = el.scrollHeight));
      assert.equal(await shown(), 400);
    }, 15000);
    assert.equal(await page.locator('[data-testid=request-body-field] >> nth=399').innerText(), 'f399\tv399');

    await page.click('[data-seq="2"]');
    await eventually(async () => assert.equal(await body.getAttribute('data-parts'), '10'));
    const parts_ = page.locator('[data-testid=request-body-part]');
    const before = await parts_.count();
    assert.ok(before < 10);
    while ((await parts_.count()) < 10) await page.click('[data-testid=request-body-more-parts]');
    assert.equal(await text(page, '[data-testid=request-body-part-10-body]'), 'part 9');
    assert.equal(await page.locator('[data-testid=request-body-more-parts]').count(), 0);
    await page.close();
  });

  it('paints a 64 KB text body at once and lays out only the lines in view', async () => {
    const line = (i) => `${String(i).padStart(5, '0')} ${'lorem ipsum dolor sit amet '.repeat(4)}`;
    const big = Array.from({ length: 600 }, (_, i) => line(i)).join('\n').slice(0, 65536);
    const x = exchange(1, {
      response_headers: [['content-type', 'text/html']],
      response_body_size: 245_000,
      response_body_cut: true,
    });
    const { page } = await inspect({
      answers: { get_tunnel_requests: [{ ok: [x] }], get_tunnel_request: [{ ok: detail(x, '', b64(big)) }] },
    });
    await eventually(async () => assert.equal(await rows(page).count(), 1));
    await rows(page).first().click();
    const body = page.locator('[data-testid=response-body]');
    await eventually(async () => assert.equal(await body.getAttribute('data-kind'), 'text'));
    const laidOut = (await body.innerText()).split('\n');
    assert.ok(Number(await body.getAttribute('data-lines')) >= 600);
    assert.ok(laidOut.length <= 100, `${laidOut.length} lines in the page`);
    assert.ok(laidOut[0].startsWith('00000 lorem'));
    // Every line is reachable by scrolling; the last one holds the end of the preview.
    await body.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await eventually(async () => assert.ok(big.endsWith((await body.innerText()).split('\n').at(-1))));
    await page.close();
  });
});

/** A real HTTP server that records each request whole. */
async function recordingServer() {
  const seen = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.rawHeaders, body: Buffer.concat(chunks) });
      res.end('ok');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { seen, origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

const runShell = (command) =>
  new Promise((resolve, reject) =>
    execFile('/bin/sh', ['-c', command], { timeout: 30_000 }, (err, stdout, stderr) =>
      err ? reject(new Error(`${err.message}\n${stderr}`)) : resolve(stdout),
    ),
  );

describe('copy as curl', () => {
  it('gives a command that a POSIX shell and curl turn back into the same request, hostile values and all', async () => {
    const target = await recordingServer();
    const binary = Buffer.from([0, 1, 0xff, 0xfe, 0x25, 0x5c, 0x27, 0x0a, 0x24, 0x7f]);
    const cases = [
      {
        name: 'quotes, $, backquotes and a newline in the body',
        method: 'POST',
        path: "/q?a='1'&b=\"2\"&c=$HOME&d=`id`",
        headers: [['X-Quote', `it's "quoted" $(id) \`id\` $HOME \\ ;|&`], ['Content-Type', 'text/plain']],
        body: Buffer.from("line 1 'single' \"double\"\nline 2 $PATH $(touch /tmp/pwned) `id`\n\\n%s"),
      },
      { name: 'binary bytes, NUL included', method: 'PUT', path: '/bin', headers: [], body: binary },
      { name: 'a body starting with @ is not a file name', method: 'PATCH', path: '/at', headers: [['Content-Type', 'text/plain']], body: Buffer.from('@/etc/passwd') },
      { name: 'a GET with brackets and dot segments', method: 'GET', path: '/a/../b/[x]{y}?k=[1]', headers: [['X-Empty', '']], body: Buffer.alloc(0) },
      { name: 'a DELETE without a body', method: 'DELETE', path: '/d%20e', headers: [['Accept', '*/*']], body: Buffer.alloc(0) },
    ];
    const list = cases.map((c, i) =>
      exchange(i + 1, {
        method: c.method,
        path: c.path,
        request_headers: [['Host', 'my-app.tulvex.dev'], ['Content-Length', String(c.body.length)], ...c.headers],
        request_body_size: c.body.length,
      }),
    );
    // The tunnel's public address is the test server, so the command reaches it.
    const { page, bridge } = await inspect({
      defaults: { get_tunnels: { ok: [{ ...T, public_url: target.origin }] }, copy_to_clipboard: { ok: null } },
      answers: {
        get_tunnel_requests: [{ ok: list }],
        get_tunnel_request: list.map((x, i) => ({ ok: detail(x, cases[i].body.toString('base64'), b64('ok')) })),
      },
    });
    try {
      await eventually(async () => assert.equal(await rows(page).count(), cases.length));
      for (let i = 0; i < cases.length; i++) {
        const c = cases[i];
        await page.click(`[data-seq="${i + 1}"]`);
        await eventually(async () => assert.equal(await text(page, '[data-testid=detail-path]'), c.path));
        await page.click('[data-testid=copy-curl]');
        await eventually(async () => assert.equal((await bridge.callsTo('copy_to_clipboard')).length, i + 1));
        const command = (await bridge.callsTo('copy_to_clipboard'))[i].args.text;
        assert.equal(await text(page, '[data-testid=copy-curl]'), 'Copied');
        await runShell(`${command} --silent --show-error --fail`);
        const got = target.seen.at(-1);
        assert.equal(got.method, c.method, c.name);
        assert.equal(got.url, c.path, c.name);
        assert.deepEqual(got.body, c.body, c.name);
        const pairs = [];
        for (let k = 0; k < got.headers.length; k += 2) pairs.push([got.headers[k], got.headers[k + 1]]);
        for (const [n, v] of c.headers) assert.ok(pairs.some(([gn, gv]) => gn === n && gv === v), `${c.name}: ${n}`);
        if (c.body.length > 0 && !c.headers.some(([n]) => n === 'Content-Type'))
          assert.ok(!pairs.some(([n]) => n.toLowerCase() === 'content-type'), `${c.name}: no content-type added`);
      }
      await fs.access('/tmp/pwned').then(
        () => assert.fail('the shell ran a command from the request'),
        () => {},
      );
    } finally {
      await target.close();
      await page.close();
    }
  });
});

/** The structure HAR 1.2 requires, checked field by field; gives the paths that are wrong. */
function harProblems(har) {
  const problems = [];
  const need = (cond, path) => cond || problems.push(path);
  const isNV = (list, path) =>
    need(Array.isArray(list) && list.every((p) => typeof p.name === 'string' && typeof p.value === 'string'), path);
  const log = har?.log;
  need(log && log.version === '1.2', 'log.version');
  need(typeof log?.creator?.name === 'string' && typeof log?.creator?.version === 'string', 'log.creator');
  need(Array.isArray(log?.entries), 'log.entries');
  for (const [i, e] of (log?.entries ?? []).entries()) {
    const at = `log.entries[${i}]`;
    need(typeof e.startedDateTime === 'string' && !Number.isNaN(Date.parse(e.startedDateTime)) && /T.*(Z|[+-]\d\d:\d\d)$/.test(e.startedDateTime), `${at}.startedDateTime`);
    need(typeof e.time === 'number' && e.time >= 0, `${at}.time`);
    const rq = e.request;
    need(typeof rq?.method === 'string' && typeof rq?.url === 'string' && typeof rq?.httpVersion === 'string', `${at}.request`);
    need(/^https?:\/\//.test(rq?.url ?? ''), `${at}.request.url`);
    need(Array.isArray(rq?.cookies), `${at}.request.cookies`);
    isNV(rq?.headers, `${at}.request.headers`);
    isNV(rq?.queryString, `${at}.request.queryString`);
    need(typeof rq?.headersSize === 'number' && typeof rq?.bodySize === 'number', `${at}.request sizes`);
    if (rq?.postData !== undefined) need(typeof rq.postData.mimeType === 'string' && typeof rq.postData.text === 'string', `${at}.request.postData`);
    const rs = e.response;
    need(typeof rs?.status === 'number' && typeof rs?.statusText === 'string' && typeof rs?.httpVersion === 'string', `${at}.response`);
    need(Array.isArray(rs?.cookies), `${at}.response.cookies`);
    isNV(rs?.headers, `${at}.response.headers`);
    need(typeof rs?.content?.size === 'number' && typeof rs?.content?.mimeType === 'string', `${at}.response.content`);
    need(typeof rs?.redirectURL === 'string', `${at}.response.redirectURL`);
    need(typeof rs?.headersSize === 'number' && typeof rs?.bodySize === 'number', `${at}.response sizes`);
    need(e.cache && typeof e.cache === 'object', `${at}.cache`);
    const t = e.timings;
    need(t && ['send', 'wait', 'receive'].every((k) => typeof t[k] === 'number' && t[k] >= -1), `${at}.timings`);
  }
  return problems;
}

describe('export HAR', () => {
  it('saves the kept exchanges with their bodies as a HAR 1.2 file', async () => {
    const binary = Buffer.from([0x89, 0x00, 0xff, 0x10]);
    const list = [
      exchange(1, {
        method: 'POST',
        path: '/login?next=%2Fhome&x=a+b',
        request_headers: [['Content-Type', 'application/json']],
        request_body_size: 13,
        response_headers: [['content-type', 'text/plain; charset=utf-8']],
        response_body_size: 5,
      }),
      exchange(2, { path: '/img', response_headers: [['content-type', 'image/x-raw']], response_body_size: 100_000, response_body_cut: true }),
      exchange(3, { method: 'TCP', path: 'from 203.0.113.5:40003', status: 0 }),
      exchange(4, { replay_of: 1, edited: true, path: '/gone' }),
    ];
    const { page, bridge } = await inspect({
      answers: {
        get_tunnel_requests: [{ ok: list }],
        get_tunnel_request: [
          { ok: detail(list[0], b64('{"u":"ü\\"x"}'), b64('hello')) },
          { ok: detail(list[1], '', binary.toString('base64')) },
          { error: 'Request not found' }, // evicted meanwhile: left out
        ],
      },
    });
    await eventually(async () => assert.equal(await rows(page).count(), 4));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-testid=export-har]')]);
    assert.match(download.suggestedFilename(), /^my-app-.*\.har$/);
    const har = JSON.parse(await fs.readFile(await download.path(), 'utf8'));
    assert.deepEqual(harProblems(har), []);
    const [login, img] = har.log.entries;
    assert.equal(har.log.entries.length, 2); // the TCP connection has no request to give; #4 was evicted
    assert.deepEqual((await bridge.callsTo('get_tunnel_request')).map((c) => c.args.seq), [1, 2, 4]);
    assert.equal(login.request.url, 'http://my-app.tulvex.dev/login?next=%2Fhome&x=a+b');
    assert.deepEqual(login.request.queryString, [{ name: 'next', value: '/home' }, { name: 'x', value: 'a b' }]);
    assert.deepEqual(login.request.postData, { mimeType: 'application/json', params: [], text: '{"u":"ü\\"x"}' });
    assert.equal(login.response.content.text, 'hello');
    assert.equal(login.startedDateTime, '2024-05-06T13:45:12.500Z');
    assert.equal(login.time, 12.345);
    assert.equal(img.response.content.encoding, 'base64');
    assert.deepEqual(Buffer.from(img.response.content.text, 'base64'), binary);
    assert.equal(img.response.content.size, 100_000);
    assert.match(img.response.content.comment, /only the first 4 of 100000 bytes/);
    await settle(page);
    assert.equal(await page.isEnabled('[data-testid=export-har]'), true);

    // In the window the shell saves it, through its own dialog: the same document goes to save_file.
    await bridge.setDefault('save_file', { ok: true });
    await bridge.answer('get_tunnel_request', { ok: detail(list[0], '', '') }, { error: 'Request not found' }, { error: 'Request not found' });
    await page.click('[data-testid=export-har]');
    // (The first export asked too, and was told the command is not there: it downloaded.)
    await eventually(async () => assert.equal((await bridge.callsTo('save_file')).length, 2));
    const save = (await bridge.callsTo('save_file')).at(-1);
    assert.match(save.args.name, /^my-app-.*\.har$/);
    assert.deepEqual(harProblems(JSON.parse(save.args.text)), []);
    // A failure to save shows in the error box.
    await bridge.setDefault('save_file', { error: 'Could not save the file: Permission denied' });
    await bridge.setDefault('get_tunnel_request', { error: 'Request not found' });
    await page.click('[data-testid=export-har]');
    await eventually(async () =>
      assert.equal(await text(page, '[data-testid=error-message]'), 'Could not save the file: Permission denied'),
    );
    await page.close();
  });
});

describe('edit and replay', () => {
  it('sends the request as edited in the form and lists it as an edited replay', async () => {
    const first = exchange(1, {
      method: 'POST',
      path: '/echo?x=1',
      request_headers: [['Content-Type', 'text/plain'], ['X-Trace', 't1'], ['Content-Length', '5']],
      request_body_size: 5,
    });
    const again = exchange(2, { method: 'PUT', path: '/echo?x=2', replay_of: 1, edited: true, status: 201 });
    const { page, bridge } = await inspect({
      answers: {
        get_tunnel_requests: [{ ok: [first] }],
        get_tunnel_request: [{ ok: detail(first, b64('hello'), b64('{}')) }],
        replay_request: [{ ok: detail(again, b64('changed $body'), b64('{}')) }],
      },
    });
    await eventually(async () => assert.equal(await rows(page).count(), 1));
    await rows(page).first().click();
    await page.click('[data-testid=edit-replay]');
    await page.waitForSelector('[data-testid=replay-form]');
    // Pre-filled with the captured request.
    assert.equal(await page.inputValue('#replay-method'), 'POST');
    assert.equal(await page.inputValue('#replay-path'), '/echo?x=1');
    assert.equal(await page.inputValue('#replay-headers'), 'Content-Type: text/plain\nX-Trace: t1\nContent-Length: 5');
    assert.equal(await page.inputValue('#replay-body'), 'hello');
    // A header line without a colon is refused before anything is sent.
    await page.fill('#replay-headers', 'Content-Type: text/plain\nnot a header');
    await page.click('[data-testid=replay-send]');
    assert.equal(await text(page, '[data-testid=replay-form-error]'), 'Line 2 of the headers is not "Name: value".');
    assert.equal((await bridge.callsTo('replay_request')).length, 0);

    await page.fill('#replay-method', 'PUT');
    await page.fill('#replay-path', '/echo?x=2');
    await page.fill('#replay-headers', 'Content-Type: text/plain\nX-Trace: t2\nContent-Length: 5');
    await page.fill('#replay-body', 'changed $body');
    await page.click('[data-testid=replay-send]');
    await eventually(async () => assert.equal((await bridge.callsTo('replay_request')).length, 1));
    const [call] = await bridge.callsTo('replay_request');
    assert.deepEqual(call.args, {
      tunnelId: T.id,
      seq: 1,
      edited: {
        method: 'PUT',
        path: '/echo?x=2',
        headers: [['Content-Type', 'text/plain'], ['X-Trace', 't2'], ['Content-Length', '13']],
        body: b64('changed $body'),
      },
    });
    await eventually(async () => assert.equal(await rows(page).count(), 2));
    assert.equal(await text(page, '[data-testid=exchange-replay-mark]'), 'replay of #1 (edited)');
    assert.equal(await page.locator('[data-testid=replay-form]').count(), 0);
    assert.equal(await rows(page).first().getAttribute('aria-selected'), 'true');
    await page.close();
  });

  it('can send a file as the body of a request captured only in part', async () => {
    const cut = exchange(1, { method: 'POST', path: '/upload', request_body_size: 100_000, request_body_cut: true, request_headers: [] });
    const { page, bridge } = await inspect({
      answers: {
        get_tunnel_requests: [{ ok: [cut] }],
        get_tunnel_request: [{ ok: detail(cut, Buffer.alloc(65536, 0xff).toString('base64'), '') }],
        replay_request: [{ ok: detail(exchange(2, { replay_of: 1, edited: true }), '', '') }],
      },
    });
    await eventually(async () => assert.equal(await rows(page).count(), 1));
    await rows(page).first().click();
    await eventually(async () => assert.equal(await page.isDisabled('[data-testid=replay-button]'), true));
    await page.click('[data-testid=edit-replay]');
    // The captured bytes are not text: offered as captured, or a file.
    assert.equal(await page.isChecked('input[name=replay-body][value=captured]'), true);
    await page.check('input[name=replay-body][value=file]');
    await page.setInputFiles('#replay-file', { name: 'up.bin', mimeType: 'application/octet-stream', buffer: Buffer.from([1, 2, 3, 0]) });
    await page.click('[data-testid=replay-send]');
    await eventually(async () => assert.equal((await bridge.callsTo('replay_request')).length, 1));
    const [call] = await bridge.callsTo('replay_request');
    assert.equal(call.args.edited.body, Buffer.from([1, 2, 3, 0]).toString('base64'));
    assert.deepEqual(call.args.edited.headers, [['Content-Length', '4']]);
    await page.close();
  });
});
