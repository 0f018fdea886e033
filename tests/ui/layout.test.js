// The running window belongs to the pictures: the settings fold into one
// line each and open on a click, the logs take the height, the forward log
// keeps one row per picture however many attempts it took, and the latest
// pictures say when they came.

import { describe, test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { usePage, ok, screenshotDir } from './harness.js';
import { receiveEntry, forwardEntry } from './entries.js';

const open = usePage();
let app;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const FINGERPRINT = Array.from({ length: 32 }, (_, i) => (i * 7 + 16).toString(16).toUpperCase().padStart(2, '0'))
  .join(':');

// The FTP service running with FTPS allowed, a login and forwarding to a station.
const running = {
  get_status: ok({
    server_status: 'running', dest_folder: '/home/photo/Pictures/Norvelle', port: 2121,
    local_ip: '192.168.1.10', ftp_username: 'cam', auth_enabled: true,
    ftps_mode: 'allowed', certificate_fingerprint: FINGERPRINT,
  }),
  load_password: ok('campass'),
  get_forward_settings: ok({
    forward_enabled: true, forward_ip: '192.168.1.20', forward_port: 2121,
    forward_username: 'viewer', mode: 'ftp_mode', hot_folder: '',
  }),
  get_forward_password: ok('viewerpass'),
};

// Events sent in one go, drawn in one render as a burst would be.
async function emitAll(events) {
  await app.page.evaluate((all) => {
    for (const [name, payload] of all) window.__bridge.emit(name, payload);
  }, events);
  await app.settle();
}

async function fillLogs(count) {
  const events = [];
  for (let id = 1; id <= count; id += 1) {
    const stamp = `2024-05-01T13:${String(id % 60).padStart(2, '0')}:07+09:00`;
    events.push(['transfer-log-added', receiveEntry(id, { timestamp: stamp })]);
    events.push(['forward-log-added', forwardEntry(id, { timestamp: stamp })]);
  }
  await emitAll(events);
}

// How much of the log list is in sight: its box cut by the window and by the
// box that scrolls it.
function logListInSight() {
  return app.page.evaluate(() => {
    const body = document.querySelector('.log-body').getBoundingClientRect();
    const panels = document.querySelector('.panels').getBoundingClientRect();
    const top = Math.max(body.top, panels.top, 0);
    const bottom = Math.min(body.bottom, panels.bottom, window.innerHeight);
    return Math.max(0, bottom - top);
  });
}

// The control's middle is in the window and nothing lies over it.
function inReach(selector) {
  return app.page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && (hit === el || el.contains(hit));
  }, selector);
}

const FOLDS = [
  { name: 'auth', text: 'FTP認証: 認証あり (cam)・暗号化は任意', inside: '#ftp-username' },
  { name: 'folder', text: '転送先フォルダ: /home/photo/Pictures/Norvelle', inside: '#dest-folder-change' },
  { name: 'forward', text: 'GLIMMERDECK転送: 有効 → 192.168.1.20:2121', inside: '#forward-ip' },
  { name: 'certificate', text: `証明書の指紋 (SHA-256): ${FINGERPRINT.slice(0, 17)}…`, inside: '#certificate-renew' },
];

// least: the log list's height in sight at the least, the panels scrolled
// to their end where they scroll: half the window, or at the smallest size,
// where the latest pictures stay in sight with it, three rows.
const SIZES = [
  { width: 520, height: 760, least: 380, columns: 1 },
  { width: 420, height: 480, least: 140, columns: 1 },
  { width: 1280, height: 900, least: 450, columns: 2 },
];

describe('the settings while the intake runs', () => {
  for (const size of SIZES) {
    test(`fold into one line each and open on a click at ${size.width}×${size.height}`, async () => {
      app = await open({ answers: running });
      await app.page.setViewportSize(size);
      await fillLogs(30);
      await app.page.evaluate(() => {
        const panels = document.querySelector('.panels');
        panels.scrollTop = panels.scrollHeight;
      });
      await app.page.screenshot({
        path: path.join(screenshotDir(), `running-layout-${size.width}x${size.height}.png`), animations: 'disabled',
      });

      for (const fold of FOLDS) {
        assert.equal(await app.text(`#fold-${fold.name}`), fold.text);
        assert.equal(await app.visible(fold.inside), false, `${fold.inside} folded away`);
      }
      const inSight = await logListInSight();
      assert.ok(inSight >= size.least, `log list ${inSight} px in sight of ${size.height}`);
      const [settings, log] = await Promise.all(['.settings-column', '.log-panel'].map((sel) => app.page.evaluate(
        (s) => JSON.parse(JSON.stringify(document.querySelector(s).getBoundingClientRect())), sel)));
      if (size.columns === 2) assert.ok(log.left >= settings.right, 'the logs sit beside the settings');
      else assert.ok(log.top > 0 && log.left < size.width / 4, 'the logs sit below the settings');

      // A click opens each panel, its controls in reach; a second folds it.
      for (const fold of FOLDS) {
        await app.locator(`#fold-${fold.name}`).scrollIntoViewIfNeeded();
        await app.click(`#fold-${fold.name}`);
        assert.equal(await app.locator(`#fold-${fold.name}`).getAttribute('aria-expanded'), 'true');
        await app.locator(fold.inside).scrollIntoViewIfNeeded();
        assert.equal(await inReach(fold.inside), true, `${fold.inside} in reach`);
        await app.locator(`#fold-${fold.name}`).scrollIntoViewIfNeeded();
        await app.click(`#fold-${fold.name}`);
        assert.equal(await app.visible(fold.inside), false);
      }
    });
  }

  test('open from the keyboard, and open again all together when the intake stops', async () => {
    app = await open({ answers: running });
    await app.locator('#fold-folder').focus();
    await app.page.keyboard.press('Enter');
    await app.settle();
    assert.equal(await app.visible('#dest-folder-change'), true);
    await app.page.keyboard.press('Space');
    await app.settle();
    assert.equal(await app.visible('#dest-folder-change'), false);
    await app.click('#fold-forward');

    await app.emit('server-status-changed', 'stopped');
    for (const fold of FOLDS) {
      assert.equal(await app.visible(`#fold-${fold.name}`), false, `#fold-${fold.name} gone`);
      assert.equal(await app.visible(fold.inside), true, fold.inside);
    }
    // The next start folds them all, the one opened before with them.
    await app.emit('server-status-changed', 'running');
    for (const fold of FOLDS) assert.equal(await app.visible(fold.inside), false, fold.inside);
  });

  test('an error of a folded panel stays in sight', async () => {
    app = await open({ answers: { ...running, set_forward_settings: { ok: false, payload: '設定保存失敗: read-only' } } });
    await app.unfold('forward');
    await app.type('#forward-username', 'viewer2');
    await app.click('#forward-save');
    await app.click('#fold-forward');
    assert.equal(await app.text('#forward-error'), '設定保存失敗: read-only');
    assert.equal(await app.visible('#forward-error'), true);
  });
});

const RETRY = (seconds, attempt) => `接続失敗: Connection refused。${seconds} 秒後に再送します（${attempt}回目）`;
const rows = () => app.page.evaluate(() => [...document.querySelectorAll('#forward-list > li')].map((li) => ({
  name: li.querySelector('.entry-name')?.textContent,
  status: li.querySelector('.status-icon').getAttribute('data-status'),
  spins: li.querySelectorAll('.spin').length,
  attempts: li.querySelector('.entry-attempts')?.textContent ?? '',
  message: li.querySelector('.entry-message')?.textContent ?? '',
})));

describe('the forward log, one row per picture', () => {
  test('a picture retried four times, then sent, is one row: sent, with no spinner', async () => {
    app = await open({ answers: running });
    await app.click('#log-tab-forward');
    await app.emit('forward-log-added', forwardEntry(1, { status: 'sending', message: null }));
    for (let attempt = 1; attempt <= 4; attempt += 1) {
      await app.emit('forward-log-added', forwardEntry(1, { status: 'retrying', message: RETRY(6 * attempt, attempt) }));
      // Another picture goes by meanwhile: a row of its own, below or above.
      await app.emit('forward-log-added', forwardEntry(100 + attempt));
    }
    let now = await rows();
    assert.equal(now.length, 5);
    const waiting = now.find((r) => r.name === 'IMG_0001.CR3 → IMG_0001.jpg');
    assert.deepEqual([waiting.status, waiting.spins, waiting.attempts], ['retrying', 1, '試行4回']);
    assert.match(waiting.message, /24 秒後に再送します（4回目）/);

    await app.emit('forward-log-added', forwardEntry(1, { dest_filename: 'IMG_0001_1.jpg' }));
    now = await rows();
    assert.equal(now.length, 5, 'still one row for the picture');
    assert.deepEqual(now.at(-1), {
      name: 'IMG_0001.CR3 → IMG_0001_1.jpg', status: 'completed', spins: 0, attempts: '試行5回', message: '',
    });
    assert.equal(await app.text('#forward-badge'), '5', 'the badge counts pictures');
    assert.equal(await app.page.locator('#forward-list .spin').count(), 0);
  });

  test('the wait before the next try counts down, every row on one timer', async () => {
    app = await open({ answers: running }, { clock: true });
    await app.click('#log-tab-forward');
    await app.emit('forward-log-added', forwardEntry(1, { status: 'retrying', message: RETRY(24, 4) }));
    await app.emit('forward-log-added', forwardEntry(2, { status: 'retrying', message: RETRY(6, 1) }));
    // The seconds each row still shows, counted from when its entry came.
    const left = async () => (await rows()).map((r) => {
      const found = /(\d+) 秒後に再送します（(\d)回目）|まもなく再送します（(\d)回目）/.exec(r.message);
      assert.ok(found, r.message);
      return found[1] === undefined ? 0 : Number(found[1]);
    });
    assert.deepEqual(await left(), [6, 24]);
    await app.page.clock.runFor(3000);
    const [short, long] = await left();
    assert.ok(short === 3 && long === 21, `${short} and ${long} seconds left`);
    await app.page.clock.runFor(4000);
    assert.equal((await rows())[0].message.includes('まもなく再送します（1回目）'), true);
    // The next attempt's entry starts its own wait.
    await app.emit('forward-log-added', forwardEntry(2, { status: 'retrying', message: RETRY(12, 2) }));
    assert.equal((await left())[0], 12);
  });

  test('a file sent again after its row ended is a new row; a file without a picture is known by its name', async () => {
    app = await open({ answers: running });
    await app.click('#log-tab-forward');
    const noPicture = { thumbnail_id: null, source_filename: 'CLIP.MOV', dest_filename: 'CLIP.jpg' };
    await app.emit('forward-log-added', forwardEntry(1, { ...noPicture, status: 'retrying', message: RETRY(6, 1) }));
    await app.emit('forward-log-added', forwardEntry(2, { ...noPicture }));
    await app.emit('forward-log-added', forwardEntry(3, { ...noPicture, status: 'warning', message: 'プレビューを作れませんでした' }));
    const now = await rows();
    assert.deepEqual(now.map((r) => [r.status, r.attempts]), [['warning', ''], ['completed', '試行2回']]);
  });

  test('the list keeps the newest entries; a picture whose entries all left loses its row', async () => {
    app = await open({ answers: running });
    await app.click('#log-tab-forward');
    const events = [['forward-log-added', forwardEntry(1, { status: 'retrying', message: RETRY(6, 1) })]];
    for (let id = 2; id <= 201; id += 1) events.push(['forward-log-added', forwardEntry(id)]);
    await emitAll(events.slice(0, 100));
    await emitAll(events.slice(100));
    const now = await rows();
    assert.equal(now.length, 200);
    assert.equal(now.at(-1).name, 'IMG_0002.CR3 → IMG_0002.jpg');
    assert.equal(await app.text('#forward-badge'), '200');
    await app.click('#clear-button');
    assert.equal((await rows()).length, 0);
    assert.equal(await app.visible('#forward-badge'), false);
  });
});

describe('when the latest pictures came', () => {
  test('the time and how long ago, kept current', async () => {
    app = await open({ answers: running }, {
      setup: (page) => page.clock.install({ time: new Date('2024-05-01T13:28:30+09:00') }),
    });
    assert.equal(await app.visible('#latest-receive-time'), false, 'nothing before a picture');
    await app.emit('transfer-log-added', receiveEntry(1, { timestamp: '2024-05-01T13:26:27+09:00' }));
    await app.emit('forward-log-added', forwardEntry(1, { timestamp: '2024-05-01T04:28:10Z' }));
    assert.equal(await app.text('#latest-receive-time'), '13:26:27（2分前）');
    assert.equal(await app.text('#latest-forward-time'), '13:28:10（たった今）');
    await app.page.clock.runFor(60_000);
    assert.equal(await app.text('#latest-receive-time'), '13:26:27（3分前）');
    assert.equal(await app.text('#latest-forward-time'), '13:28:10（1分前）');
    await app.page.clock.runFor(3600_000);
    assert.equal(await app.text('#latest-receive-time'), '13:26:27（1時間前）');
  });
});
