// Pictures of the window's main states at its opening size, written to
// <build>/screenshots/page/ for a person to look at. Each state is also
// checked for what must be on screen in it.

import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { usePage, screenshotDir, VIEWPORT, wheelThroughEveryControl } from './harness.js';
import { receiveEntry, forwardEntry, problemEntry, unforwardedEntry } from './entries.js';
import { drawJpeg } from './pictures.js';

const open = usePage();
const dir = screenshotDir();
let app;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

async function shoot(name) {
  const file = path.join(dir, `${name}.png`);
  await app.page.screenshot({ path: file, animations: 'disabled' });
  return file;
}

// Nothing may stick out of the window: the page fills it, and only the
// panels and the log scroll inside it.
async function assertFitsWindow(viewport = VIEWPORT) {
  const size = await app.page.evaluate(() => ({
    width: document.documentElement.scrollWidth, height: document.documentElement.scrollHeight,
  }));
  assert.deepEqual(size, { width: viewport.width, height: viewport.height });
}

const withForwardTarget = {
  get_forward_settings: {
    ok: true,
    payload: {
      forward_enabled: true, forward_ip: '192.168.1.50', forward_port: 2121,
      forward_username: 'viewer', mode: 'ftp_mode', hot_folder: '',
    },
  },
  get_forward_password: { ok: true, payload: 'viewerpass' },
};

// The FTP service running with saved credentials into folder, with the forward target.
function runningWithCredentials(folder) {
  return {
    ...withForwardTarget,
    get_status: {
      ok: true,
      payload: {
        server_status: 'running', dest_folder: folder, port: 2121, local_ip: '192.168.1.20',
        ftp_username: 'cam', auth_enabled: true,
      },
    },
    load_password: { ok: true, payload: 'campass' },
  };
}

test('stopped, FTP mode', async () => {
  app = await open();
  await shoot('stopped-ftp');
  await assertFitsWindow();
  assert.equal(await app.visible('#start-button'), true);
  assert.equal(await app.visible('#no-auth-note'), true);
});

// Ten pictures in both logs, of several shapes, each made after its receive
// entry; the last forward could make no preview. Then a movie, a picture
// still arriving and a camera's problem.
async function fillLogs() {
  const shapes = [{ width: 160, height: 107 }, { width: 107, height: 160 }, { width: 160, height: 120 }];
  const names = ['DSC09812.ARW', 'DSC09813.ARW', '_MG_4410.CR2', 'IMG_0501.CR3', 'P1040022.RW2',
    'DSCF7719.RAF', 'IMG_0502.JPG', 'DSC_1204.NEF', 'IMG_0503.CR3', 'IMG_0504.CR3'];
  for (const [i, filename] of names.entries()) {
    const id = i + 1;
    open.server.thumbnails.set(id, await drawJpeg(app.page, { ...shapes[i % 3], hue: (i * 47) % 360 }));
    const stamp = `2024-05-01T14:${String(10 + i).padStart(2, '0')}:0${i % 10}+09:00`;
    const size = 18_000_000 + i * 1_300_000;
    await app.emit('transfer-log-added', receiveEntry(id, { filename, timestamp: stamp, size_bytes: size }));
    await app.emit('thumbnail-ready', { thumbnail_id: id });
    const dest = filename.replace(/\.[^.]+$/, '.jpg');
    const fields = {
      source_filename: filename, dest_filename: dest, timestamp: stamp, size_bytes: 2_400_000 + i * 90_000,
      thumbnail_ready: true,
    };
    if (i === 8) Object.assign(fields, { status: 'retrying', message: '接続失敗: Connection refused (12秒後に再試行)' });
    if (i === 9) Object.assign(fields, { status: 'warning', message: 'プレビューを作れませんでした', thumbnail_id: null });
    await app.emit('forward-log-added', forwardEntry(id, fields));
  }
  await app.emit('transfer-log-added', unforwardedEntry(13, { filename: 'MVI_0506.MP4', timestamp: '2024-05-01T14:20:40+09:00' }));
  await app.emit('transfer-log-added', receiveEntry(11, { filename: 'IMG_0505.CR3', status: 'receiving', timestamp: '2024-05-01T14:21:00+09:00' }));
  await app.emit('transfer-log-added', problemEntry(12, '192.168.1.31',
    'カメラ (192.168.1.31) のログインが拒否されました。カメラに設定したユーザー名とパスワードを確認してください',
    { timestamp: '2024-05-01T14:21:30+09:00' }));
}

// Every picture with an address has been drawn, and the rows scrolled into
// sight have had the frame that draws their content.
async function picturesDrawn() {
  await app.page.waitForFunction(() => [...document.querySelectorAll('.thumb-img[src]')]
    .every((img) => img.complete && img.naturalWidth > 0));
  await app.page.evaluate(() => new Promise((resolve) => {
    requestAnimationFrame(() => requestAnimationFrame(resolve));
  }));
}

test('running, with entries in both logs', async () => {
  app = await open({
    answers: {
      ...runningWithCredentials('C:\\Users\\photo\\Pictures\\2024-05-01 撮影会'),
    },
  });
  await fillLogs();
  await app.locator('.log-panel').scrollIntoViewIfNeeded();
  await picturesDrawn();
  await shoot('running-receive-log');
  await assertFitsWindow();
  await app.click('#log-tab-forward');
  await picturesDrawn();
  await shoot('running-forward-log');
  assert.equal(await app.text('#footer-auth'), '認証あり (cam)・暗号化なし · ローカルネットワーク専用');
  // Neither the movie, the picture still arriving nor the camera's problem
  // is the latest picture; nor are a retry and a warning the latest forward.
  assert.equal(await app.text('#latest-receive .latest-name'), 'IMG_0504.CR3');
  assert.equal(await app.text('#latest-forward .latest-name'), 'DSC_1204.jpg');
});

// Running at the smallest size, the latest pictures sit above the log
// without taking its rows: scrolled to the end, both are whole in sight, and
// every control, the two pictures with them, is in reach.
test('running with pictures at the smallest size', async () => {
  app = await open({ answers: { ...runningWithCredentials('/home/photo/Pictures') } });
  const smallest = { width: 420, height: 480 };
  await app.page.setViewportSize(smallest);
  await fillLogs();
  await assertFitsWindow(smallest);
  assert.deepEqual(await wheelThroughEveryControl(app.page), []);
  await app.page.evaluate(() => {
    const panels = document.querySelector('.panels');
    panels.scrollTop = panels.scrollHeight;
  });
  await picturesDrawn();
  await shoot('smallest-running-pictures');
  const inSight = await app.page.evaluate(() => {
    const view = document.querySelector('.panels').getBoundingClientRect();
    return ['#latest-panel', '.log-panel'].map((sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return { sel, whole: r.top >= view.top && r.bottom <= view.bottom, height: r.height };
    });
  });
  assert.deepEqual(inSight.map(({ sel, whole }) => [sel, whole]), [['#latest-panel', true], ['.log-panel', true]]);
  assert.ok(inSight[1].height >= 180, `log panel ${inSight[1].height} px high`);
  const names = await app.page.evaluate(() => [...document.querySelectorAll('.latest-name')]
    .filter((n) => n.scrollWidth > n.clientWidth).map((n) => n.textContent));
  assert.deepEqual(names, [], 'a latest name is cut at the smallest width');
});

test('hot-folder mode', async () => {
  app = await open({
    answers: {
      ...withForwardTarget,
      get_forward_settings: {
        ok: true,
        payload: { ...withForwardTarget.get_forward_settings.payload, mode: 'hot_folder_mode', hot_folder: '/home/photo/Tethering/Session 12' },
      },
    },
  });
  await shoot('hot-folder');
  await assertFitsWindow();
  assert.equal(await app.visible('#hot-folder-panel'), true);
});

// The window's smallest size: the header, the tabs and the footer stay, the
// panels scroll under the wheel, and the log keeps a few rows.
for (const mode of ['ftp_mode', 'hot_folder_mode']) {
  test(`every control in reach at the smallest size, ${mode}`, async () => {
    app = await open({
      answers: {
        ...withForwardTarget,
        get_forward_settings: {
          ok: true,
          payload: { ...withForwardTarget.get_forward_settings.payload, mode, hot_folder: '/home/photo/Tethering' },
        },
      },
    });
    const smallest = { width: 420, height: 480 };
    await app.page.setViewportSize(smallest);
    await assertFitsWindow(smallest);
    await shoot(`smallest-${mode}-top`);
    assert.deepEqual(await wheelThroughEveryControl(app.page), []);
    await shoot(`smallest-${mode}-bottom`);
    const log = await app.page.locator('.log-panel').boundingBox();
    assert.ok(log.height >= 180, `log panel ${log.height} px high`);
  });
}

// A fingerprint wraps inside its box, a line breaking only after a colon.
async function assertFingerprintWraps(selector, fingerprint) {
  const { lines, cut } = await app.page.evaluate((sel) => {
    const node = document.querySelector(sel);
    const out = [];
    let top = null;
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      for (let i = 0; i < text.length; i += 1) {
        const range = document.createRange();
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        const y = Math.round(range.getBoundingClientRect().top);
        if (y !== top) {
          out.push('');
          top = y;
        }
        out[out.length - 1] += text.data[i];
      }
    }
    return { lines: out, cut: node.scrollWidth > node.clientWidth };
  }, selector);
  assert.equal(cut, false, `${selector} sticks out`);
  assert.equal(lines.join(''), fingerprint);
  assert.ok(lines.length > 1, `${selector} on one line`);
  for (const line of lines) assert.match(line, /^([0-9A-F]{2}:)*[0-9A-F]{2}:?$/, `${selector} broke inside a byte`);
}

// FTPS on both sides at the smallest size: the two fingerprints wrap inside
// their panels, a line breaking only after a colon, and everything stays
// in reach.
test('FTPS with both certificates at the smallest size', async () => {
  const ours = Array.from({ length: 32 }, (_, i) => ((i * 37 + 11) % 256).toString(16).toUpperCase().padStart(2, '0')).join(':');
  const station = Array.from({ length: 32 }, (_, i) => ((i * 53 + 7) % 256).toString(16).toUpperCase().padStart(2, '0')).join(':');
  app = await open({
    answers: {
      ...withForwardTarget,
      get_forward_settings: {
        ok: true,
        payload: {
          ...withForwardTarget.get_forward_settings.payload, forward_tls: 'when_offered', forward_tls_fingerprint: station,
        },
      },
      get_status: {
        ok: true,
        payload: {
          server_status: 'stopped', dest_folder: '/home/photo/Pictures', port: 2121, local_ip: '192.168.1.20',
          ftp_username: 'cam', auth_enabled: true, ftps_mode: 'required', certificate_fingerprint: ours,
        },
      },
      load_password: { ok: true, payload: 'campass' },
      test_forward_connection: { ok: true, payload: { tls: true, fingerprint: station, unconfirmed: false } },
    },
  });
  const smallest = { width: 420, height: 480 };
  await app.page.setViewportSize(smallest);
  await assertFitsWindow(smallest);
  await shoot('smallest-ftps-top');
  for (const [selector, fingerprint] of [['#certificate-fingerprint', ours], ['#forward-pin-fingerprint', station]]) {
    await assertFingerprintWraps(selector, fingerprint);
  }
  assert.deepEqual(await wheelThroughEveryControl(app.page), []);
  await app.click('#test-button');
  await app.locator('#forward-panel').evaluate((panel) => panel.scrollIntoView({ block: 'end' }));
  await shoot('smallest-ftps-forward');
  const log = await app.page.locator('.log-panel').boundingBox();
  assert.ok(log.height >= 180, `log panel ${log.height} px high`);
});

// A station certificate the user is to compare, at the smallest size: it
// wraps like the others, and the button that trusts it is in reach.
test('a station certificate to confirm at the smallest size', async () => {
  const station = Array.from({ length: 32 }, (_, i) => ((i * 29 + 3) % 256).toString(16).toUpperCase().padStart(2, '0')).join(':');
  app = await open({
    answers: {
      ...withForwardTarget,
      get_forward_settings: {
        ok: true,
        payload: { ...withForwardTarget.get_forward_settings.payload, forward_tls: 'when_offered', forward_tls_fingerprint: '' },
      },
      test_forward_connection: { ok: true, payload: { tls: true, fingerprint: station, unconfirmed: true } },
    },
  });
  const smallest = { width: 420, height: 480 };
  await app.page.setViewportSize(smallest);
  await app.click('#test-button');
  await app.locator('#forward-offer-trust').waitFor({ state: 'visible' });
  await assertFitsWindow(smallest);
  await assertFingerprintWraps('#forward-offer-fingerprint', station);
  await app.locator('.panels').evaluate((panels) => { panels.scrollTop = 0; }); // the click scrolled down
  assert.deepEqual(await wheelThroughEveryControl(app.page), []);
  await app.locator('#forward-offer').evaluate((block) => block.scrollIntoView({ block: 'end' }));
  await shoot('smallest-forward-certificate-to-confirm');
});

// At the smallest width, what the user checks stays whole: the name the
// station gave the picture, the retry message with its pause and attempt,
// and the last folder of a long path.
test('long names, messages and folders at the smallest width', async () => {
  const folder = 'C:\\Users\\photographer\\Pictures\\2024 Events\\Tokyo Marathon\\Finish 撮影';
  app = await open({
    answers: {
      ...runningWithCredentials(folder),
    },
  });
  await app.page.setViewportSize({ width: 420, height: 760 });
  const message = '接続失敗: Connection refused。48 秒後に再送します（5回目）';
  await app.emit('forward-log-added', forwardEntry(1, {
    source_filename: 'MARATHON_FINISH_LINE_CAM_B_0123.CR3',
    dest_filename: 'MARATHON_FINISH_LINE_CAM_B_0123 (2).jpg', status: 'retrying', message,
  }));
  await app.click('#log-tab-forward');
  const cut = await app.page.evaluate(() => [...document.querySelectorAll(
    '#forward-list .entry-name, #forward-list .entry-detail')]
    .filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.textContent));
  assert.deepEqual(cut, []);
  assert.match(await app.text('#forward-list .entry-detail'), /（5回目）$/);
  const lastFolderInSight = await app.page.evaluate(() => {
    const box = document.querySelector('#dest-folder');
    const text = box.querySelector('bdi').firstChild;
    const last = document.createRange();
    last.setStart(text, text.length - 2);
    last.setEnd(text, text.length);
    const r = last.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    return r.left >= b.left && r.right <= b.right + 0.5;
  });
  assert.ok(lastFolderInSight, 'the last folder is cut');
  await shoot('smallest-width-long-names');
});

test('start-up failure and a port warning', async () => {
  app = await open({ answers: { start_server: { ok: false, payload: 'サーバー起動失敗: Address already in use (os error 98)' } } });
  await app.type('#ftp-username', 'cam');
  await app.type('#ftp-password', 'campass');
  await app.click('#ftp-save');
  await app.waitForCall('set_credentials');
  await app.click('#start-button');
  await app.type('#port-field', '3389');
  await shoot('start-failed');
  await assertFitsWindow();
});

test('no-auth dialog', async () => {
  app = await open();
  await app.click('#start-button');
  await shoot('no-auth-dialog');
  assert.equal(await app.visible('#no-auth-dialog'), true);
});

test('close dialog', async () => {
  app = await open({ answers: { get_status: { ok: true, payload: {
    server_status: 'running', dest_folder: '/home/photo/Pictures', port: 2121, local_ip: '192.168.1.20',
    ftp_username: '', auth_enabled: false,
  } } } });
  await app.emit('close-requested', null);
  await shoot('close-dialog');
  assert.equal(await app.visible('#close-dialog'), true);
});
