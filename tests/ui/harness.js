// Shared set-up of the page tests: Debian's Chromium driven by playwright-core,
// the page served by tests/ui/server.js, and a handle on the scripted bridge.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer } from './server.js';
import { openBrowser } from './browser.js';

export { VIEWPORT } from './browser.js';

// One browser and one server for a test file; a fresh page per test.
// Answers for the scripted channel: a result, or a refusal with its text.
export const ok = (payload = null) => ({ ok: true, payload });
export const fail = (message) => ({ ok: false, payload: message });

// The get_status answer of a stopped program with no login and no FTPS, with
// the fields a test sets.
export function statusAnswer(fields = {}) {
  return ok({
    server_status: 'stopped', dest_folder: '/home/photo/Pictures', port: 2121,
    local_ip: '192.168.1.20', ftp_username: '', auth_enabled: false,
    ftps_mode: 'off', certificate_fingerprint: null, ...fields,
  });
}

// open.server is the test server of the file: its thumbnails and counts
// start empty for every page.
export function usePage() {
  let browser;
  let server;
  before(async () => {
    server = await startServer();
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  const open = (script = {}, options = {}) => {
    server.reset();
    return openPage(browser, server.url, script, options);
  };
  Object.defineProperty(open, 'server', { get: () => server });
  return open;
}

// Opens the page with a bridge script; waits until the load commands
// are answered unless told not to (a test that holds one of them), or for
// nothing at all (waitForLoad: 'nothing'). clock: the page's timers run on
// a clock the test can move forward (page.clock). setup(page) runs before the
// page loads, for scripts of the test's own (page.addInitScript).
export async function openPage(browser, url, script, { waitForLoad = true, clock = false, setup } = {}) {
  // An attached browser has one page, loaded again for every test; the
  // script registered last is the one that counts.
  const page = browser.page ?? await browser.context.newPage();
  const problems = [];
  const consoleErrors = [];
  const onError = (err) => problems.push(`uncaught: ${err.message}`);
  const onConsole = (msg) => {
    if (msg.type() === 'error') consoleErrors.push(`${msg.text()} ${msg.location().url ?? ''}`);
  };
  page.on('pageerror', onError);
  page.on('console', onConsole);
  await page.addInitScript((s) => { window.__bridgeScript = s; }, script);
  if (clock) await page.clock.install();
  await setup?.(page);
  await page.goto(url);
  const app = new PageApp(page, problems, consoleErrors, async () => {
    page.off('pageerror', onError);
    page.off('console', onConsole);
    if (!browser.page) await page.close();
  });
  if (waitForLoad === true) await app.loaded();
  else if (waitForLoad === false) await page.waitForFunction(() => window.__bridge && window.__bridge.calls.length > 0);
  return app;
}

const DEFAULT_TIMEOUT = 5000;

// Retries an assertion until it holds or the time is up.
export async function eventually(check, timeout = DEFAULT_TIMEOUT) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > end) throw err;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }
}

export class PageApp {
  constructor(page, problems, consoleErrors, release) {
    this.page = page;
    this.release = release;
    this.problems = problems;
    this.consoleErrors = consoleErrors;
    this.failingLoads = [];
  }

  // A file the test makes fail on purpose (a thumbnail that is gone): its
  // failed load is no fault of the page.
  expectFailedLoad(urlEnd) {
    this.failingLoads.push(urlEnd);
  }

  // The load commands have been answered and drawn.
  async loaded() {
    await this.page.waitForFunction(() => {
      const done = ['get_status', 'load_password', 'get_forward_settings', 'get_forward_password',
        'get_launch_state'];
      return window.__bridge && done.every((c) => window.__bridge.calls.some((x) => x.command === c));
    });
    await this.settle();
  }

  // Lets answers, events and the render they cause run to the end.
  async settle() {
    await this.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 30)));
  }

  async calls(command) {
    const all = await this.page.evaluate(() => window.__bridge.calls.map(
      ({ id, command: c, args, answered }) => ({ id, command: c, args, answered })));
    return command ? all.filter((c) => c.command === command) : all;
  }

  // Commands called after the page loaded.
  async actions() {
    // The addresses and the cameras are read at load and again on their own.
    const load = new Set(['get_status', 'load_password', 'get_forward_settings', 'get_forward_password',
      'get_launch_state', 'get_run_summary', 'get_lan_addresses', 'get_cameras']);
    return (await this.calls()).filter((c) => !load.has(c.command));
  }

  async commandNames() {
    return (await this.actions()).map((c) => c.command);
  }

  // The n-th call (0 = first) of a command, once it has been made.
  async waitForCall(command, n = 0) {
    return eventually(async () => {
      const found = await this.calls(command);
      assert.ok(found.length > n, `waiting for call ${n + 1} of ${command}`);
      return found[n];
    });
  }

  async reply(id, ok, payload) {
    await this.page.evaluate(([i, o, p]) => window.__bridge.reply(i, o, p), [id, ok, payload]);
    await this.settle();
  }

  async answer(command, answer) {
    await this.page.evaluate(([c, a]) => window.__bridge.answer(c, a), [command, answer]);
  }

  async emit(name, payload) {
    await this.page.evaluate(([n, p]) => window.__bridge.emit(n, p), [name, payload]);
    await this.settle();
  }

  locator(selector) {
    return this.page.locator(selector);
  }

  async text(selector) {
    return (await this.page.locator(selector).textContent()).trim();
  }

  async visible(selector) {
    return this.page.locator(selector).isVisible();
  }

  async disabled(selector) {
    return this.page.locator(selector).isDisabled();
  }

  async value(selector) {
    return this.page.locator(selector).inputValue();
  }

  async click(selector) {
    await this.page.locator(selector).click();
    await this.settle();
  }

  // Types like a keyboard, one key at a time, into an emptied field.
  async type(selector, text) {
    const field = this.page.locator(selector);
    await field.click();
    await field.press('Control+A');
    await field.press('Backspace');
    if (text) await field.pressSequentially(text);
    await this.settle();
  }

  // Opens a settings panel that folded into its one line while the intake runs.
  async unfold(name) {
    const summary = this.page.locator(`#fold-${name}`);
    assert.equal(await summary.getAttribute('aria-expanded'), 'false', `${name} is folded`);
    await this.click(`#fold-${name}`);
  }

  async blur(selector) {
    await this.page.locator(selector).evaluate((node) => node.blur());
    await this.settle();
  }

  // Every test ends by checking that the page threw nothing, loaded every
  // file it asked for and kept to its content security policy.
  async close() {
    await this.release();
    assert.deepEqual(this.problems, [], 'the page threw');
    const refused = this.consoleErrors.filter((line) => /Content Security Policy|Failed to load/.test(line)
      && !this.failingLoads.some((end) => line.endsWith(end)));
    assert.deepEqual(refused, [], 'the page was refused something');
  }
}

// Screenshots go to the build folder, where the lead looks at them.
export function screenshotDir() {
  const build = process.env.NORVELLE_BUILD_DIR
    || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../build/debug');
  const dir = path.join(build, 'screenshots', 'page');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Whether a person can use the control where it is now: its middle is in
// the window and nothing (the footer, say) lies over it. A switch's box is
// used through its label.
function reachable(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && (hit === el || el.contains(hit) || !!hit.closest('label')?.contains(el));
  }, selector);
}

// Turns the mouse wheel over the panels, as a person would, until every
// control has been in reach, top to bottom; returns those it never reached.
export async function wheelThroughEveryControl(page) {
  const controls = await page.evaluate(() => [...document.querySelectorAll('button, input, select')]
    .filter((el) => el.id && el.getClientRects().length > 0 && !el.closest('dialog, .dialog'))
    .map((el) => `#${el.id}`));
  const box = await page.locator('.panels').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + 20);
  const out = [];
  for (const control of controls) {
    while (!(await reachable(page, control))) {
      const before = await page.evaluate(() => document.querySelector('.panels').scrollTop);
      const atEnd = await page.evaluate(() => {
        const p = document.querySelector('.panels');
        return p.scrollTop + p.clientHeight >= p.scrollHeight - 1;
      });
      if (atEnd) {
        out.push(control);
        break;
      }
      await page.mouse.wheel(0, 60);
      await page.waitForFunction((b) => document.querySelector('.panels').scrollTop !== b, before);
    }
  }
  return out;
}
