// Quitting and starting again in the real window, one home for three starts:
// the tray's "終了" with a picture the station never took asks first; the next
// start says how many pictures wait and resumes the intake; with the switch
// "起動時に受信を開始" on, the start after that starts the intake by itself.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  Program, buildDir, freePort, geometry, makeHome, saveStartSettings, sleep, startDisplay, startTray,
  trayIcon, visibleWindows, waitFor, x,
} from './desktop.mjs';

const run = promisify(execFile);
const shots = path.join(buildDir, 'screenshots', 'desktop');
mkdirSync(shots, { recursive: true });

describe('quitting and starting again', () => {
  let screen;
  let tray;
  let home;
  let program;
  let ftpPort;
  let settingsFile;

  const start = async () => {
    program = new Program({ display: screen.display, home, debugPort: await freePort() });
    await waitFor('the window', async () => (await visibleWindows(screen.display)).length === 1);
    return program.page();
  };
  const unsent = async () => (await program.call('count_unsent')).value?.unsent_count;

  before(async () => {
    screen = await startDisplay();
    tray = await startTray(screen.display);
    home = makeHome();
    let dest;
    ({ dest, port: ftpPort } = await saveStartSettings(home));
    // Forwarding on, to a station that is not there: every picture waits.
    settingsFile = path.join(home.env.XDG_DATA_HOME, 'jp.quorlis.norvelle', 'settings.json');
    writeFileSync(settingsFile, JSON.stringify({
      dest_folder: dest, port: ftpPort, forward_enabled: true, forward_ip: '127.0.0.1', forward_port: await freePort(),
    }));
  });
  after(async () => {
    await program?.kill();
    tray?.stop();
    screen?.stop();
    home?.remove();
  });

  it('asks before the tray\'s quit leaves a picture unsent, and says so at the next start', async () => {
    const page = await start();
    assert.deepEqual(await program.call('start_server'), { ok: true, value: null });
    const picture = path.join(home.home, 'DSC00001.JPG');
    await run('convert', ['-size', '1600x1200', 'xc:#3366cc', '-quality', '90', picture]);
    await run('curl', ['-sS', '--max-time', '60', '-T', picture, `ftp://127.0.0.1:${ftpPort}/`]);
    await waitFor('the picture counted as waiting', async () => (await unsent()) === 1);

    // The tray's menu, from the keyboard once it is open.
    const icon = await waitFor('the tray icon', () => trayIcon(screen.display));
    await x(screen.display, 'xdotool', 'mousemove', String(icon.X + Math.floor(icon.WIDTH / 2)),
      String(icon.Y + Math.floor(icon.HEIGHT / 2)), 'click', '3');
    await waitFor('the tray menu', async () => (await visibleWindows(screen.display, '.*')).length > 1);
    await x(screen.display, 'xdotool', 'key', 'Up', 'Return');

    await page.waitForSelector('#quit-dialog:not([hidden])', { timeout: 20000 });
    assert.equal((await page.textContent('#quit-message')).trim(), 'まだ送信していない写真が 1 枚あります。');
    assert.equal(program.exitCode, undefined, 'the question comes before the end');
    await x(screen.display, 'import', '-window', 'root', '-crop', '520x760+380+132', path.join(shots, 'quit-question.png'));
    await page.click('#quit-confirm');
    assert.equal(await Promise.race([program.exited, sleep(15000).then(() => 'still running')]), 0);

    const next = await start();
    await next.waitForSelector('#launch-notice:not([hidden])', { timeout: 20000 });
    assert.equal((await next.textContent('#launch-unsent')).trim(),
      '前回から未送信の写真が 1 枚あります。受信を開始すると送信します');
    assert.equal(await next.isVisible('#launch-resume'), true);
    assert.equal(await next.getAttribute('#status-badge', 'data-status'), 'stopped');
    await next.click('#launch-resume');
    await next.waitForSelector('#no-auth-dialog:not([hidden])');
    await next.click('#no-auth-start');
    await next.waitForSelector('#status-badge[data-status="running"]', { timeout: 20000 });
    assert.equal(await next.isVisible('#launch-notice'), false);
    assert.equal(await unsent(), 1, 'the resumed run still has the picture to send');
  });

  it('with "起動時に受信を開始" on, the next start starts the intake by itself', async () => {
    const page = await program.page();
    await page.click('#stop-button');
    await page.waitForSelector('#status-badge[data-status="stopped"]', { timeout: 20000 });
    await page.click('#tab-hot');
    await page.waitForSelector('#hot-panels:not([hidden])');
    await page.click('#launch-switch');
    await waitFor('the switch saved', async () => JSON.parse(readFileSync(settingsFile, 'utf8')).start_intake_at_launch);
    program.call('quit_app').catch(() => {}); // never answered: the process ends
    assert.equal(await Promise.race([program.exited, sleep(15000).then(() => 'still running')]), 0);

    const next = await start();
    await next.waitForSelector('#status-badge[data-status="running"]', { timeout: 20000 });
    assert.equal(await next.isChecked('#start-at-launch'), true);
    assert.equal(await next.isVisible('#hot-stop-button'), true);
  });
});
