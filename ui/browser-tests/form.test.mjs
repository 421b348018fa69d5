// The create and settings forms: the port reading rule, the browser's own checks, the missing
// server URL, and keyboard use.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openPage, settle, setUp, text } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.close());

const open = async (script) => {
  const opened = await openPage(env, { defaults: { create_tunnel: { error: 'stop' } }, ...script });
  await settle(opened.page);
  return opened;
};

describe('local port', () => {
  it('starts at 3000 with its placeholder, limits and hint', async () => {
    const { page } = await open();
    await page.click('#nav-create');
    const port = page.locator('#local-port');
    assert.equal(await port.inputValue(), '3000');
    assert.deepEqual(
      await port.evaluate((e) => [e.type, e.placeholder, e.min, e.max, e.required]),
      ['number', '3000', '1', '65535', true],
    );
    assert.equal(await text(page, '#local-port-hint'), 'The port your local service is running on');
    await page.close();
  });

  // What is typed, what the field then shows, and whether the browser lets the form submit.
  for (const [typed, shown, submits] of [
    ['8080', '8080', true],
    ['12.7', '12', true],
    ['1e3', '1', true],
    ['65535', '65535', true],
    ['', '0', false],
    ['-5', '-5', false],
    ['70000', '70000', false],
  ]) {
    it(`reads ${JSON.stringify(typed)} as ${shown}${submits ? '' : ' and refuses to submit'}`, async () => {
      const { page, bridge } = await open();
      await page.click('#nav-create');
      await page.fill('#local-port', typed);
      assert.equal(await page.inputValue('#local-port'), shown);
      await page.click('#create-submit');
      if (submits) {
        await eventually(async () => assert.equal((await bridge.callsTo('create_tunnel')).length, 1));
        assert.equal((await bridge.callsTo('create_tunnel'))[0].args.localPort, Number(shown));
      } else {
        await settle(page);
        assert.equal((await bridge.callsTo('create_tunnel')).length, 0);
        assert.equal(await page.locator('#local-port').evaluate((e) => e.validity.valid), false);
      }
      await page.close();
    });
  }

  // Typed key by key, a text is not a number at every step ("-", "1e"): the field must not eat it.
  for (const [typed, shown, sent] of [
    ['-5', '-5', null],
    ['1e3', '1', 1],
    ['12.7', '12', 12],
    ['8080', '8080', 8080],
  ]) {
    it(`typed key by key, ${JSON.stringify(typed)} shows ${shown}`, async () => {
      const { page, bridge } = await open();
      await page.click('#nav-create');
      await page.fill('#local-port', '');
      await page.locator('#local-port').selectText();
      await page.locator('#local-port').pressSequentially(typed);
      assert.equal(await page.inputValue('#local-port'), shown);
      await page.click('#create-submit');
      await settle(page);
      const calls = await bridge.callsTo('create_tunnel');
      assert.deepEqual(calls.map((c) => c.args.localPort), sent === null ? [] : [sent]);
      await page.close();
    });
  }

  it('keeps showing the stored number when an edit does not change it', async () => {
    const { page } = await open();
    await page.click('#nav-create');
    await page.fill('#local-port', '12');
    await page.fill('#local-port', '12.9');
    assert.equal(await page.inputValue('#local-port'), '12');
    await page.close();
  });
});

describe('server URL', () => {
  it('shows the server box with the URL and the Change button', async () => {
    const { page } = await open({ defaults: { get_server_config: { ok: { url: 'ws://srv:8080', auth_token: '' } } } });
    await page.click('#nav-create');
    const box = await text(page, '[data-testid=server-box]');
    assert.match(box, /^Server:\s*ws:\/\/srv:8080\s*Change$/);
    assert.equal(await page.locator('[data-testid=server-warning]').count(), 0);
    assert.equal(await page.isDisabled('#create-submit'), false);
    await page.close();
  });

  it('emptied in Settings: disables Create, shows the warning box, and Settings will not save', async () => {
    const { page, bridge } = await open();
    await page.click('#nav-settings');
    await page.fill('#server-url', '');
    await page.click('#save-config');
    await settle(page);
    assert.equal((await bridge.callsTo('save_server_config')).length, 0, 'required field blocks the save');
    assert.equal(await page.locator('#server-url').evaluate((e) => e.validity.valueMissing), true);

    await page.click('#nav-create');
    assert.equal(await page.locator('[data-testid=server-box]').count(), 0);
    assert.equal(
      (await text(page, '[data-testid=server-warning]')).replace(/\s+/g, ' '),
      'No server configured. Go to Settings first.',
    );
    assert.equal(await page.isDisabled('#create-submit'), true);
    await page.fill('#subdomain', 'x');
    await page.press('#subdomain', 'Enter');
    await settle(page);
    assert.equal((await bridge.callsTo('create_tunnel')).length, 0, 'Enter does not submit either');

    await page.click('#go-to-settings');
    assert.equal(await page.locator('[data-testid=view-settings]').count(), 1);
    await page.fill('#server-url', 'ws://back:1');
    await page.click('#nav-create');
    assert.equal(await page.isDisabled('#create-submit'), false);
    await page.close();
  });

  it('shows the disabled Create button in grey', async () => {
    const { page } = await open({ defaults: { get_server_config: { ok: { url: '', auth_token: '' } } } });
    await page.click('#nav-create');
    const [got, want] = await page.locator('#create-submit').evaluate((b) => {
      const probe = (prop, c) => {
        const d = document.createElement('div');
        d.style[prop] = c;
        document.body.append(d);
        const v = getComputedStyle(d)[prop];
        d.remove();
        return v;
      };
      const s = getComputedStyle(b);
      return [
        [s.backgroundColor, s.color],
        [probe('backgroundColor', 'oklch(37.3% 0.034 259.733)'), probe('color', 'oklch(55.1% 0.027 264.364)')],
      ];
    });
    assert.deepEqual(got, want);
    await page.close();
  });
});

describe('keyboard', () => {
  it('toggles the protocol with the keyboard without submitting, one pressed at a time', async () => {
    const { page, bridge } = await open();
    await page.click('#nav-create');
    await page.focus('#protocol-http');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'protocol-https');
    await page.keyboard.press('Enter');
    assert.deepEqual(
      await page.locator('button[id^=protocol-]').evaluateAll((els) => els.map((e) => [e.id, e.getAttribute('aria-pressed'), e.type])),
      [
        ['protocol-http', 'false', 'button'],
        ['protocol-https', 'true', 'button'],
        ['protocol-tcp', 'false', 'button'],
      ],
    );
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space');
    assert.equal(await page.getAttribute('#protocol-tcp', 'aria-pressed'), 'true');
    await settle(page);
    assert.equal((await bridge.callsTo('create_tunnel')).length, 0);
    assert.deepEqual(await page.locator('button[id^=protocol-]').allInnerTexts(), ['HTTP', 'HTTPS', 'TCP']);
    // The chosen protocol is what is sent.
    await page.fill('#subdomain', 's');
    await page.press('#subdomain', 'Enter');
    await eventually(async () => assert.equal((await bridge.callsTo('create_tunnel'))[0]?.args.protocol, 'tcp'));
    await page.close();
  });

  it('reaches the sidebar entries by Tab and draws a visible focus ring', async () => {
    const { page } = await open();
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const e = document.activeElement;
      const s = getComputedStyle(e);
      return { id: e.id, outline: s.outlineStyle, width: s.outlineWidth, visible: e.matches(':focus-visible') };
    });
    assert.equal(focused.id, 'nav-tunnels');
    assert.equal(focused.visible, true);
    assert.notEqual(focused.outline, 'none');
    assert.notEqual(focused.width, '0px');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('[data-testid=view-settings]').count(), 1);
    await page.close();
  });

  it('rings a focused input in the accent colour instead of an outline', async () => {
    const { page } = await open();
    await page.click('#nav-settings');
    await page.focus('#server-url');
    const s = await page.locator('#server-url').evaluate((e) => {
      const c = getComputedStyle(e);
      return { outline: c.outlineStyle, shadow: c.boxShadow, border: c.borderTopColor };
    });
    assert.equal(s.outline, 'none');
    assert.match(s.shadow, /0px 0px 0px 1px/);
    assert.notEqual(s.border, await page.locator('#auth-token').evaluate((e) => getComputedStyle(e).borderTopColor));
    await page.close();
  });

  it('labels every input', async () => {
    const { page } = await open();
    for (const [view, ids] of [
      ['create', ['local-port', 'subdomain']],
      ['settings', ['server-url', 'auth-token']],
    ]) {
      await page.click(`#nav-${view}`);
      const labels = await page.evaluate(
        (ids) => ids.map((id) => document.getElementById(id).labels[0]?.textContent.trim()),
        ids,
      );
      assert.deepEqual(labels, view === 'create' ? ['Local Port', 'Subdomain'] : ['Server URL', 'Auth Token (optional)']);
      const unlabeled = await page.evaluate(() => [...document.querySelectorAll('input')].filter((i) => !i.labels.length).length);
      assert.equal(unlabeled, 0);
    }
    await page.close();
  });
});
