// The camera card: the address at a size the camera's user can read, the
// large view of everything to type into the camera, the addresses read again
// while the window is shown, the cameras connected now, and the banner for a
// camera's problems.

import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { usePage, ok, statusAnswer, eventually, screenshotDir } from './harness.js';
import { problemEntry } from './entries.js';

const open = usePage();
let app;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const lan = (...addresses) => ok({
  local_ip: addresses[0]?.address ?? '',
  lan_addresses: addresses,
});
const wifi = { address: '192.168.1.20', interface: 'Wi-Fi' };
const cable = { address: '10.42.0.1', interface: 'イーサネット 2' };
const running = (fields = {}) => statusAnswer({ server_status: 'running', ...fields });

async function fontSize(selector) {
  return app.page.locator(selector).evaluate((n) => parseFloat(getComputedStyle(n).fontSize));
}

describe('the camera card', () => {
  test('shows the address at 32 px or more, and says so in words when there is no network', async () => {
    app = await open({ answers: { get_status: statusAnswer({ local_ip: '' }), get_lan_addresses: lan() } });
    assert.ok(await fontSize('#local-ip') >= 32);
    assert.ok(await fontSize('#port-field') >= 32);
    assert.equal(await app.text('#local-ip'), '---.---.---.---');
    assert.equal(await app.text('#no-network'), 'ネットワークに接続されていません');
    assert.equal(await app.visible('#no-network'), true);
  });

  // No network at start, then the Wi-Fi joins: the next reading replaces
  // the dashes, without a restart or any event from the system.
  test('an address that appears after start-up replaces the dashes within seconds', async () => {
    app = await open({ answers: { get_status: statusAnswer({ local_ip: '' }), get_lan_addresses: lan() } },
      { clock: true });
    await app.answer('get_lan_addresses', lan(wifi, cable));
    await app.page.clock.fastForward(3500);
    await eventually(async () => assert.equal(await app.text('#local-ip'), '192.168.1.20'));
    assert.equal(await app.visible('#no-network'), false);
    assert.equal(await app.text('#other-addresses-toggle'), '他のアドレス (1)');

    // And the network goes away again: the words come back.
    await app.answer('get_lan_addresses', lan());
    await app.page.evaluate(() => window.dispatchEvent(new Event('offline')));
    await eventually(async () => assert.equal(await app.visible('#no-network'), true));
  });

  test('stops reading the addresses while the window is hidden', async () => {
    app = await open({}, { clock: true });
    await app.page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    const before = (await app.calls('get_lan_addresses')).length;
    await app.page.clock.fastForward(30_000);
    await app.settle();
    assert.equal((await app.calls('get_lan_addresses')).length, before);
  });
});

describe('the large view', () => {
  // What each FTPS mode shows: the fingerprint only when FTPS is on.
  const cases = [
    { ftps: 'off', user: '', fingerprint: null, shows: ['オフ', 'なし（認証なし）'], hides: ['証明書の指紋'] },
    { ftps: 'required', user: 'cam', fingerprint: 'AB:CD:EF:01', shows: ['オン（必須）', 'cam', 'AB:CD:EF:01'], hides: [] },
    { ftps: 'allowed', user: 'cam', fingerprint: null, shows: ['オン（暗号化なしも受け付ける）', 'FTPS で最初に起動したときに作成されます'], hides: [] },
  ];
  for (const c of cases) {
    test(`lists every address, the port, the user, passive mode and FTPS ${c.ftps}`, async () => {
      app = await open({
        answers: {
          get_status: statusAnswer({ port: 2122, ftp_username: c.user, ftps_mode: c.ftps,
            certificate_fingerprint: c.fingerprint }),
          load_password: ok(c.user ? 'pw' : ''),
          get_lan_addresses: lan(wifi, cable),
        },
      });
      assert.equal(await app.visible('#camera-view'), false);
      await app.click('#camera-view-open');
      assert.equal(await app.visible('#camera-view'), true);
      const text = await app.text('#camera-view-body');
      for (const part of ['192.168.1.20', '（Wi-Fi）', '10.42.0.1', '（イーサネット 2）', '2122',
        'パッシブモード (PASV)', 'オン', ...c.shows]) {
        assert.ok(text.includes(part), `${part} in ${text}`);
      }
      for (const part of c.hides) assert.ok(!text.includes(part), `${part} not in ${text}`);
      assert.ok(await fontSize('.camera-view-value >> nth=0') >= 32);
      await app.page.keyboard.press('Escape');
      assert.equal(await app.visible('#camera-view'), false);
    });
  }

  test('with no network says so in words', async () => {
    app = await open({ answers: { get_status: statusAnswer({ local_ip: '' }), get_lan_addresses: lan() } });
    await app.click('#camera-view-open');
    assert.ok((await app.text('#camera-view-body')).includes('ネットワークに接続されていません'));
    await app.click('#camera-view-close');
    assert.equal(await app.visible('#camera-view'), false);
  });

  for (const size of [{ width: 1280, height: 900 }, { width: 420, height: 480 }]) {
    test(`fits the window at ${size.width}×${size.height} (screenshot)`, async () => {
      app = await open({
        answers: {
          get_status: statusAnswer({ ftp_username: 'cam', ftps_mode: 'required',
            certificate_fingerprint: '3F:9A:12:C4:7B:0E:55:D1:8C:21:AA:6F:90:3B:E7:44:1D:C8:02:5A:B9:76:EE:13:4F:68:A0:2D:91:C5:37:8B' }),
          load_password: ok('pw'),
          get_lan_addresses: lan(wifi, cable),
        },
      });
      await app.page.setViewportSize(size);
      await app.click('#camera-view-open');
      const box = await app.locator('.camera-view-panel').boundingBox();
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height);
      const file = path.join(screenshotDir(), `camera-view-${size.width}x${size.height}.png`);
      await app.page.screenshot({ path: file, animations: 'disabled' });
      // Every value is reachable: the panel scrolls when the window is small.
      await app.locator('.camera-view-fingerprint').scrollIntoViewIfNeeded();
      assert.equal(await app.visible('.camera-view-fingerprint'), true);
    });
  }
});

describe('the cameras line', () => {
  const since = '2027-01-03T10:05:07.000+09:00';
  test('shows each camera connected now and what it does, only while the service runs', async () => {
    app = await open({ answers: { get_cameras: ok({ cameras: [] }) } });
    assert.equal(await app.visible('#cameras-line'), false);
    await app.emit('server-status-changed', 'running');
    assert.equal(await app.text('#cameras-list'), '接続中のカメラはありません');

    await app.emit('cameras-changed', {
      cameras: [
        { address: '192.168.1.31', since, state: 'uploading', filename: 'IMG_0001.CR3', bytes: 12 * 1048576,
          size: 60 * 1048576, rate: 4.2 * 1048576 },
        { address: '192.168.1.32', since, state: 'uploading', filename: 'DSC09812.ARW', bytes: 1048576,
          size: null, rate: 0 },
        { address: '192.168.1.33', since, state: 'idle' },
        { address: '192.168.1.34', since, state: 'checked' },
      ],
    });
    const rows = app.locator('#cameras-list .camera-row');
    assert.equal(await rows.count(), 4);
    const first = await rows.nth(0).textContent();
    for (const part of ['192.168.1.31', '10:05:07 から', 'IMG_0001.CR3', '12.0 MB / 60.0 MB', '4.2 MB/s'])
      assert.ok(first.includes(part), `${part} in ${first}`);
    // A size the camera announced makes a bar of the bytes; without one it only moves.
    assert.deepEqual(await rows.nth(0).locator('progress').evaluate((b) => [b.max, b.value]),
      [60 * 1048576, 12 * 1048576]);
    assert.equal(await rows.nth(1).locator('progress').evaluate((b) => b.position), -1);
    assert.ok((await rows.nth(1).textContent()).includes('1.0 MB · 0.0 MB/s'));
    assert.ok((await rows.nth(2).textContent()).includes('待機中'));
    assert.ok((await rows.nth(3).textContent()).includes('接続確認のみ'));

    await app.emit('server-status-changed', 'stopped');
    assert.equal(await app.visible('#cameras-line'), false);
  });

  test('a page that loads while cameras are connected asks for them', async () => {
    app = await open({
      answers: {
        get_status: running(),
        get_cameras: ok({ cameras: [{ address: '192.168.1.31', since, state: 'idle' }] }),
      },
    });
    await eventually(async () => assert.ok((await app.text('#cameras-list')).includes('192.168.1.31')));
  });
});

describe('the camera problem banner', () => {
  test('shows the newest problem with a count until dismissed; other entries leave it alone', async () => {
    app = await open();
    assert.equal(await app.visible('#camera-banner'), false);
    await app.emit('transfer-log-added', problemEntry(1, '192.168.1.31', 'カメラ (192.168.1.31) のログインが拒否されました'));
    assert.equal(await app.text('#camera-banner-text'), 'カメラ (192.168.1.31) のログインが拒否されました');
    assert.equal(await app.visible('#camera-banner-count'), false);
    await app.emit('transfer-log-added', { id: 2, filename: 'A.JPG', size_bytes: 1, timestamp: '2027-01-03T10:00:00+09:00', status: 'completed' });
    await app.emit('transfer-log-added', problemEntry(3, '192.168.1.32', 'カメラ (192.168.1.32) が SFTP で接続しようとしました'));
    assert.equal(await app.text('#camera-banner-text'), 'カメラ (192.168.1.32) が SFTP で接続しようとしました');
    assert.equal(await app.text('#camera-banner-count'), 'ほか 1 件');
    // The log keeps them as before.
    const log = await app.text('#receive-list');
    for (const part of ['のログインが拒否されました', 'SFTP で接続しようとしました']) assert.ok(log.includes(part), log);

    await app.click('#camera-banner-close');
    assert.equal(await app.visible('#camera-banner'), false);
    await app.emit('transfer-log-added', problemEntry(4, '192.168.1.31', 'カメラ (192.168.1.31) のログインが拒否されました'));
    assert.equal(await app.visible('#camera-banner'), true);
    assert.equal(await app.visible('#camera-banner-count'), false);
  });
});
