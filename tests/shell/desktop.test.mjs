// The desktop program under Xvfb: its window, single instance, close and quit,
// the tray, the page reaching the core, and the page kept to its own scheme.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  Program, buildDir, freePort, geometry, groupAlive, makeHome, programPath, screenshot, sleep, sourceDir,
  startDisplay, startTray, trayIcon, visibleWindows, waitFor, x,
} from './desktop.mjs';
import { wheelThroughEveryControl } from '../ui/harness.js';

const run = promisify(execFile);
const shots = path.join(buildDir, 'screenshots', 'desktop');
mkdirSync(shots, { recursive: true });

async function closeWindow(display, id) {
  await run('/usr/bin/python3', [path.join(sourceDir, 'tests/shell/wm_close.py'), id], { env: { ...process.env, DISPLAY: display } });
}

describe('the program without a tray', () => {
  let screen;
  let home;
  let program;

  // The desktop's "open this folder" goes through xdg-open; this one only
  // notes what it was asked to open (no file manager runs here).
  let opened;
  before(async () => {
    screen = await startDisplay();
    home = makeHome();
    const bin = path.join(home.home, 'bin');
    mkdirSync(bin);
    opened = path.join(home.home, 'opened');
    writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opened}'\n`);
    chmodSync(path.join(bin, 'xdg-open'), 0o755);
    program = new Program({
      display: screen.display, home, debugPort: await freePort(), env: { PATH: `${bin}:${process.env.PATH}` },
    });
  });
  after(async () => {
    await program?.kill();
    screen?.stop();
    home?.remove();
  });

  it('shows its window with title and size, and runs on without a notification area', async () => {
    const [id] = await waitFor('the window', async () => {
      const w = await visibleWindows(screen.display);
      return w.length ? w : null;
    });
    const g = await geometry(screen.display, id);
    assert.equal(g.WIDTH, 520);
    assert.equal(g.HEIGHT, 760);
    // centred on the 1280 x 1024 screen
    assert.equal(g.X, (1280 - 520) / 2);
    assert.equal(g.Y, (1024 - 760) / 2);
    const hints = await x(screen.display, 'xprop', '-id', id, 'WM_NORMAL_HINTS');
    assert.match(hints, /minimum size: 420 by 480/);
    assert.match(program.output, /no notification area; running without a tray icon/);
  });

  it('carries the page\'s calls to the core and the core\'s events back', async () => {
    const status = await program.call('get_status');
    assert.equal(status.ok, true);
    assert.equal(status.value.server_status, 'stopped');

    const port = await freePort();
    assert.deepEqual(await program.call('set_port', { port }), { ok: true, value: null });
    await program.record('server-status-changed');
    assert.equal((await program.call('set_dest_folder', { folder: path.join(home.home, 'received') })).ok, true);
    assert.deepEqual(await program.call('start_server'), { ok: true, value: null });
    await waitFor('"running"', async () => (await program.events('server-status-changed')).includes('running'));
    const running = await program.call('get_status');
    assert.equal(running.value.server_status, 'running');
    assert.equal(running.value.port, port);

    assert.equal((await program.call('stop_server')).ok, true);
    await waitFor('"stopped"', async () => (await program.events('server-status-changed')).includes('stopped'));

    const refused = await program.call('set_port', { port: 'eighty' });
    assert.equal(refused.ok, false);
    assert.match(refused.value, /port/);
    const unknown = await program.call('format_disk');
    assert.equal(unknown.ok, false);
  });

  it('writes its log to a file and shows the log\'s folder in the file manager', async () => {
    const logs = path.join(home.env.XDG_DATA_HOME, 'jp.quorlis.norvelle', 'logs');
    const answer = await program.call('open_log_folder');
    assert.deepEqual(answer, { ok: true, value: { folder: logs, opened: true } });
    await waitFor('the file manager asked', async () => existsSync(opened));
    assert.equal(readFileSync(opened, 'utf8'), `file://${logs}\n`);
    assert.match(readFileSync(path.join(logs, 'norvelle.log'), 'utf8'), /Norvelle 1\.0\.3 \(desktop\) started/);
  });

  it('refuses an unknown option with exit code 2 and says why, before any window', async () => {
    const refused = await run(programPath, ['--frobnicate'], { env: { ...process.env, ...home.env, DISPLAY: '' } })
      .catch((e) => e);
    assert.equal(refused.code, 2);
    assert.equal(refused.stderr, "norvelle: unknown option '--frobnicate'\nTry 'norvelle --help' for the options.\n");
    const help = await run(programPath, ['--help'], { env: { ...process.env, ...home.env, DISPLAY: '' } });
    assert.match(help.stdout, /NORVELLE_LOG/);
    assert.match(help.stdout, new RegExp(`${home.env.XDG_DATA_HOME}/jp\\.quorlis\\.norvelle`));
  });

  it('keeps the page on its own scheme: no files, no network, no navigation away', async () => {
    const page = await program.page();
    const outcome = await page.evaluate(async () => {
      const tries = {};
      for (const url of ['file:///etc/passwd', 'http://127.0.0.1:9/', 'norvelle://app/../../etc/passwd',
        'norvelle://elsewhere/index.html']) {
        try {
          await fetch(url);
          tries[url] = 'fetched';
        } catch {
          tries[url] = 'refused';
        }
      }
      return tries;
    });
    for (const [url, result] of Object.entries(outcome)) assert.equal(result, 'refused', url);

    await page.evaluate(() => { location.href = 'file:///etc/hostname'; }).catch(() => {});
    await sleep(500);
    assert.equal(page.url(), 'norvelle://app/index.html');
    // The policy sits first in <head>, where it is enforced.
    const policy = await page.evaluate(() => document.head.firstElementChild.getAttribute('content'));
    assert.match(policy, /default-src 'self'; script-src 'self'/);
  });

  it('at its smallest size the window shows every control to the mouse wheel', async () => {
    const page = await program.page();
    const [id] = await visibleWindows(screen.display);
    const g = await geometry(screen.display, id);
    await x(screen.display, 'xdotool', 'windowsize', id, '420', '480');
    await waitFor('the page at 420 x 480', async () =>
      (await page.evaluate(() => `${innerWidth}x${innerHeight}`)) === '420x480' || null);
    assert.deepEqual(await wheelThroughEveryControl(page), []);
    await screenshot(screen.display, path.join(shots, 'smallest-window.png'), `420x480+${g.X}+${g.Y}`);
    await x(screen.display, 'xdotool', 'windowsize', id, '520', '760');
    await waitFor('the page at 520 x 760', async () =>
      (await page.evaluate(() => `${innerWidth}x${innerHeight}`)) === '520x760' || null);
  });

  it('asks the page when the window is closed, and keeps running', async () => {
    await program.record('close-requested');
    const [id] = await visibleWindows(screen.display);
    await closeWindow(screen.display, id);
    const seen = await waitFor('close-requested', async () => {
      const e = await program.events('close-requested');
      return e.length ? e : null;
    });
    assert.deepEqual(seen, [null]);
    assert.deepEqual(await visibleWindows(screen.display), [id]);
    assert.equal(program.exitCode, undefined);
    await screenshot(screen.display, path.join(shots, 'close-dialog.png'), '520x760+380+132');
  });

  it('hides on hide_window and comes back at a second start, which leaves no process', async () => {
    await program.call('hide_window');
    await waitFor('the window hidden', async () => (await visibleWindows(screen.display)).length === 0);

    const second = new Program({ display: screen.display, home });
    assert.equal(await Promise.race([second.exited, sleep(20000).then(() => 'still running')]), 0);
    assert.equal(await groupAlive(second.pid), false);
    await waitFor('the window shown again', async () => (await visibleWindows(screen.display)).length === 1);
    assert.equal(program.exitCode, undefined);
  });

  it('waits at a second start for a first one that is still starting, then hands over', async () => {
    // A first instance busy before its event loop runs (as while the keyring
    // asks to be unlocked) answers nothing: stopped here for longer than a
    // second start used to wait.
    process.kill(program.pid, 'SIGSTOP');
    const second = new Program({ display: screen.display, home });
    try {
      assert.equal(await Promise.race([second.exited, sleep(10000).then(() => 'still waiting')]), 'still waiting');
    } finally {
      process.kill(program.pid, 'SIGCONT');
    }
    assert.equal(await Promise.race([second.exited, sleep(20000).then(() => 'still running')]), 0);
    assert.equal(await groupAlive(second.pid), false);
    await waitFor('the window shown', async () => (await visibleWindows(screen.display)).length === 1);
    assert.equal(program.exitCode, undefined);
  });

  it('offers the system folder picker: the chosen folder, or null when cancelled', async () => {
    const page = await program.page();
    const pick = () => page.evaluate(() => {
      window.__picked = 'pending';
      import('./bridge.js').then((b) => b.pickFolder()).then((p) => { window.__picked = p; });
    });
    const picked = () => waitFor('the picker\'s answer', async () => {
      const v = await page.evaluate(() => window.__picked);
      return v === 'pending' ? null : { v };
    });
    const dialog = () => waitFor('the picker', async () => {
      const [main] = await visibleWindows(screen.display);
      const ours = await x(screen.display, 'xdotool', 'search', '--onlyvisible', '--class', 'norvelle').catch(() => '');
      return ours.split('\n').find((id) => id && id !== main) ?? null;
    });

    mkdirSync(path.join(home.home, 'Shoot 2026'), { recursive: true });
    await pick();
    // No window manager gives the dialog focus; do it as one would.
    await x(screen.display, 'xdotool', 'windowfocus', '--sync', await dialog());
    await sleep(300);
    await screenshot(screen.display, path.join(shots, 'folder-picker.png'));
    await x(screen.display, 'xdotool', 'type', '--delay', '20', path.join(home.home, 'Shoot 2026'));
    await x(screen.display, 'xdotool', 'key', 'Return');
    assert.deepEqual(await picked(), { v: path.join(home.home, 'Shoot 2026') });

    await pick();
    await x(screen.display, 'xdotool', 'windowfocus', '--sync', await dialog());
    await sleep(300);
    await x(screen.display, 'xdotool', 'key', 'Escape');
    assert.deepEqual(await picked(), { v: null });
  });

  it('ends with code 0 at quit_app, taking the web engine\'s helpers with it', async () => {
    const pgid = program.pid;
    program.call('quit_app').catch(() => {}); // never answered: the process ends
    assert.equal(await Promise.race([program.exited, sleep(10000).then(() => 'still running')]), 0, program.output);
    await waitFor('no process left', async () => !(await groupAlive(pgid)), { timeout: 10000 });
  });
});

describe('the program after a crash', () => {
  it('starts although the last run left its lock and socket behind', async () => {
    const screen = await startDisplay();
    const home = makeHome();
    try {
      const first = new Program({ display: screen.display, home });
      await waitFor('the first window', async () => (await visibleWindows(screen.display)).length === 1);
      await first.kill('SIGKILL');
      await waitFor('no window', async () => (await visibleWindows(screen.display)).length === 0);

      const next = new Program({ display: screen.display, home });
      try {
        await waitFor('the window after the crash', async () => (await visibleWindows(screen.display)).length === 1);
        assert.equal(next.exitCode, undefined);
      } finally {
        await next.kill();
      }
    } finally {
      screen.stop();
      home.remove();
    }
  });
});

describe('the program with a tray', () => {
  let screen;
  let tray;
  let home;
  let program;
  let icon;

  before(async () => {
    screen = await startDisplay();
    tray = await startTray(screen.display);
    home = makeHome();
    program = new Program({ display: screen.display, home, debugPort: await freePort() });
    await waitFor('the window', async () => (await visibleWindows(screen.display)).length === 1);
    icon = await waitFor('the tray icon', () => trayIcon(screen.display));
  });
  after(async () => {
    await program?.kill();
    tray?.stop();
    screen?.stop();
    home?.remove();
  });

  const centre = () => [String(icon.X + Math.floor(icon.WIDTH / 2)), String(icon.Y + Math.floor(icon.HEIGHT / 2))];

  it('shows its tooltip over the icon', async () => {
    assert.doesNotMatch(program.output, /no notification area/);
    await x(screen.display, 'xdotool', 'mousemove', ...centre());
    const tip = await waitFor('the tooltip', async () => {
      const ids = await visibleWindows(screen.display, '.*').catch(() => []);
      for (const id of ids) {
        const type = await x(screen.display, 'xprop', '-id', id, '_NET_WM_WINDOW_TYPE').catch(() => '');
        if (type.includes('TOOLTIP')) return id;
      }
      return null;
    }, { timeout: 8000 });
    assert.ok(tip);
    await screenshot(screen.display, path.join(shots, 'tray-tooltip.png'), '320x90+0+934');
  });

  it('shows the hidden window on a left click, and not on a right click', async () => {
    await program.call('hide_window');
    await waitFor('the window hidden', async () => (await visibleWindows(screen.display)).length === 0);

    await x(screen.display, 'xdotool', 'mousemove', ...centre(), 'click', '3');
    await sleep(800);
    assert.deepEqual(await visibleWindows(screen.display), []);
    await screenshot(screen.display, path.join(shots, 'tray-menu.png'), '320x160+0+864');
    await x(screen.display, 'xdotool', 'key', 'Escape');
    await sleep(300);

    await x(screen.display, 'xdotool', 'mousemove', ...centre(), 'click', '1');
    await waitFor('the window shown', async () => (await visibleWindows(screen.display)).length === 1);
  });
});
