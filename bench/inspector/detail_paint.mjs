// Inspector benchmark: the time from selecting an exchange whose bodies are 1 MiB (kept as 64 KiB
// previews) to its detail painted, headers and both body views, in Debian's Chromium with the scripted
// bridge of the UI's browser tests. Each kind of body is selected ROUNDS times (alternating with a
// small exchange, so every selection paints afresh); the medians and maxima are printed.
//
//   node bench/inspector/detail_paint.mjs [ROUNDS]        (UI_DIST=<built page> to measure another build)
//
// Run by bench/inspector/detail_paint.sh, which builds the page first and, given a git revision, the
// page of that revision too, for a figure of the same run to compare with.
import { launchBrowser, openPage, startServer } from '../../ui/browser-tests/harness.mjs';

const rounds = Number(process.argv[2] ?? 15);
const KEPT = 64 * 1024;
const WHOLE = 1 << 20;

function bytesOf(kind) {
  const b = Buffer.alloc(KEPT);
  switch (kind) {
    case 'json': {
      const item = (i) => `{"id":${i},"name":"item ${i}","tags":["a","b"],"price":${i}.5,"nested":{"ok":true}},`;
      let s = '[';
      for (let i = 0; s.length < KEPT; i++) s += item(i);
      return Buffer.from(s.slice(0, KEPT));
    }
    case 'html': {
      let s = '<!doctype html><html><body>';
      for (let i = 0; s.length < KEPT; i++) s += `<div class="row"><a href="/p/${i}">Item ${i}</a> <span>lorem ipsum dolor sit amet</span></div>\n`;
      return Buffer.from(s.slice(0, KEPT));
    }
    case 'binary':
      for (let i = 0; i < b.length; i++) b[i] = (i * 2654435761) >>> 24;
      return b;
    case 'form': {
      let s = '';
      for (let i = 0; s.length < KEPT; i++) s += `field${i}=${encodeURIComponent(`value ${i} & more`)}&`;
      return Buffer.from(s.slice(0, KEPT));
    }
    case 'multipart': {
      let s = '';
      for (let i = 0; s.length < KEPT; i++)
        s += `--bench\r\nContent-Disposition: form-data; name="f${i}"\r\nContent-Type: text/plain\r\n\r\n${'x'.repeat(2000)}\r\n`;
      return Buffer.from(s.slice(0, KEPT));
    }
  }
}

const TYPES = {
  json: 'application/json',
  html: 'text/html; charset=utf-8',
  binary: 'application/octet-stream',
  form: 'application/x-www-form-urlencoded',
  multipart: 'multipart/form-data; boundary=bench',
};

function exchange(seq, kind) {
  const big = kind !== 'small';
  return {
    seq,
    replay_of: null,
    started_at: '2024-05-06T13:45:12.5+00:00',
    duration_us: 12_345,
    method: 'POST',
    path: `/${kind}`,
    status: 200,
    request_headers: [['content-type', TYPES[kind] ?? 'text/plain']],
    response_headers: [['content-type', TYPES[kind] ?? 'text/plain']],
    request_body_size: big ? WHOLE : 2,
    response_body_size: big ? WHOLE : 2,
    request_body_cut: big,
    response_body_cut: big,
    request_head_cut: false,
    response_head_cut: false,
    edited: false,
  };
}

const kinds = ['json', 'html', 'binary', 'form', 'multipart'];
const list = [exchange(1, 'small'), ...kinds.map((k, i) => exchange(i + 2, k))];
const details = list.map((x, i) => {
  const body = i === 0 ? Buffer.from('ok') : bytesOf(kinds[i - 1]);
  return { ...x, request_body: body.toString('base64'), response_body: body.toString('base64') };
});

const tunnel = {
  id: '6f1c1b2e-3a4d-4c5e-8f90-123456789abc',
  protocol: 'http',
  local_port: 3000,
  subdomain: 'bench',
  server_url: 'ws://tulvex.dev:8080',
  status: 'active',
  created_at: '2024-05-06T13:45:12+00:00',
  bytes_in: 0,
  bytes_out: 0,
  connections: 0,
};

const server = await startServer();
const browser = await launchBrowser();
try {
  const { page } = await openPage({ server, browser }, {
    defaults: {
      get_tunnels: { ok: [tunnel] },
      get_tunnel_requests: { ok: [] },
    },
    answers: { get_tunnel_requests: [{ ok: list }] },
  });
  // Every get_tunnel_request is answered with the exchange asked for, as the backend would.
  await page.evaluate((all) => {
    const ipc = window.webkit.messageHandlers.ipc;
    const post = ipc.postMessage.bind(ipc);
    ipc.postMessage = (m) =>
      m.name === 'get_tunnel_request'
        ? Promise.resolve(JSON.parse(JSON.stringify(all.find((d) => d.seq === m.args.seq))))
        : post(m);
  }, details);
  await page.click('[data-testid=inspect-tunnel]');
  await page.waitForSelector(`[data-testid=exchange-row][data-seq="${list.length}"]`);

  // From the click to the frame after both body views are in the page: a synchronous freeze anywhere
  // on the way delays that frame, so it is counted.
  const select = (seq) =>
    page.evaluate(
      (s) =>
        new Promise((resolve) => {
          const row = document.querySelector(`[data-testid=exchange-row][data-seq="${s}"]`);
          const start = performance.now();
          let header = 0;
          const done = () =>
            document.querySelector('[data-testid=exchange-detail]') &&
            document.querySelector('[data-testid=request-body]') &&
            document.querySelector('[data-testid=response-body]') &&
            document.querySelector('[data-testid=detail-path]')?.textContent === document.querySelector(`[data-testid=exchange-row][data-seq="${s}"] [data-testid=exchange-path]`)?.textContent;
          const check = () => {
            if (!header && document.querySelector('[data-testid=exchange-detail]')) header = performance.now() - start;
            if (done()) requestAnimationFrame(() => requestAnimationFrame(() => resolve({ header, painted: performance.now() - start })));
            else requestAnimationFrame(check);
          };
          row.click();
          requestAnimationFrame(check);
        }),
      seq,
    );

  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`selecting an exchange with 1 MiB request and response bodies (64 KiB kept each), ${rounds} rounds`);
  console.log('kind       median to painted   max      median to detail header');
  for (const [i, kind] of kinds.entries()) {
    const painted = [];
    const header = [];
    for (let r = 0; r < rounds; r++) {
      await select(1); // a small one in between, so the next selection starts from another detail
      const t = await select(i + 2);
      painted.push(t.painted);
      header.push(t.header);
    }
    console.log(
      `${kind.padEnd(10)} ${median(painted).toFixed(1).padStart(10)} ms ${Math.max(...painted).toFixed(1).padStart(10)} ms ${median(header).toFixed(1).padStart(10)} ms`,
    );
  }
  await page.close();
} finally {
  await browser.close();
  await server.close();
}
