// Drives the desktop program for tests and benchmarks: a display of its own
// (Xvfb), an optional tray host (trayer), the program in a process group of its
// own with its own home, and the page reached over the web engine's debugging
// port with the page's own bridge module.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.NORVELLE_SOURCE_DIR || path.resolve(here, '../..');
export const buildDir = process.env.NORVELLE_BUILD_DIR || path.join(sourceDir, 'build/debug');
export const programPath = process.env.NORVELLE_PROGRAM || path.join(buildDir, 'src/shell/norvelle');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, check, { timeout = 20000, every = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(every);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Xvfb picks a free display number itself and writes it to fd 3.
export async function startDisplay() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  const display = `:${number}`;
  return {
    display,
    env: { DISPLAY: display },
    stop: () => xvfb.kill('SIGTERM'),
  };
}

// trayer at the bottom edge (the window opens at 0,0 without a window manager,
// so it never covers the tray).
export async function startTray(display) {
  const trayer = spawn('trayer', ['--edge', 'bottom', '--align', 'left', '--widthtype', 'pixel', '--width', '120',
    '--heighttype', 'pixel', '--height', '32'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  await sleep(500);
  return { stop: () => trayer.kill('SIGTERM') };
}

export async function x(display, command, ...args) {
  const { stdout } = await run(command, args, { env: { ...process.env, DISPLAY: display } });
  return stdout.trim();
}

// The visible top-level windows of the program with this title.
export async function visibleWindows(display, title = '^Norvelle$') {
  try {
    const out = await x(display, 'xdotool', 'search', '--onlyvisible', '--name', title);
    return out ? out.split('\n') : [];
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

export async function geometry(display, id) {
  const out = await x(display, 'xdotool', 'getwindowgeometry', '--shell', id);
  return Object.fromEntries(out.split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
}

// The tray icon: a small window of ours docked in the tray at the bottom edge
// of the 1024-pixel-high screen; its geometry, or null while it is not there
// (xdotool fails while no window of ours is visible: waitFor asks again).
export async function trayIcon(display) {
  const ours = await x(display, 'xdotool', 'search', '--onlyvisible', '--class', 'norvelle');
  for (const id of ours.split('\n')) {
    const g = await geometry(display, id);
    if (g.HEIGHT <= 32 && g.Y >= 1024 - 32) return g;
  }
  return null;
}

// One program process with a home of its own. `home` may be shared between
// two starts to meet the same single-instance lock.
export function makeHome() {
  const home = mkdtempSync(path.join(tmpdir(), 'norvelle-desktop-'));
  const runtimeDir = path.join(home, 'run');
  mkdirSync(runtimeDir, { mode: 0o700 });
  return {
    home,
    env: {
      HOME: home,
      XDG_RUNTIME_DIR: runtimeDir,
      XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
    },
    remove: () => rmSync(home, { recursive: true, force: true }),
  };
}

export class Program {
  constructor({ display, home, debugPort, args = [], env = {}, program = programPath }) {
    this.output = '';
    this.exitCode = undefined;
    this.child = spawn(program, args, {
      // A process group of its own, so the web engine's helpers end with it.
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: {
        ...process.env,
        ...home.env,
        DISPLAY: display,
        NORVELLE_LOG: process.env.NORVELLE_LOG || 'info',
        QTWEBENGINE_DISABLE_SANDBOX: '1',
        QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
        ...(debugPort ? { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}` } : {}),
        ...env,
      },
    });
    this.debugPort = debugPort;
    const keep = (d) => { this.output += d; };
    this.child.stdout.on('data', keep);
    this.child.stderr.on('data', keep);
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => {
      this.exitCode = code ?? signal;
      resolve(this.exitCode);
    }));
  }

  get pid() { return this.child.pid; }

  // The page, reached through the debugging port once it has loaded its bridge.
  async page() {
    if (this.pageHandle) return this.pageHandle;
    this.browser = await waitFor('the debugging port', async () =>
      chromium.connectOverCDP(`http://127.0.0.1:${this.debugPort}`, { noDefaults: true }));
    const page = await waitFor('the page', async () => this.browser.contexts()[0]?.pages()
      .find((p) => p.url().startsWith('norvelle://app/')));
    await page.waitForFunction(() => document.readyState === 'complete');
    this.pageHandle = page;
    return page;
  }

  // Calls a command through the page's own bridge; resolves with
  // { ok, value } so refusals can be checked too.
  async call(command, args = {}) {
    const page = await this.page();
    return page.evaluate(async ([c, a]) => {
      const bridge = await import('./bridge.js');
      try {
        return { ok: true, value: await bridge.call(c, a) };
      } catch (err) {
        return { ok: false, value: bridge.errorText(err) };
      }
    }, [command, args]);
  }

  // Starts recording an event's payloads in the page; `events(name)` reads them.
  async record(name) {
    const page = await this.page();
    await page.evaluate(async (n) => {
      const bridge = await import('./bridge.js');
      window.__recorded = window.__recorded || {};
      window.__recorded[n] = [];
      bridge.subscribe(n, (p) => window.__recorded[n].push(p));
    }, name);
  }

  async events(name) {
    const page = await this.page();
    return page.evaluate((n) => (window.__recorded && window.__recorded[n]) || [], name);
  }

  // Ends the whole process group.
  async kill(signal = 'SIGKILL') {
    if (this.browser) await this.browser.close().catch(() => {});
    try {
      process.kill(-this.child.pid, signal);
    } catch {
      // already gone
    }
    await Promise.race([this.exited, sleep(5000)]);
  }
}

// Whether any process of the group is still alive.
export async function groupAlive(pgid) {
  try {
    const { stdout } = await run('pgrep', ['-g', String(pgid)]);
    return stdout.trim() !== '';
  } catch {
    return false;
  }
}

export async function screenshot(display, file, crop) {
  const args = ['-window', 'root'];
  if (crop) args.push('-crop', crop);
  await x(display, 'import', ...args, file);
}

// A viewer station (pyftpdlib) on a free port, serving `root`.
export async function startStation(root, user, password) {
  const port = await freePort();
  mkdirSync(root, { recursive: true });
  const child = spawn('/usr/bin/python3', [path.join(sourceDir, 'tests/support/station.py'), String(port), root,
    user, password], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve) => child.stdout.once('data', resolve));
  return { port, stop: () => child.kill() };
}

// The settings the program finds at start: a destination folder of the
// home's own (created) and a free port. Returns { dest, port }.
export async function saveStartSettings(home) {
  const dest = path.join(home.home, 'received');
  mkdirSync(dest, { recursive: true });
  const port = await freePort();
  const data = path.join(home.env.XDG_DATA_HOME, 'jp.quorlis.norvelle');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ dest_folder: dest, port }));
  return { dest, port };
}
