// The two live logs: entries as they arrive, the 200-entry lists, badges and
// counts, the empty states, clearing and retrying.

import { describe, test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, eventually } from './harness.js';
import { receiveEntry, forwardEntry, unforwardedEntry } from './entries.js';

const open = usePage();
let app;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

// Sends many events in one go from inside the page.
async function emitMany(name, entries) {
  await app.page.evaluate(([n, list]) => {
    for (const entry of list) window.__bridge.emit(n, entry);
  }, [name, entries]);
  await app.settle();
}

const rows = (list) => app.locator(`#${list} > li`);

// The texts of each row, left to right; icons and the picture's box have none.
async function rowTexts(list) {
  return rows(list).evaluateAll((items) => items.map((li) => [...li.children]
    .filter((c) => c.tagName !== 'svg' && !c.classList.contains('thumb')).map((c) => c.textContent)));
}

describe('receive log', () => {
  test("a camera's problem shows its address and the whole message, and counts for nothing", async () => {
    app = await open();
    const message = 'カメラ (192.168.1.31) が暗号化 (FTPS) で接続しようとしました。カメラのFTP設定を暗号化なし (FTP) にしてください';
    await app.emit('transfer-log-added', receiveEntry(1));
    await app.emit('transfer-log-added', receiveEntry(2, {
      filename: '', size_bytes: 0, status: 'problem', address: '192.168.1.31', message,
    }));
    assert.deepEqual(await rowTexts('receive-list'), [
      ['FTP', `192.168.1.31${message}`, '09:05:07'],
      ['CR3', 'IMG_0001.CR3', '25.0 MB', '09:05:07'],
    ]);
    assert.equal(await app.locator('#receive-list .entry-problem [data-status]').getAttribute('data-status'), 'problem');
    const cut = await app.page.evaluate(() => {
      const m = document.querySelector('#receive-list .entry-problem .entry-message');
      return m.scrollWidth > m.clientWidth;
    });
    assert.equal(cut, false);
    assert.equal(await app.text('#receive-badge'), '1');
  });

  test('a movie shows its name, size and why it is not forwarded, apart from the pictures, and counts for nothing', async () => {
    app = await open();
    await app.emit('transfer-log-added', receiveEntry(1));
    await app.emit('transfer-log-added', unforwardedEntry(2));
    assert.deepEqual(await rowTexts('receive-list'), [
      ['MP4', 'C0002.MP4動画は転送しません', '120.0 MB', '09:05:07'],
      ['CR3', 'IMG_0001.CR3', '25.0 MB', '09:05:07'],
    ]);
    const shown = await rows('receive-list').evaluateAll((items) => items.map((li) => ({
      unforwarded: li.classList.contains('entry-unforwarded'),
      badge: li.querySelector('.ext-badge').className,
      status: li.querySelector('[data-status]').getAttribute('data-status'),
      icon: `${li.querySelector('.status-icon').getAttribute('class')} ${li.querySelector('use').getAttribute('href')}`,
      boxed: li.querySelector('.thumb') !== null,
    })));
    assert.deepEqual(shown, [
      { unforwarded: true, badge: 'ext-badge dim', status: 'not_forwarded', icon: 'icon status-icon dim #i-no-forward', boxed: true },
      { unforwarded: false, badge: 'ext-badge', status: 'completed', icon: 'icon status-icon ok #i-check', boxed: true },
    ]);
    assert.equal(await app.locator('#receive-list .entry-unforwarded').getAttribute('title'), 'C0002.MP4: 動画は転送しません');
    // The crossed arrow is drawn: the sprite has the icon.
    assert.equal(await app.page.evaluate(() => document.querySelector('#i-no-forward path') !== null), true);
    assert.equal(await app.text('#receive-badge'), '1', 'only pictures received count');
  });

  test('an entry shows badge, name, size, local time and its status icon', async () => {
    app = await open();
    await app.emit('transfer-log-added', receiveEntry(1));
    await app.emit('transfer-log-added', receiveEntry(2, { filename: 'DSC_0002', size_bytes: 1023, status: 'receiving' }));
    await app.emit('transfer-log-added', receiveEntry(3, { filename: 'P1000003.jpg', size_bytes: 1536, status: 'error' }));
    assert.deepEqual(await rowTexts('receive-list'), [
      ['JPG', 'P1000003.jpg', '1.5 KB', '09:05:07'],
      ['DSC_0002', 'DSC_0002', '1023 B', '09:05:07'],
      ['CR3', 'IMG_0001.CR3', '25.0 MB', '09:05:07'],
    ]);
    const icons = await rows('receive-list').evaluateAll((items) => items.map(
      (li) => [li.querySelector('.status-icon').getAttribute('class'), li.querySelector('use').getAttribute('href')]));
    assert.deepEqual(icons, [
      ['icon status-icon bad', '#i-warning'],
      ['icon status-icon spin warn', '#i-spinner'],
      ['icon status-icon ok', '#i-check'],
    ]);
    assert.equal(await app.text('#receive-badge'), '1', 'only completed entries count');
  });

  test('the 201st entry pushes the oldest out while the count goes on', async () => {
    app = await open();
    await emitMany('transfer-log-added', Array.from({ length: 201 }, (_, i) => receiveEntry(i + 1)));
    assert.equal(await rows('receive-list').count(), 200);
    const names = await rows('receive-list').locator('.entry-name').allTextContents();
    assert.equal(names[0], 'IMG_0201.CR3');
    assert.equal(names[199], 'IMG_0002.CR3');
    assert.equal(await app.text('#receive-badge'), '201');
  });

  test('clearing empties the list and the count; ids go on afterwards', async () => {
    app = await open({ answers: { clear_logs: 'hold' } });
    assert.equal(await app.visible('#clear-button'), false, 'nothing to clear');
    await app.emit('transfer-log-added', receiveEntry(1));
    await app.click('#clear-button');
    const call = await app.waitForCall('clear_logs');
    assert.equal(await rows('receive-list').count(), 1, 'the list waits for the core');
    await app.reply(call.id, true, null);
    assert.equal(await rows('receive-list').count(), 0);
    assert.equal(await app.visible('#receive-badge'), false);
    assert.equal(await app.visible('#receive-empty'), true);
    await app.emit('transfer-log-added', receiveEntry(2));
    assert.deepEqual(await rows('receive-list').locator('.entry-name').allTextContents(), ['IMG_0002.CR3']);
    assert.equal(await app.text('#receive-badge'), '1');
  });

  test('empty, it waits for the camera and asks for a start while stopped', async () => {
    app = await open();
    assert.equal(await app.text('#receive-empty > div:first-of-type'), 'カメラからの転送を待機中...');
    assert.equal(await app.text('#receive-empty-hint'), 'サーバーを起動してください');
    assert.equal(await app.visible('#receive-empty-hint'), true);
    await app.emit('server-status-changed', 'running');
    assert.equal(await app.visible('#receive-empty-hint'), false);
    assert.equal(await app.visible('#receive-empty'), true);
  });
});

describe('forward log', () => {
  test('an entry shows names, size, message and status icon', async () => {
    app = await open();
    await app.emit('forward-log-added', forwardEntry(1));
    await app.emit('forward-log-added', forwardEntry(2, {
      status: 'retrying', message: '接続失敗: timed out (6秒後に再試行)', size_bytes: 5242880,
    }));
    await app.emit('forward-log-added', forwardEntry(3, {
      status: 'warning', message: 'プレビューが小さすぎます', dest_filename: 'IMG_0003.jpg',
    }));
    await app.emit('forward-log-added', forwardEntry(4, { status: 'error', message: '' }));
    await app.emit('forward-log-added', forwardEntry(5, { status: 'sending' }));
    await app.click('#log-tab-forward');
    const shown = await rows('forward-list').evaluateAll((items) => items.map((li) => ({
      badge: li.querySelector('.ext-badge').className,
      names: li.querySelector('.entry-name').textContent,
      detail: li.querySelector('.entry-detail').textContent,
      time: li.querySelector('.entry-time').textContent,
      icon: `${li.querySelector('.status-icon').getAttribute('class')} ${li.querySelector('use').getAttribute('href')}`,
    })));
    assert.deepEqual(shown, [
      { badge: 'ext-badge', names: 'IMG_0005.CR3 → IMG_0005.jpg', detail: '1.5 KB', time: '09:05:08', icon: 'icon status-icon spin accent #i-spinner' },
      { badge: 'ext-badge', names: 'IMG_0004.CR3 → IMG_0004.jpg', detail: '1.5 KB · 転送できません', time: '09:05:08', icon: 'icon status-icon bad #i-warning-filled' },
      { badge: 'ext-badge warn', names: 'IMG_0003.CR3 → IMG_0003.jpg', detail: '1.5 KB · 転送しません: プレビューが小さすぎます', time: '09:05:08', icon: 'icon status-icon warn #i-warning' },
      { badge: 'ext-badge', names: 'IMG_0002.CR3 → IMG_0002.jpg', detail: '5.0 MB · 接続失敗: timed out (6秒後に再試行)', time: '09:05:08', icon: 'icon status-icon spin warn #i-spinner' },
      { badge: 'ext-badge', names: 'IMG_0001.CR3 → IMG_0001.jpg', detail: '1.5 KB', time: '09:05:08', icon: 'icon status-icon ok #i-check' },
    ]);
    assert.equal(await app.locator('#forward-list .entry-message').first().evaluate(
      (node) => getComputedStyle(node).color), 'rgb(255, 184, 48)');
    assert.equal(await app.text('#forward-badge'), '5');
  });

  // The core's own texts for pictures it leaves out: the row says first that
  // the picture is not sent, then why, then what the photographer can do.
  test('a picture that is not sent says so first, then why, then what to do', async () => {
    const raw = 'カメラの設定でRAW+JPEGの記録にすると、JPEGが転送されます';
    const cases = [
      ['warning', '埋め込みJPEGが小さすぎます（160x120）', `転送しません: 埋め込みJPEGが小さすぎます（160x120）。${raw}`],
      ['warning', 'ファイルが大きすぎるため転送しません（600 MB、上限 536 MB）',
        `転送しません: ファイルが大きすぎるため転送しません（600 MB、上限 536 MB）。${raw}`],
      ['warning', 'プレビューを作成できないため転送しません（再試行します）: no embedded JPEG',
        '転送しません: プレビューを作成できないため転送しません（再試行します）: no embedded JPEG。続く場合は、カメラの設定でRAW+JPEGの記録にしてください'],
      ['error', 'プレビューを作成できないため転送しません: no embedded JPEG',
        `転送できません: プレビューを作成できないため転送しません: no embedded JPEG。${raw}`],
      // A text that says what to do itself gets nothing added.
      ['warning', 'ファイル名に制御文字が含まれるため転送しません（名前を変えると転送します）',
        '転送しません: ファイル名に制御文字が含まれるため転送しません（名前を変えると転送します）'],
      ['error', '転送元ファイルが受信したときの内容から変わったため、この内容は転送しません（新しい内容は改めて転送します）',
        '転送できません: 転送元ファイルが受信したときの内容から変わったため、この内容は転送しません（新しい内容は改めて転送します）'],
      ['error', null, '転送できません'],
      // Pictures on their way keep their text as it is.
      ['retrying', 'FTP接続失敗 (192.168.1.20:21): 転送先が接続を受け付けません。3 秒後に再送します（1回目）',
        'FTP接続失敗 (192.168.1.20:21): 転送先が接続を受け付けません。3 秒後に再送します（1回目）'],
      ['completed', null, ''],
    ];
    app = await open();
    await emitMany('forward-log-added', cases.map(([status, message], i) => forwardEntry(i + 1, { status, message })));
    await app.click('#log-tab-forward');
    const shown = await rows('forward-list').evaluateAll((items) => items.map((li) => ({
      message: li.querySelector('.entry-message')?.textContent ?? '',
      title: li.querySelector('.entry-detail').title,
    })));
    assert.deepEqual(shown.reverse(), cases.map(([, , text]) => ({
      message: text === '' ? '' : ` · ${text}`, title: text,
    })));
  });

  test('the badge counts the list, which keeps 200', async () => {
    app = await open();
    await emitMany('forward-log-added', Array.from({ length: 205 }, (_, i) => forwardEntry(i + 1)));
    assert.equal(await app.text('#forward-badge'), '200');
    await app.click('#log-tab-forward');
    assert.equal(await rows('forward-list').count(), 200);
    assert.equal(await rows('forward-list').first().locator('.entry-name').textContent(), 'IMG_0205.CR3 → IMG_0205.jpg');
  });

  test('empty, it asks for forwarding while forwarding is off', async () => {
    app = await open();
    await app.click('#log-tab-forward');
    assert.equal(await app.visible('#forward-empty'), true);
    assert.equal(await app.visible('#receive-empty'), false);
    assert.equal(await app.text('#forward-empty-hint'), 'Glimmerdeck転送を有効にしてください');
    await app.click('.switch');
    assert.equal(await app.visible('#forward-empty-hint'), false);
  });

  test('retry now: only with entries, on this tab, while the intake is active', async () => {
    app = await open({ answers: { retry_forward_now: 'hold' } });
    await app.emit('forward-log-added', forwardEntry(1, { status: 'retrying', message: 'x' }));
    assert.equal(await app.visible('#retry-button'), false, 'receive tab');
    await app.click('#log-tab-forward');
    assert.equal(await app.visible('#retry-button'), false, 'stopped');
    await app.emit('server-status-changed', 'running');
    assert.equal(await app.visible('#retry-button'), true);
    assert.equal(await app.visible('#clear-button'), true);

    await app.click('#retry-button');
    const first = await app.waitForCall('retry_forward_now');
    await app.reply(first.id, false, '再送できません');
    assert.equal(await app.text('#error-line'), '再送できません');
    await app.click('#retry-button');
    const second = await app.waitForCall('retry_forward_now', 1);
    await app.reply(second.id, true, null);
    assert.equal(await app.visible('#error-line'), false);
  });

  test('clearing on the forward tab clears only the forward list', async () => {
    app = await open();
    await app.emit('transfer-log-added', receiveEntry(1));
    await app.emit('forward-log-added', forwardEntry(1));
    await app.click('#log-tab-forward');
    await app.click('#clear-button');
    await app.waitForCall('clear_forward_logs');
    await eventually(async () => assert.equal(await rows('forward-list').count(), 0));
    assert.deepEqual(await app.commandNames(), ['clear_forward_logs']);
    assert.equal(await app.visible('#forward-badge'), false);
    await app.click('#log-tab-receive');
    assert.equal(await rows('receive-list').count(), 1);
    assert.equal(await app.text('#receive-badge'), '1');
  });
});

test('new rows slide in on the shown tab; the hidden tab\'s rows do not replay it', async () => {
  app = await open();
  const slid = await app.page.evaluate(async (entry) => {
    window.__bridge.emit('transfer-log-added', entry);
    await new Promise((resolve) => requestAnimationFrame(resolve));
    return document.getAnimations().filter((a) => a.animationName === 'slide-in').length;
  }, receiveEntry(1));
  assert.equal(slid, 1);
  await app.emit('forward-log-added', forwardEntry(1));
  await app.page.waitForTimeout(250);
  await app.click('#log-tab-forward');
  const sliding = await app.page.evaluate(() => document.getAnimations()
    .filter((a) => a.animationName === 'slide-in').length);
  assert.equal(sliding, 0);
});

test('entries that arrive while the page loads are kept', async () => {
  app = await open({ answers: { get_status: 'hold' } }, { waitForLoad: false });
  await app.emit('transfer-log-added', receiveEntry(1));
  const call = await app.waitForCall('get_status');
  await app.reply(call.id, true, {
    server_status: 'running', dest_folder: '/d', port: 2121, local_ip: '', ftp_username: '', auth_enabled: false,
  });
  assert.equal(await rows('receive-list').count(), 1);
});
