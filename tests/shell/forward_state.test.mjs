// The forwarding state in the real window and the tray while the station goes
// away and comes back: the header and the strip of the run's counts, the tray
// tooltip, and one notification as forwarding starts failing and one as it
// works again. The tray's tooltip and notifications are read from the lines
// the shell logs as it sets them (this machine has no D-Bus bindings for a
// stand-in notification service; with the tray host used here, Qt shows its
// messages as balloon windows of its own).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  Program, buildDir, freePort, makeHome, saveStartSettings, screenshot, sourceDir, startDisplay, startTray, waitFor,
} from './desktop.mjs';

const run = promisify(execFile);
const shots = path.join(buildDir, 'screenshots', 'desktop');
mkdirSync(shots, { recursive: true });

// A viewer station on a port chosen by the test, so it can come back on it.
async function station(root, port) {
  mkdirSync(root, { recursive: true });
  const child = spawn('/usr/bin/python3', [path.join(sourceDir, 'tests/support/station.py'), String(port), root,
    'viewer', 'secret'], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', (code) => reject(new Error(`station ended with ${code}`)));
  });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  return { stop: async () => { child.kill(); await ended; } };
}

// What the shell logged of the tray: every tooltip it set, every notification.
const tooltips = (program) => [...program.output.matchAll(/tray tooltip: (.*)/g)].map((m) => m[1]);
const notifications = (program) => [...program.output.matchAll(/tray notification: (.*)/g)].map((m) => m[1]);
const lastTooltip = (program) => tooltips(program).at(-1) ?? '';

describe('forwarding while the station goes away and comes back', () => {
  let screen;
  let tray;
  let home;
  let program;
  let viewer;
  let stationPort;
  let ftpPort;
  let picture = 0;

  // A JPEG of its own colour, large enough to be forwarded, uploaded as a camera does.
  async function upload() {
    picture += 1;
    const file = path.join(home.home, `DSC${String(picture).padStart(5, '0')}.JPG`);
    await run('convert', ['-size', '1600x1200', `xc:rgb(${(picture * 40) % 256},90,160)`, '-quality', '85', file]);
    await run('curl', ['-sS', '--max-time', '60', '-T', file, `ftp://127.0.0.1:${ftpPort}/`]);
  }

  const header = async (page) => (await page.isVisible('#forward-state'))
    ? page.textContent('#forward-state-text') : null;
  const count = (page, key) => page.textContent(`#count-${key} .run-count-number`);

  before(async () => {
    screen = await startDisplay();
    tray = await startTray(screen.display);
    home = makeHome();
    stationPort = await freePort();
    viewer = await station(path.join(home.home, 'station'), stationPort);
    ({ port: ftpPort } = await saveStartSettings(home));
    program = new Program({ display: screen.display, home, debugPort: await freePort() });
  });
  after(async () => {
    await program?.kill();
    await viewer?.stop();
    tray?.stop();
    screen?.stop();
    home?.remove();
  });

  it('tells in the header, the tray and one notification each way', async () => {
    const page = await program.page();
    const set = async (command, args) => assert.deepEqual(await program.call(command, args), { ok: true, value: null });
    await set('set_forward_settings', { ip: '127.0.0.1', port: stationPort, username: 'viewer', enabled: true });
    await set('set_forward_password', { password: 'secret' });
    await set('start_server');
    await page.waitForSelector('#status-badge[data-status="running"]');

    await upload();
    await page.waitForFunction(() => document.querySelector('#count-sent .run-count-number')?.textContent === '1',
      null, { timeout: 30000 });
    assert.equal(await header(page), 'すべて転送済み');
    assert.equal(await count(page, 'received'), '1');
    await waitFor('the tooltip with the counts', () => lastTooltip(program)
      === 'Norvelle - FTP受信中 | すべて転送済み | 受信 1 · 転送済み 1 · 待機中 0 · 未転送 0 · 再送中 0');

    // The station goes away; two more pictures arrive.
    await viewer.stop();
    await upload();
    await upload();
    await page.waitForFunction(() => document.querySelector('#forward-state-text')?.textContent
      .startsWith('転送できません: '), null, { timeout: 30000 });
    assert.equal(await page.getAttribute('#forward-state', 'data-state'), 'failing');
    assert.equal(await page.isVisible('#forward-retry'), true);
    assert.equal(await page.textContent('#status-label'), '受信中', 'the intake itself still receives');
    await waitFor('the tooltip to say it fails', () => /^Norvelle - FTP受信中 \| 転送できません: .+ \| 受信 3 · 転送済み 1 · /
      .test(lastTooltip(program)));
    await waitFor('the notification', () => notifications(program).length === 1);
    assert.match(notifications(program)[0], /^転送できません: 写真を転送先に送れません。再送を続けています: .+/);
    await page.waitForFunction(() => document.querySelector('#count-received .run-count-number').textContent === '3');
    assert.equal(await count(page, 'sent'), '1');
    // The whole screen: the window's header and strip, the tray's icon with its mark.
    await screenshot(screen.display, path.join(shots, 'forwarding-failing.png'));

    // A reload asks the core and shows the same.
    const before = await header(page);
    await page.reload();
    await page.waitForFunction((text) => document.querySelector('#forward-state-text')?.textContent === text
      && document.querySelector('#count-received .run-count-number').textContent === '3', before);

    // The station comes back; retry now ends the pause.
    viewer = await station(path.join(home.home, 'station'), stationPort);
    await page.click('#forward-retry');
    await page.waitForFunction(() => document.querySelector('#count-sent .run-count-number').textContent === '3',
      null, { timeout: 60000 });
    assert.equal(await header(page), 'すべて転送済み');
    assert.equal(await count(page, 'failing'), '0');
    await waitFor('the tooltip to say all is sent', () => lastTooltip(program)
      === 'Norvelle - FTP受信中 | すべて転送済み | 受信 3 · 転送済み 3 · 待機中 0 · 未転送 0 · 再送中 0');
    await waitFor('the second notification', () => notifications(program).length === 2);
    assert.equal(notifications(program)[1], '転送を再開しました: 転送先に送れるようになりました（待機中 0 枚）');
    assert.equal(notifications(program).filter((n) => n.startsWith('転送できません')).length, 1,
      'one notification for the whole outage, whatever the retries');

    // Stopped: the tooltip is the fixed one again, and the strip goes.
    await set('stop_server');
    await page.waitForSelector('#status-badge[data-status="stopped"]');
    assert.equal(await page.isVisible('#run-strip'), false);
    await waitFor('the fixed tooltip', () => lastTooltip(program) === 'Norvelle - FTP受信中');
  });
});
