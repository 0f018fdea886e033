// The whole road through the real window: forwarding set up and the FTP
// service started from the page (through the no-auth dialog), a real RAW file
// and a JPEG taken with the camera turned uploaded with curl, both log entries
// seen on the page with their thumbnails, upright. Screenshots of the window's
// main states go to the build folder.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  Program, buildDir, freePort, geometry, makeHome, saveStartSettings, screenshot, sourceDir, startDisplay,
  startStation, visibleWindows, waitFor, x,
} from './desktop.mjs';

const run = promisify(execFile);
const shots = path.join(buildDir, 'screenshots', 'desktop');
mkdirSync(shots, { recursive: true });
const samples = process.env.NORVELLE_SAMPLES || path.resolve(sourceDir, '../shared/samples');
const raw = path.join(samples, 'raw/cr3/exiv2_Canon-R6-pruned.CR3');

describe('the page in the real window', () => {
  let screen;
  let home;
  let program;
  let station;
  let stationRoot;
  let stationPort;
  let ftpPort;
  let window;

  const shot = (name) => x(screen.display, 'import', '-window', window, path.join(shots, `${name}.png`));

  before(async () => {
    screen = await startDisplay();
    home = makeHome();
    stationRoot = path.join(home.home, 'station');
    station = await startStation(stationRoot, 'viewer', 'secret');
    stationPort = station.port;
    // The program starts with a destination folder and a free port saved.
    ({ port: ftpPort } = await saveStartSettings(home));
    program = new Program({ display: screen.display, home, debugPort: await freePort() });
    [window] = await waitFor('the window', async () => {
      const w = await visibleWindows(screen.display);
      return w.length ? w : null;
    });
  });
  after(async () => {
    await program?.kill();
    station?.stop();
    screen?.stop();
    home?.remove();
  });

  it('receives and forwards a RAW file started from the page', async () => {
    const page = await program.page();
    await page.waitForSelector('#status-badge[data-status="stopped"]');
    await page.waitForFunction((p) => document.querySelector('#port-field').value === String(p), ftpPort);
    await shot('stopped-ftp-mode');

    await page.fill('#forward-ip', '127.0.0.1');
    await page.fill('#forward-port', String(stationPort));
    await page.fill('#forward-username', 'viewer');
    await page.fill('#forward-password', 'secret');
    await page.click('#forward-save');
    await page.click('#test-button');
    await page.waitForFunction(() => document.querySelector('#test-result').textContent.includes('接続成功'));
    await page.click('label.switch:has(#forward-enabled)');
    await page.waitForFunction(() => document.querySelector('#forward-enabled').checked);

    await page.click('#start-button');
    await page.waitForSelector('#no-auth-dialog:not([hidden])');
    await shot('no-auth-dialog');
    await page.click('#no-auth-start');
    await page.waitForSelector('#status-badge[data-status="running"]', { timeout: 20000 }).catch(async (e) => {
      throw new Error(`not running: ${await page.textContent('#error-line')}\n${program.output.slice(-3000)}`);
    });

    await run('curl', ['-sS', '--max-time', '60', '-T', raw, `ftp://127.0.0.1:${ftpPort}/`]);
    const name = path.basename(raw);
    await page.waitForFunction((n) => [...document.querySelectorAll('#receive-list li')].some((li) =>
      li.querySelector('.entry-name')?.textContent === n
      && li.querySelector('.status-icon')?.getAttribute('data-status') === 'completed'), name, { timeout: 30000 });

    await page.click('#log-tab-forward');
    await page.waitForFunction(() => [...document.querySelectorAll('#forward-list li')].some((li) =>
      li.querySelector('.status-icon')?.getAttribute('data-status') === 'completed'), null, { timeout: 60000 });
    const sent = readdirSync(stationRoot);
    assert.equal(sent.length, 1);
    assert.match(sent[0], /\.jpe?g$/i);
    // Give the new row's slide-in time to end before the picture.
    await new Promise((r) => setTimeout(r, 400));
    await shot('running-forward-log');
    await page.click('#log-tab-receive');
    await new Promise((r) => setTimeout(r, 300));
    await shot('running-receive-log');

    // A JPEG stored 1600 x 1200 with red on the left and blue on the right,
    // taken with the camera turned (orientation 6): upright, red is on top.
    const sideways = path.join(home.home, 'DSC00002.JPG');
    await run('convert', ['-size', '800x1200', 'xc:#dc1e1e', '-size', '800x1200', 'xc:#2828dc', '+append',
      '-quality', '92', sideways]);
    await run('exiftool', ['-q', '-overwrite_original', '-n', '-IFD0:Orientation=6', sideways]);
    await run('curl', ['-sS', '--max-time', '60', '-T', sideways, `ftp://127.0.0.1:${ftpPort}/`]);
    const thumbnail = async (file) => {
      const selector = `#receive-list > li.entry-picture[title="${file}"] img.thumb-img.loaded`;
      await page.waitForSelector(selector, { timeout: 30000 });
      return page.$eval(selector, (img) => {
        const canvas = document.createElement('canvas');
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        const g = canvas.getContext('2d');
        g.drawImage(img, 0, 0);
        const at = (fx, fy) => [...g.getImageData(Math.floor(fx * canvas.width), Math.floor(fy * canvas.height), 1, 1).data]
          .slice(0, 3);
        return { width: img.naturalWidth, height: img.naturalHeight, top: at(0.5, 0.25), bottom: at(0.5, 0.75),
          src: img.getAttribute('src') };
      });
    };
    const rawThumb = await thumbnail(name);
    assert.deepEqual([rawThumb.width, rawThumb.height], [160, 106]);
    const upright = await thumbnail('DSC00002.JPG');
    assert.deepEqual([upright.width, upright.height], [120, 160]);
    const reddish = ([r, g, b]) => r > 170 && g < 80 && b < 80;
    const bluish = ([r, g, b]) => b > 170 && r < 80 && g < 80;
    assert.ok(reddish(upright.top), `top ${upright.top}`);
    assert.ok(bluish(upright.bottom), `bottom ${upright.bottom}`);
    // The latest received picture is the JPEG, the same image as its row's.
    await page.waitForFunction((src) => document.querySelector('#latest-receive img.thumb-img.loaded')
      ?.getAttribute('src') === src, upright.src);
    assert.equal(await page.textContent('#latest-receive-name'), 'DSC00002.JPG');
    await new Promise((r) => setTimeout(r, 400));  // the new row's slide-in
    await shot('running-thumbnails');
    // At the window's smallest size.
    const before = await geometry(screen.display, window);
    await x(screen.display, 'xdotool', 'windowsize', window, '420', '480');
    await waitFor('the page at 420 x 480', async () =>
      (await page.evaluate(() => `${innerWidth}x${innerHeight}`)) === '420x480' || null);
    await new Promise((r) => setTimeout(r, 300));
    const g = await geometry(screen.display, window);
    await screenshot(screen.display, path.join(shots, 'smallest-running-thumbnails.png'), `420x480+${g.X}+${g.Y}`);
    await x(screen.display, 'xdotool', 'windowsize', window, String(before.WIDTH), String(before.HEIGHT));

    await page.click('#stop-button');
    await page.waitForSelector('#status-badge[data-status="stopped"]', { timeout: 20000 });
    await page.click('#tab-hot');
    await page.waitForSelector('#hot-panels:not([hidden])');
    await shot('hot-folder-mode');
  });
});
