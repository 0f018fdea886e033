// The latest pictures above the logs: the last one received and the last
// one the station took, shown while the service runs, each opening its
// folder.

import { describe, test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, eventually, ok, fail, statusAnswer } from './harness.js';
import { receiveEntry, forwardEntry, problemEntry } from './entries.js';
import { drawJpeg } from './pictures.js';

const open = usePage();
let app;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const running = { get_status: statusAnswer({ server_status: 'running' }) };

// What each latest picture shows: its name, the picture it opens, its image
// address and whether the hint for none yet is there.
function latest(which) {
  return app.page.evaluate((id) => {
    const button = document.getElementById(id);
    return {
      name: button.querySelector('.latest-name').textContent,
      opens: button.disabled ? null : Number(button.dataset.thumbnailId),
      src: button.querySelector('.thumb-img').getAttribute('src'),
      hint: button.querySelector('.thumb-hint').hidden ? null : button.querySelector('.thumb-hint').textContent,
    };
  }, `latest-${which}`);
}

async function emitAll(events) {
  for (const [name, payload] of events) await app.emit(name, payload);
}

describe('shown while the service runs', () => {
  const statuses = [
    { status: 'running', shown: true },
    { status: 'stopped', shown: false },
    { status: 'error', shown: false },
  ];
  for (const { status, shown } of statuses) {
    test(`${shown ? 'shown' : 'hidden'} while the status is "${status}"`, async () => {
      app = await open({ answers: { get_status: statusAnswer({ server_status: status }) } });
      await app.emit('transfer-log-added', receiveEntry(1));
      assert.equal(await app.visible('#latest-panel'), shown);
    });
  }

  test('goes with a stop and comes back with the next start', async () => {
    app = await open({ answers: running });
    assert.equal(await app.visible('#latest-panel'), true);
    await app.emit('server-status-changed', 'stopped');
    assert.equal(await app.visible('#latest-panel'), false);
    await app.emit('server-status-changed', 'running');
    assert.equal(await app.visible('#latest-panel'), true);
  });

  test('before any picture: plain boxes of the larger size with a hint, opening nothing', async () => {
    app = await open({ answers: running });
    assert.deepEqual(await latest('receive'), { name: '', opens: null, src: null, hint: 'まだ受信していません' });
    // Forwarding is off here: nothing will come, and the box says why.
    assert.deepEqual(await latest('forward'), { name: '', opens: null, src: null, hint: '転送は無効です' });
    await app.unfold('forward');
    await app.click('label.switch:has(#forward-enabled)');
    assert.equal((await latest('forward')).hint, 'まだ転送していません');
    for (const which of ['receive', 'forward']) {
      const box = await app.locator(`#latest-${which} .thumb`).boundingBox();
      assert.deepEqual([box.width, box.height], [160, 120]);
    }
  });
});

describe('which pictures', () => {
  const received = (id, name) => ({ name, opens: id, src: `thumbnail/${id}.jpg`, hint: null });
  const cases = [
    {
      name: 'a newer picture replaces the one received before',
      events: [['transfer-log-added', receiveEntry(1)], ['transfer-log-added', receiveEntry(2)]],
      receive: received(2, 'IMG_0002.CR3'),
    },
    {
      name: "a camera's problem leaves the last picture",
      events: [['transfer-log-added', receiveEntry(1)], ['transfer-log-added', problemEntry(2, '192.168.1.31', 'ログインが拒否されました')]],
      receive: received(1, 'IMG_0001.CR3'),
    },
    {
      name: 'only an entry the station took completes a forward',
      events: [
        ['forward-log-added', forwardEntry(1)],
        ['forward-log-added', forwardEntry(2, { status: 'sending' })],
        ['forward-log-added', forwardEntry(2, { status: 'retrying', message: '接続失敗 (6秒後に再試行)' })],
        ['forward-log-added', forwardEntry(3, { status: 'warning', message: 'プレビューが小さすぎます' })],
        ['forward-log-added', forwardEntry(4, { status: 'error', message: '送信できません' })],
      ],
      forward: { ...received(1, 'IMG_0001.jpg') },
    },
    {
      name: 'the station name of the newest completed forward',
      events: [
        ['forward-log-added', forwardEntry(1)],
        ['forward-log-added', forwardEntry(2, { status: 'sending' })],
        ['forward-log-added', forwardEntry(2, { dest_filename: 'IMG_0002 (1).jpg' })],
      ],
      forward: received(2, 'IMG_0002 (1).jpg'),
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      app = await open({ answers: running });
      const jpeg = await drawJpeg(app.page);
      for (const id of [1, 2, 3, 4]) open.server.thumbnails.set(id, jpeg);
      await emitAll(c.events);
      for (const id of [1, 2, 3, 4]) await app.emit('thumbnail-ready', { thumbnail_id: id });
      if (c.receive) assert.deepEqual(await latest('receive'), c.receive);
      if (c.forward) assert.deepEqual(await latest('forward'), c.forward);
    });
  }

  test('the image comes when the picture is made, and goes with a clear of its log', async () => {
    app = await open({ answers: running });
    open.server.thumbnails.set(9, await drawJpeg(app.page, { width: 107, height: 160 }));
    await app.emit('transfer-log-added', receiveEntry(9));
    assert.deepEqual(await latest('receive'), { name: 'IMG_0009.CR3', opens: 9, src: null, hint: null });
    await app.emit('thumbnail-ready', { thumbnail_id: 9 });
    await app.page.waitForFunction(() => {
      const img = document.querySelector('#latest-receive .thumb-img');
      return img.complete && img.naturalWidth > 0 && img.getBoundingClientRect().width > 0;
    });
    const box = await app.locator('#latest-receive .thumb').boundingBox();
    assert.deepEqual([box.width, box.height], [160, 120], 'the box changed with the picture');
    await app.click('#clear-button');
    await eventually(async () => assert.deepEqual(await latest('receive'),
      { name: '', opens: null, src: null, hint: 'まだ受信していません' }));
  });
});

describe('opening the folder', () => {
  const buttons = [
    { which: 'receive', events: [['transfer-log-added', receiveEntry(12)]], id: 12 },
    { which: 'forward', events: [['forward-log-added', forwardEntry(14)]], id: 14 },
  ];
  for (const { which, events, id } of buttons) {
    test(`the latest ${which} picture opens its folder, by mouse and by keyboard`, async () => {
      app = await open({ answers: { ...running, open_picture_folder: ok({ folder: '/home/photo/Pictures', opened: true }) } });
      await emitAll(events);
      const button = app.page.getByRole('button', { name: 'フォルダを開く', exact: true })
        .and(app.locator(`#latest-${which}`));
      assert.equal(await button.getAttribute('title'), 'フォルダを開く');
      await button.click();
      assert.deepEqual((await app.waitForCall('open_picture_folder')).args, { thumbnail_id: id });
      await button.focus();
      await app.page.keyboard.press('Enter');
      assert.deepEqual((await app.waitForCall('open_picture_folder', 1)).args, { thumbnail_id: id });
      assert.equal(await app.visible('#picture-folder-note'), false);
      assert.equal(await app.visible('#picture-folder-error'), false);
    });
  }

  test("the core's refusal shows beside the pictures until the next attempt", async () => {
    const refusal = 'この写真はもう記録にありません';
    app = await open({ answers: { ...running, open_picture_folder: fail(refusal) } });
    await app.emit('transfer-log-added', receiveEntry(3));
    await app.click('#latest-receive');
    await eventually(async () => assert.equal(await app.text('#picture-folder-error'), refusal));
    assert.equal(await app.locator('#picture-folder-error').getAttribute('role'), 'alert');
    await app.answer('open_picture_folder', ok({ folder: '/home/photo/Pictures', opened: true }));
    await app.click('#latest-receive');
    await eventually(async () => assert.equal(await app.visible('#picture-folder-error'), false));
  });

  test('where no file manager opens, it says where the picture is', async () => {
    app = await open({ answers: { ...running, open_picture_folder: ok({ folder: '/home/photo/Pictures/2024-05-01', opened: false }) } });
    await app.emit('transfer-log-added', receiveEntry(3));
    await app.click('#latest-receive');
    await eventually(async () => assert.equal(await app.text('#picture-folder-note'),
      'フォルダを開けませんでした。写真の場所: /home/photo/Pictures/2024-05-01'));
  });
});
