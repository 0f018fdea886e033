// Passwords in the real window: typed, saved, tested against a real station
// (once wrong), used by a camera, and loaded again at the next start. They
// appear in the two password fields and nowhere else in the page: not in the
// markup, in another field, in any text, in storage; and not in the program's
// output at trace level.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  Program, freePort, makeHome, saveStartSettings, startDisplay, startStation, waitFor,
} from './desktop.mjs';

const run = promisify(execFile);
const secret = (what) => `${what}-${randomBytes(8).toString('hex')}`;

// Where in the page any of `secrets` shows, outside the two password fields.
function leaksInPage(page, secrets) {
  return page.evaluate((list) => {
    const allowed = new Set(['ftp-password', 'forward-password']);
    const found = [];
    const look = (where, text) => {
      for (const s of list) if (String(text ?? '').includes(s)) found.push(`${s} in ${where}`);
    };
    look('the markup', document.documentElement.outerHTML);
    look('the text', document.documentElement.textContent);
    look('the title', document.title);
    for (const el of document.querySelectorAll('*')) {
      if (allowed.has(el.id)) continue;
      if ('value' in el) look(`the value of ${el.tagName.toLowerCase()}#${el.id}`, el.value);
      for (const a of el.attributes) look(`attribute ${a.name} of #${el.id}`, a.value);
    }
    look('localStorage', JSON.stringify({ ...localStorage }));
    look('sessionStorage', JSON.stringify({ ...sessionStorage }));
    look('cookies', document.cookie);
    look('the window name', window.name);
    look('the address', location.href);
    return found;
  }, secrets);
}

describe('passwords in the page', () => {
  const ftpPassword = secret('ftp');
  const forwardPassword = secret('forward');
  const wrongForward = secret('wrong-forward');
  const wrongLogin = secret('wrong-login');
  const secrets = [ftpPassword, forwardPassword, wrongForward, wrongLogin];
  let screen;
  let home;
  let program;
  let station;
  let stationPort;
  let ftpPort;
  let picture;
  const outputs = [];

  const start = async () => {
    program = new Program({ display: screen.display, home, debugPort: await freePort(), env: { NORVELLE_LOG: 'trace' } });
    const page = await program.page();
    await page.waitForSelector('#status-badge[data-status]');
    return page;
  };
  const stop = async () => {
    await program.kill();
    outputs.push(program.output);
  };

  before(async () => {
    screen = await startDisplay();
    home = makeHome();
    station = await startStation(path.join(home.home, 'station'), 'viewer', forwardPassword);
    stationPort = station.port;
    ({ port: ftpPort } = await saveStartSettings(home));
    picture = path.join(home.home, 'IMG_0001.JPG');
    await run('convert', ['-size', '1200x1000', 'gradient:plum-olive', '-quality', '85', picture]);
  });
  after(async () => {
    if (program && program.exitCode === undefined) await stop();
    station?.stop();
    screen?.stop();
    home?.remove();
  });

  it('keeps both passwords to their fields, through use and a restart', async () => {
    let page = await start();

    await page.fill('#ftp-username', 'cam');
    await page.fill('#ftp-password', ftpPassword);
    await page.click('#ftp-save');
    await waitFor('the FTP password in the credential store', async () =>
      (await program.call('load_password')).value === ftpPassword);

    await page.fill('#forward-ip', '127.0.0.1');
    await page.fill('#forward-port', String(stationPort));
    await page.fill('#forward-username', 'viewer');
    await page.fill('#forward-password', wrongForward);
    await page.click('#test-button');
    await page.waitForFunction(() => document.querySelector('#test-result').textContent.trim() !== '', null,
      { timeout: 30000 });
    const refusal = await page.textContent('#test-result');
    assert.doesNotMatch(refusal, /接続成功/);
    // What to do first, the station's own words after it.
    assert.match(refusal, /FTPログイン失敗: 転送先がログインを拒否しました。転送設定のユーザー名とパスワードを確認してください（530 .*）$/);
    assert.deepEqual(await leaksInPage(page, [forwardPassword, ftpPassword, wrongLogin]), []);

    await page.fill('#forward-password', forwardPassword);
    await page.click('#forward-save');
    await page.click('#test-button');
    await page.waitForFunction(() => document.querySelector('#test-result').textContent.includes('接続成功'), null,
      { timeout: 30000 });
    await page.click('label.switch:has(#forward-enabled)');
    await page.waitForFunction(() => document.querySelector('#forward-enabled').checked);

    // With both credentials set the service starts without the open-door dialog.
    await page.click('#start-button');
    await page.waitForSelector('#status-badge[data-status="running"]', { timeout: 20000 });
    const url = `ftp://127.0.0.1:${ftpPort}/`;
    await assert.rejects(run('curl', ['-sS', '--max-time', '30', '-u', `cam:${wrongLogin}`, '-T', picture, url]));
    await run('curl', ['-sS', '--max-time', '60', '-u', `cam:${ftpPassword}`, '-T', picture, url]);
    await page.waitForFunction(() => [...document.querySelectorAll('#receive-list li')].some((li) =>
      li.querySelector('.entry-name')?.textContent === 'IMG_0001.JPG'), null, { timeout: 30000 });
    await page.click('#log-tab-forward');
    await page.waitForFunction(() => [...document.querySelectorAll('#forward-list li')].some((li) =>
      li.querySelector('.status-icon')?.getAttribute('data-status') === 'completed'), null, { timeout: 60000 });

    // The fields hold what was typed (so the search below looks at real values)...
    assert.equal(await page.inputValue('#ftp-password'), ftpPassword);
    assert.equal(await page.inputValue('#forward-password'), forwardPassword);
    assert.equal(await page.getAttribute('#ftp-password', 'type'), 'password');
    // ...and nothing else does.
    assert.deepEqual(await leaksInPage(page, secrets), []);
    await stop();

    // The next start reads both back from the credential store into their fields.
    page = await start();
    await page.waitForFunction(([a, b]) => document.querySelector('#ftp-password').value === a
      && document.querySelector('#forward-password').value === b, [ftpPassword, forwardPassword], { timeout: 20000 });
    assert.equal(await page.getAttribute('#ftp-password', 'type'), 'password');
    assert.equal(await page.getAttribute('#forward-password', 'type'), 'password');
    assert.deepEqual(await leaksInPage(page, secrets), []);
    // Shown in clear, they are still only in their fields.
    await page.click('#ftp-password-eye');
    await page.click('#forward-password-eye');
    assert.equal(await page.getAttribute('#ftp-password', 'type'), 'text');
    assert.equal(await page.getAttribute('#forward-password', 'type'), 'text');
    assert.deepEqual(await leaksInPage(page, secrets), []);
    await stop();

    // The program's own output, page console included, at trace level, and
    // its log files, which the user may send anyone.
    const output = outputs.join('\n');
    assert.match(output, /command set_forward_password/);  // trace really was on
    const logDir = path.join(home.env.XDG_DATA_HOME, 'jp.quorlis.norvelle', 'logs');
    const logFiles = readdirSync(logDir).map((f) => readFileSync(path.join(logDir, f), 'utf8')).join('\n');
    assert.match(logFiles, /command set_forward_password/);
    for (const s of secrets) {
      assert.equal(output.includes(s), false, `${s} in the program's output`);
      assert.equal(logFiles.includes(s), false, `${s} in the log file`);
    }
    console.log(`secrets in the page: 4 passwords typed, saved, tested (once wrong), used by a camera (once wrong) `
      + `and loaded at a restart; found outside the two password fields: 0; in ${output.length} bytes of output `
      + `and ${logFiles.length} bytes of log files: 0`);
  });
});
