// The built page as a whole: its files, its policy-safe loading, its look, and screenshots of the
// three views for review.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { DIST, RESULTS, eventually, openPage, settle, setUp, text, tunnel } from './harness.mjs';

// The app's own typefaces, one file per face and script.
const FONTS = [
  'assets/inter-latin-ext-wght-normal.woff2',
  'assets/inter-latin-wght-normal.woff2',
  'assets/jetbrains-mono-latin-ext-wght-normal.woff2',
  'assets/jetbrains-mono-latin-wght-normal.woff2',
];

let env;
before(async () => (env = await setUp()));
after(async () => env?.close());

const listFiles = async (dir, base = dir) =>
  (
    await Promise.all(
      (await fs.readdir(dir, { withFileTypes: true })).map((d) =>
        d.isDirectory() ? listFiles(path.join(dir, d.name), base) : [path.relative(base, path.join(dir, d.name))],
      ),
    )
  ).flat();

describe('built page', () => {
  it('consists of exactly the page, the script, the stylesheet, the favicon and the fonts', async () => {
    assert.deepEqual((await listFiles(DIST)).sort(), [...FONTS, 'assets/index-Bi310LIb.js', 'assets/index-CCgmcvU-.css', 'favicon.svg', 'index.html'].sort());
    const html = await fs.readFile(path.join(DIST, 'index.html'), 'utf8');
    assert.match(html, /<script type="module" crossorigin src="\/assets\/index-Bi310LIb\.js"><\/script>/);
    assert.match(html, /<link rel="stylesheet" crossorigin href="\/assets\/index-CCgmcvU-\.css">/);
    assert.match(html, /<link rel="icon" type="image\/svg\+xml" href="\/favicon\.svg"/);
    assert.doesNotMatch(html, /<script(?![^>]*\ssrc=)[^>]*>/, 'no inline script');
    assert.doesNotMatch(html, /<style|\sstyle=/, 'no inline style');
    for (const file of ['index.html', 'assets/index-Bi310LIb.js', 'assets/index-CCgmcvU-.css']) {
      const body = await fs.readFile(path.join(DIST, file), 'utf8');
      assert.doesNotMatch(body, /https?:\/\/(?!www\.w3\.org\/)/i, `no outside URL in ${file}`);
      assert.doesNotMatch(body, /@import/, `nothing imported by ${file}`);
      // The only files a stylesheet fetches are the app's own fonts.
      const urls = [...body.matchAll(/url\(([^)]*)\)/g)].map((m) => m[1].replace(/^["']|["']$/g, ''));
      assert.deepEqual(urls.filter((u) => !FONTS.includes(u.replace(/^\//, ''))), [], `only the fonts fetched by ${file}`);
    }
  });

  it('loads under a self-only content-security policy, requesting nothing else', async () => {
    env.server.requests.length = 0;
    const { page, bridge, pageErrors } = await openPage(env);
    await settle(page);
    const favicon = await page.evaluate(async () => {
      const href = document.querySelector('link[rel=icon]').getAttribute('href');
      const r = await fetch(href);
      return { href, status: r.status, type: r.headers.get('content-type'), svg: (await r.text()).startsWith('<svg') };
    });
    assert.deepEqual(favicon, { href: '/favicon.svg', status: 200, type: 'image/svg+xml', svg: true });
    assert.deepEqual(await bridge.violations(), []);
    assert.deepEqual(pageErrors, []);
    // Text is drawn in the app's own faces, whatever the desktop has installed: both load from the
    // executable under the policy.
    assert.deepEqual(
      await page.evaluate(async () => {
        const faces = await Promise.all(['14px "Inter Variable"', '14px "JetBrains Mono Variable"'].map((f) => document.fonts.load(f, 'Az')));
        return [faces.map((f) => f.map((x) => x.status)), getComputedStyle(document.body).fontFamily.split(',')[0]];
      }),
      [[['loaded'], ['loaded']], '"Inter Variable"'],
    );
    // The page asked for itself, its script, its stylesheet, its favicon and the Latin fonts; nothing else.
    assert.deepEqual([...new Set(env.server.requests)].sort(), [
      '/',
      '/assets/index-Bi310LIb.js',
      '/assets/index-CCgmcvU-.css',
      '/assets/inter-latin-wght-normal.woff2',
      '/assets/jetbrains-mono-latin-wght-normal.woff2',
      '/favicon.svg',
    ]);
    assert.equal(await page.title(), 'desktop');
    assert.deepEqual(
      await page.evaluate(() => [
        document.documentElement.lang,
        document.characterSet,
        document.querySelector('meta[name=viewport]').content,
        document.querySelectorAll('style').length,
      ]),
      ['en', 'UTF-8', 'width=device-width, initial-scale=1.0', 0],
    );
    await page.close();
  });
});

/** Reads computed styles in the page and the reference colours, resolved by the same browser. */
async function styles(page, queries, colours) {
  return page.evaluate(
    ([queries, colours]) => {
      const resolve = (c) => {
        const d = document.createElement('div');
        d.style.color = c;
        document.body.append(d);
        const v = getComputedStyle(d).color;
        d.remove();
        return v;
      };
      const out = {};
      for (const [key, [selector, prop]] of Object.entries(queries)) {
        const el = document.querySelector(selector);
        out[key] = el ? getComputedStyle(el)[prop] : `missing ${selector}`;
      }
      const ref = Object.fromEntries(Object.entries(colours).map(([k, c]) => [k, resolve(c)]));
      return { out, ref };
    },
    [queries, colours],
  );
}

const C = {
  page: 'oklch(13% 0.028 261.692)',
  panel: 'oklch(21% 0.034 264.665)',
  border: 'oklch(27.8% 0.033 256.848)',
  text: 'oklch(96.7% 0.003 264.542)',
  grey400: 'oklch(70.7% 0.022 261.325)',
  grey500: 'oklch(55.1% 0.027 264.364)',
  accent: 'oklch(76.5% 0.177 163.223)',
  primary: 'oklch(69.6% 0.17 162.48)',
  tint: 'color-mix(in oklab, oklch(69.6% 0.17 162.48) 10%, transparent)',
  warning: 'oklch(85.2% 0.199 91.936)',
  error: 'oklch(70.4% 0.191 22.216)',
};

describe('look', () => {
  it('lays out the sidebar and the main area with the design sizes and colours', async () => {
    const { page } = await openPage(env, { defaults: { get_tunnels: { ok: [tunnel()] } } });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 1));
    const { out, ref } = await styles(
      page,
      {
        bodyBg: ['body', 'backgroundColor'],
        bodyColour: ['body', 'color'],
        bodySize: ['body', 'fontSize'],
        sidebarWidth: ['[data-testid=sidebar]', 'width'],
        sidebarBg: ['[data-testid=sidebar]', 'backgroundColor'],
        sidebarBorder: ['[data-testid=sidebar]', 'borderRightWidth'],
        sidebarBorderColour: ['[data-testid=sidebar]', 'borderRightColor'],
        mainOverflow: ['[data-testid=main]', 'overflowY'],
        contentMax: ['[data-testid=main] > div', 'maxWidth'],
        contentPad: ['[data-testid=main] > div', 'padding'],
        nameSize: ['[data-testid=product-name]', 'fontSize'],
        nameWeight: ['[data-testid=product-name]', 'fontWeight'],
        tul: ['[data-testid=product-name] span:first-child', 'color'],
        vex: ['[data-testid=product-name] span:last-child', 'color'],
        navActiveBg: ['#nav-tunnels', 'backgroundColor'],
        navActive: ['#nav-tunnels', 'color'],
        navIdle: ['#nav-create', 'color'],
        navTransition: ['#nav-create', 'transitionDuration'],
        navRadius: ['#nav-create', 'borderTopLeftRadius'],
        dotAnimation: ['[data-testid=sidebar] .pulse-brief', 'animationName'],
        dotDuration: ['[data-testid=sidebar] .pulse-brief', 'animationDuration'],
        dotRepeat: ['[data-testid=sidebar] .pulse-brief', 'animationIterationCount'],
        dotColour: ['[data-testid=sidebar] .pulse-brief', 'backgroundColor'],
        titleSize: ['#tunnels-title', 'fontSize'],
        titleWeight: ['#tunnels-title', 'fontWeight'],
        cardBg: ['[data-testid=tunnel-card]', 'backgroundColor'],
        cardRadius: ['[data-testid=tunnel-card]', 'borderTopLeftRadius'],
        cardBorder: ['[data-testid=tunnel-card]', 'borderTopColor'],
        cardTransition: ['[data-testid=tunnel-card]', 'transitionDuration'],
        badgeSize: ['[data-testid=status-badge]', 'fontSize'],
        protocolFont: ['[data-testid=protocol-badge]', 'fontFamily'],
        addressFont: ['[data-testid=tunnel-address]', 'fontFamily'],
        subdomain: ['[data-testid=tunnel-address] span:nth-child(4)', 'color'],
        buttonBg: ['#new-tunnel-button', 'backgroundColor'],
        buttonRadius: ['#new-tunnel-button', 'borderTopLeftRadius'],
      },
      C,
    );
    assert.match(out.addressFont, /monospace/);
    assert.deepEqual(out, {
      bodyBg: ref.page,
      bodyColour: ref.text,
      bodySize: '14px',
      sidebarWidth: '224px',
      sidebarBg: ref.panel,
      sidebarBorder: '1px',
      sidebarBorderColour: ref.border,
      mainOverflow: 'auto',
      contentMax: '896px',
      contentPad: '32px 32px 112px',
      nameSize: '20px',
      nameWeight: '700',
      tul: ref.accent,
      vex: ref.text,
      navActiveBg: ref.tint,
      navActive: ref.accent,
      navIdle: ref.grey400,
      navTransition: '0.15s',
      navRadius: '8px',
      dotAnimation: 'pulse-brief',
      dotDuration: '1.5s',
      dotRepeat: '3',
      dotColour: ref.accent,
      titleSize: '24px',
      titleWeight: '700',
      cardBg: ref.panel,
      cardRadius: '12px',
      cardBorder: ref.border,
      cardTransition: '0.15s',
      badgeSize: '12px',
      protocolFont: out.addressFont,
      addressFont: out.addressFont,
      subdomain: ref.accent,
      buttonBg: ref.primary,
      buttonRadius: '8px',
    });
    // The pulse goes to half opacity and back.
    const frames = await page.evaluate(() => {
      for (const sheet of document.styleSheets)
        for (const rule of sheet.cssRules) {
          const r = rule instanceof CSSKeyframesRule ? rule : [...(rule.cssRules ?? [])].find((x) => x instanceof CSSKeyframesRule && x.name === 'pulse-brief');
          if (r instanceof CSSKeyframesRule && r.name === 'pulse-brief') return [...r.cssRules].map((k) => `${k.keyText} ${k.style.opacity}`);
        }
      return null;
    });
    assert.deepEqual(frames, ['50% 0.5']);
    // The card's border lightens on hover.
    await page.hover('[data-testid=tunnel-card]');
    await new Promise((r) => setTimeout(r, 300));
    const hovered = await styles(page, { border: ['[data-testid=tunnel-card]', 'borderTopColor'] }, { hover: 'oklch(37.3% 0.034 259.733)' });
    assert.equal(hovered.out.border, hovered.ref.hover);
    // The close button turns red on hover.
    await page.hover('[data-testid=close-tunnel]');
    await new Promise((r) => setTimeout(r, 300));
    const closeHover = await styles(page, { c: ['[data-testid=close-tunnel]', 'color'] }, C);
    assert.equal(closeHover.out.c, closeHover.ref.error);
    await page.close();
  });

  it('sizes the forms, boxes and the About box', async () => {
    const { page } = await openPage(env);
    await settle(page);
    await page.click('#nav-settings');
    assert.match(await text(page, '[data-testid=about]'), /^About\s+tulvex\s+Tulvex - Secure Tunneling Service\s+Version 0\.1\.0$/);
    const { out, ref } = await styles(
      page,
      {
        formMax: ['#settings-form', 'maxWidth'],
        aboutSize: ['[data-testid=about] h3', 'fontSize'],
        versionFont: ['[data-testid=app-version]', 'fontFamily'],
        inputBg: ['#server-url', 'backgroundColor'],
        inputRadius: ['#server-url', 'borderTopLeftRadius'],
        hintSize: ['#server-url-hint', 'fontSize'],
        saveWidth: ['#save-config', 'width'],
      },
      C,
    );
    assert.equal(out.formMax, '512px');
    assert.equal(out.aboutSize, '18px');
    assert.match(out.versionFont, /monospace/);
    assert.equal(out.inputBg, ref.panel);
    assert.equal(out.inputRadius, '8px');
    assert.equal(out.hintSize, '12px');
    assert.equal(out.saveWidth, '512px');
    assert.equal(await text(page, '#server-url-hint'), 'WebSocket URL of your tulvex server');
    assert.equal(await page.getAttribute('#auth-token', 'type'), 'password');
    assert.equal(await page.getAttribute('#auth-token', 'placeholder'), 'your-secret-token');
    await page.close();
  });
});

describe('screenshots', () => {
  it('captures the three views at 1000x700', async () => {
    await fs.mkdir(RESULTS, { recursive: true });
    const tunnels = [
      tunnel(),
      tunnel({ id: 'b', subdomain: 'api', protocol: 'tcp', local_port: 5432, status: 'disconnected', bytes_in: 0, bytes_out: 500, connections: 1 }),
      tunnel({ id: 'c', subdomain: 'docs', protocol: 'https', local_port: 8443, status: 'connecting', bytes_in: 5 * 1024 ** 3, bytes_out: 1024 ** 4, connections: 1234 }),
    ];
    const { page } = await openPage(env, {
      defaults: { get_tunnels: { ok: tunnels }, create_tunnel: { error: 'Server error: Subdomain already taken' } },
    });
    await eventually(async () => assert.equal(await page.locator('[data-testid=tunnel-card]').count(), 3));
    const shot = async (name) => {
      await page.mouse.move(999, 699);
      await new Promise((r) => setTimeout(r, 250));
      const file = path.join(RESULTS, `${name}.png`);
      await page.screenshot({ path: file });
      assert.ok((await fs.stat(file)).size > 0);
    };
    await shot('tunnels');
    await page.click('#nav-create');
    await page.fill('#subdomain', 'my-app');
    await page.click('#create-submit');
    await eventually(async () => assert.equal(await page.locator('[data-testid=subdomain-error]').count(), 1));
    await shot('create');
    await page.click('#nav-settings');
    await page.fill('#auth-token', 'secret');
    await page.click('#save-config');
    await eventually(async () => assert.equal(await page.locator('[data-testid=success-message]').count(), 1));
    await shot('settings');
    await page.fill('#server-url', '');
    await page.click('#nav-create');
    await shot('create-no-server');
    await page.close();
    const empty = await openPage(env);
    await settle(empty.page);
    const file = path.join(RESULTS, 'tunnels-empty.png');
    await empty.page.screenshot({ path: file });
    await empty.page.close();
  });
});
