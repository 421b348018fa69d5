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

/** The design's error text colour as the browser computes it. */
const errorColour = (page) =>
  page.evaluate(() => {
    const d = document.createElement('div');
    d.style.color = 'oklch(70.4% 0.191 22.216)';
    document.body.append(d);
    const c = getComputedStyle(d).color;
    d.remove();
    return c;
  });

describe('local port', () => {
  it('starts at 3000 with its placeholder, limits and hint', async () => {
    const { page } = await open();
    await page.click('#nav-create');
    const port = page.locator('#local-port');
    assert.equal(await port.inputValue(), '3000');
    // A text field with a numeric keyboard: the page, not the browser, reads what is typed.
    assert.deepEqual(
      await port.evaluate((e) => [e.type, e.inputMode, e.placeholder, e.required]),
      ['text', 'numeric', '3000', true],
    );
    assert.equal(await text(page, '#local-port-hint'), 'The port your local service is running on');
    await page.close();
  });

  // What is typed, and what is sent, or null when the form refuses with the reason under the field.
  // Only whole decimal numbers from 1 to 65535 pass; the field is never rewritten to another number.
  for (const [typed, sent] of [
    ['8080', 8080],
    ['1', 1],
    ['65535', 65535],
    ['12.7', null],
    ['1e3', null],
    ['0x10', null],
    ['+80', null],
    ['', null],
    ['0', null],
    ['-5', null],
    ['70000', null],
    ['99999', null],
  ]) {
    it(`${sent === null ? 'refuses' : 'sends'} ${JSON.stringify(typed)}${sent === null ? ' with the reason under the field' : ''}`, async () => {
      const { page, bridge } = await open();
      await page.click('#nav-create');
      await page.fill('#local-port', '');
      await page.locator('#local-port').pressSequentially(typed);
      await page.click('#create-submit');
      if (sent !== null) {
        await eventually(async () => assert.equal((await bridge.callsTo('create_tunnel')).length, 1));
        assert.equal((await bridge.callsTo('create_tunnel'))[0].args.localPort, sent);
        assert.equal(await page.locator('[data-testid=local-port-error]').count(), 0);
      } else {
        await settle(page);
        assert.equal((await bridge.callsTo('create_tunnel')).length, 0);
        assert.equal(await text(page, '[data-testid=local-port-error]'), 'Enter a port number from 1 to 65535');
      }
      await page.close();
    });
  }

  // Typed key by key, the text on screen is never rewritten: after every key the field holds exactly
  // what was typed so far, so the caret stays where the user put it ("+80" once ended as "08").
  for (const [typed, sent] of [
    ['12.75', null],
    ['1e3', null],
    ['+80', null],
    ['8080', 8080],
    ['-5', null],
  ]) {
    it(`typed key by key, ${JSON.stringify(typed)} stays as typed and sends ${sent}`, async () => {
      const { page, bridge } = await open();
      await page.click('#nav-create');
      const port = page.locator('#local-port');
      await port.fill('');
      const seen = [];
      for (const key of typed) {
        await port.press(key);
        seen.push(await port.inputValue());
      }
      // The old rewrite turned "12.7" into "12", so the next key gave "125".
      assert.deepEqual(seen, [...typed].map((_, i) => typed.slice(0, i + 1)));
      await page.click('#create-submit');
      await settle(page);
      const calls = await bridge.callsTo('create_tunnel');
      assert.deepEqual(calls.map((c) => c.args.localPort), sent === null ? [] : [sent]);
      assert.equal(await port.inputValue(), typed, 'the typed text is still there');
      await page.close();
    });
  }

  it('shows the refusal under the field in the error colour, linked to it, and clears it on edit', async () => {
    const { page, bridge } = await open();
    await page.click('#nav-create');
    await page.fill('#local-port', '0');
    await page.press('#local-port', 'Enter');
    const error = page.locator('[data-testid=local-port-error]');
    await eventually(async () => assert.equal(await error.count(), 1));
    const port = page.locator('#local-port');
    assert.deepEqual(await port.evaluate((e) => e.getAttribute('aria-describedby').split(' ')), ['local-port-error', 'local-port-hint']);
    assert.equal(await port.getAttribute('aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'local-port');
    assert.equal(await error.evaluate((e) => getComputedStyle(e).color), await errorColour(page));
    // The message row is not used for this, and nothing was sent.
    assert.equal(await page.locator('[data-testid=error-message]').count(), 0);
    assert.equal((await bridge.callsTo('create_tunnel')).length, 0);
    await port.press('Backspace');
    await port.press('8');
    assert.equal(await error.count(), 0);
    assert.equal(await port.getAttribute('aria-describedby'), 'local-port-hint');
    assert.equal(await port.getAttribute('aria-invalid'), 'false');
    await page.click('#create-submit');
    await eventually(async () => assert.equal((await bridge.callsTo('create_tunnel'))[0]?.args.localPort, 8));
    await page.close();
  });

  it('keeps a refused text on screen as typed', async () => {
    const { page, bridge } = await open();
    await page.click('#nav-create');
    const port = page.locator('#local-port');
    await port.fill('');
    await port.pressSequentially('1e');
    await page.click('#create-submit');
    await settle(page);
    assert.equal(await port.inputValue(), '1e');
    assert.equal(await text(page, '[data-testid=local-port-error]'), 'Enter a port number from 1 to 65535');
    assert.equal((await bridge.callsTo('create_tunnel')).length, 0);
    // Leaving the view and coming back shows the same text.
    await page.click('#nav-settings');
    await page.click('#nav-create');
    assert.equal(await port.inputValue(), '1e');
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

  // What is typed in Settings, and whether Save and Create accept it. Refused texts get the message
  // beside the field (Settings) and beside the server box (Create), and nothing is sent.
  const FORMAT = 'Enter a ws:// or wss:// URL, for example ws://tunnel.example.com:8080';
  for (const [typed, ok] of [
    ['ws://tunnel.example.com:8080', true],
    ['wss://tunnel.example.com', true],
    ['ws://127.0.0.1:8080/tunnel', true],
    ['not a url', false],
    ['ws://tunnel.example.com:8080 ', false],
    ['http://tunnel.example.com', false],
    ['tunnel.example.com:8080', false],
    ['ws://', false],
    ['ws://host:99999', false],
  ]) {
    it(`${ok ? 'accepts' : 'refuses'} the server URL ${JSON.stringify(typed)}`, async () => {
      const { page, bridge } = await open();
      await page.click('#nav-settings');
      await page.fill('#server-url', typed);
      await page.click('#save-config');
      await settle(page);
      if (ok) {
        assert.deepEqual((await bridge.callsTo('save_server_config')).map((c) => c.args.url), [typed], 'stored as typed');
        assert.equal(await page.locator('[data-testid=server-url-error]').count(), 0);
      } else {
        assert.equal((await bridge.callsTo('save_server_config')).length, 0);
        assert.equal(await text(page, '[data-testid=server-url-error]'), FORMAT);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'server-url');
        assert.equal(await page.inputValue('#server-url'), typed, 'the text stays as typed');
      }
      await page.click('#nav-create');
      await page.click('#create-submit');
      await settle(page);
      if (ok) {
        assert.deepEqual((await bridge.callsTo('create_tunnel')).map((c) => c.args.serverUrl), [typed]);
        assert.equal(await page.locator('[data-testid=server-box-error]').count(), 0);
      } else {
        assert.equal((await bridge.callsTo('create_tunnel')).length, 0);
        assert.equal(await text(page, '[data-testid=server-box-error]'), FORMAT);
      }
      await page.close();
    });
  }

  it('emptied in Settings: disables Create, shows the warning box, and Settings will not save', async () => {
    const { page, bridge } = await open();
    await page.click('#nav-settings');
    await page.fill('#server-url', '');
    await page.click('#save-config');
    await settle(page);
    assert.equal((await bridge.callsTo('save_server_config')).length, 0, 'required field blocks the save');
    assert.equal(await page.locator('#server-url').evaluate((e) => e.validity.valueMissing), true);
    // The reason shows under the field, linked to it, in the error colour; focus goes to the field.
    const error = page.locator('[data-testid=server-url-error]');
    assert.equal(await text(page, '[data-testid=server-url-error]'), 'Enter the WebSocket URL of your tulvex server');
    assert.equal(await page.getAttribute('#server-url', 'aria-describedby'), 'server-url-error server-url-hint');
    assert.equal(await page.getAttribute('#server-url', 'aria-invalid'), 'true');
    assert.equal(await error.evaluate((e) => getComputedStyle(e).color), await errorColour(page));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'server-url');
    await page.keyboard.type('w');
    assert.equal(await error.count(), 0, 'an edit clears it');
    assert.equal(await page.getAttribute('#server-url', 'aria-describedby'), 'server-url-hint');
    await page.fill('#server-url', '');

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

  it('announces the warning box only when it appears while the view is open', async () => {
    const { page, bridge } = await open({ answers: { get_server_config: [{ defer: true }] } });
    await page.click('#nav-create');
    assert.equal(await page.locator('[data-testid=server-warning]').count(), 0);
    await bridge.release('get_server_config', { ok: { url: '', auth_token: '' } });
    await eventually(async () => assert.equal(await page.getAttribute('[data-testid=server-warning]', 'role'), 'alert'));
    // Coming back to the view finds the box already there: focus goes to the heading, no alert.
    await page.click('#nav-tunnels');
    await page.click('#nav-create');
    assert.equal(await page.locator('[data-testid=server-warning]').count(), 1);
    assert.equal(await page.getAttribute('[data-testid=server-warning]', 'role'), null);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'create-title');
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
  it('toggles the protocol with the keyboard without submitting, one checked at a time', async () => {
    const { page, bridge } = await open();
    await page.click('#nav-create');
    const state = () =>
      page.locator('button[id^=protocol-]').evaluateAll((els) => els.map((e) => [e.id, e.getAttribute('aria-checked'), e.tabIndex]));
    // One stop in the tab order (the checked one); arrows move the choice and the focus, wrapping.
    assert.equal(await page.getAttribute('[role=radiogroup]', 'aria-labelledby'), 'protocol-label');
    await page.focus('#protocol-http');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'protocol-https');
    assert.deepEqual(await state(), [
      ['protocol-http', 'false', -1],
      ['protocol-https', 'true', 0],
      ['protocol-tcp', 'false', -1],
    ]);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'protocol-http');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.getAttribute('#protocol-tcp', 'aria-checked'), 'true');
    await page.keyboard.press('Home');
    assert.equal(await page.getAttribute('#protocol-http', 'aria-checked'), 'true');
    await page.keyboard.press('End');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'protocol-tcp');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'local-port', 'Tab leaves the group');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'protocol-tcp');
    // Enter and Space on a protocol choose it and never submit.
    await page.focus('#protocol-https');
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('#protocol-https', 'aria-checked'), 'true');
    await page.focus('#protocol-tcp');
    await page.keyboard.press('Space');
    assert.equal(await page.getAttribute('#protocol-tcp', 'aria-checked'), 'true');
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

describe('public name choices', () => {
  const choicesSent = async (page, bridge) => {
    await page.click('#create-submit');
    await eventually(async () => assert.equal((await bridge.callsTo('create_tunnel')).length, 1));
    const { args } = (await bridge.callsTo('create_tunnel'))[0];
    return { hostHeader: args.hostHeader, rewriteLocation: args.rewriteLocation };
  };

  it('sends nothing by default: the local service keeps its own Host and redirects pass', async () => {
    const { page, bridge } = await open();
    await page.click('#nav-create');
    // Folded: Create stays in view.
    assert.equal(await page.locator('#host-localhost').isVisible(), false);
    await page.click('[data-testid=public-name-summary]');
    assert.equal(await page.isChecked('#host-localhost'), true);
    assert.equal(await page.isChecked('#rewrite-location'), false);
    assert.deepEqual(await choicesSent(page, bridge), { hostHeader: undefined, rewriteLocation: undefined });
    await page.close();
  });

  it('sends the public name and the rewrite when chosen', async () => {
    const { page, bridge } = await open();
    await page.click('#nav-create');
    await page.click('[data-testid=public-name-summary]');
    await page.check('#host-public');
    await page.check('#rewrite-location');
    assert.match(await text(page, '[data-testid=public-name-summary]'), /changed$/);
    assert.deepEqual(await choicesSent(page, bridge), { hostHeader: 'public', rewriteLocation: true });
    await page.close();
  });

  it('is not offered for a tcp tunnel, and a choice made before is not sent with one', async () => {
    const { page, bridge } = await open();
    await page.click('#nav-create');
    await page.click('[data-testid=public-name-summary]');
    await page.check('#host-public');
    await page.click('[data-testid=protocol-tcp]');
    assert.equal(await page.locator('[data-testid=public-name]').count(), 0);
    assert.deepEqual(await choicesSent(page, bridge), { hostHeader: undefined, rewriteLocation: undefined });
    await page.close();
  });
});
