// Display formats and the receive port warning, run in Node on the page's
// own module.

import { test } from 'node:test';
import assert from 'node:assert/strict';

process.env.TZ = 'Asia/Tokyo';
const { formatSize, formatTime, extensionBadge, portWarning, digitsOnly } =
  await import('../../ui/formats.js');

test('sizes switch unit at 1024 bytes and 1024 KB, with one decimal', () => {
  for (const [bytes, shown] of [
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'], [1024 * 1024, '1.0 MB'], [5242880, '5.0 MB'],
    [25 * 1024 * 1024 + 512 * 1024, '25.5 MB'],
  ]) {
    assert.equal(formatSize(bytes), shown, `${bytes} bytes`);
  }
});

test('times are local wall-clock hh:mm:ss whatever the offset and fraction digits', () => {
  for (const [stamp, shown] of [
    ['2024-05-01T09:05:07+09:00', '09:05:07'],
    ['2024-05-01T00:05:07Z', '09:05:07'],
    ['2024-05-01T09:05:07.123+09:00', '09:05:07'],
    ['2024-05-01T09:05:07.123456+09:00', '09:05:07'],
    ['2024-05-01T09:05:07.999999999+09:00', '09:05:07'],
    ['2024-04-30T17:59:59.5-06:00', '08:59:59'],
    ['not a time', '--:--:--'],
    [null, '--:--:--'],
  ]) {
    assert.equal(formatTime(stamp), shown, String(stamp));
  }
});

test('the extension badge is the upper-cased text after the last dot', () => {
  for (const [name, badge] of [
    ['IMG_0001.cr3', 'CR3'], ['a.b.nef', 'NEF'], ['README', 'README'], ['.jpg', 'JPG'],
    ['trailing.', ''],
  ]) {
    assert.equal(extensionBadge(name), badge, name);
  }
});

test('port warnings: range first, then the ports of other programs', () => {
  for (const [text, warning] of [
    ['', ''],
    ['0', '1024未満は管理者権限が必要'],
    ['80', '1024未満は管理者権限が必要'],
    ['1023', '1024未満は管理者権限が必要'],
    ['1024', ''],
    ['2121', ''],
    ['3000', '開発サーバーと衝突する可能性があります'],
    ['3389', 'リモートデスクトップと衝突する可能性があります'],
    ['5173', 'Vite開発サーバーと衝突する可能性があります'],
    ['8080', 'HTTP代替と衝突する可能性があります'],
    ['08443', 'HTTPS代替と衝突する可能性があります'],
    ['65535', ''],
    ['65536', '65535以下を指定してください'],
    ['99999999999999999999', '65535以下を指定してください'],
  ]) {
    assert.equal(portWarning(text), warning, `"${text}"`);
  }
});

test('port fields keep only ASCII digits', () => {
  assert.equal(digitsOnly('8a0'), '80');
  assert.equal(digitsOnly('２１２１-1 2'), '12');
});
