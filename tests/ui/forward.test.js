// The forward panel: its port field, saving, the connection test and the
// forwarding switch.

import { describe, test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, eventually, ok, fail } from './harness.js';

const open = usePage();
let app;
afterEach(async () => {
  await app?.close();
  app = undefined;
});


async function fillForward(fields) {
  for (const [id, text] of Object.entries(fields)) await app.type(id, text);
}

describe('forward port field', () => {
  for (const text of ['0', '', '65536']) {
    test(`a connection test with port "${text}" answers in the page and calls nothing`, async () => {
      app = await open();
      await fillForward({ '#forward-ip': '127.0.0.1', '#forward-port': text });
      await app.click('#test-button');
      assert.equal(await app.text('#test-result'), 'ポート番号は1〜65535で入力してください');
      assert.match(await app.locator('#test-result').getAttribute('class'), /\bbad\b/);
      assert.deepEqual(await app.actions(), []);
    });
  }

  test('leaving the field keeps a valid port, puts an invalid one back, and calls nothing', async () => {
    app = await open();
    await app.type('#forward-port', '0');
    await app.blur('#forward-port');
    assert.equal(await app.value('#forward-port'), '2121');
    await app.type('#forward-port', '2x2');
    assert.equal(await app.value('#forward-port'), '22');
    await app.blur('#forward-port');
    assert.equal(await app.value('#forward-port'), '22', 'below 1024 is fine for the station');
    await app.type('#forward-port', '99999');
    await app.locator('#forward-port').press('Enter');
    await app.settle();
    assert.equal(await app.value('#forward-port'), '22', 'the last accepted port comes back');
    assert.deepEqual(await app.actions(), []);
  });
});

describe('forward save', () => {
  test('saves settings, then the password, and is marked saved until an edit', async () => {
    app = await open({ answers: { get_forward_settings: ok({
      forward_enabled: true, forward_ip: '', forward_port: 2121, forward_username: '',
      mode: 'ftp_mode', hot_folder: '',
    }) } });
    await fillForward({
      '#forward-ip': '192.168.1.50', '#forward-port': '02221',
      '#forward-username': 'viewer', '#forward-password': 'pw',
    });
    await app.click('#forward-save');
    await eventually(async () => assert.equal(await app.text('#forward-save'), '保存済'));
    assert.deepEqual((await app.actions()).map(({ command, args }) => ({ command, args })), [
      { command: 'set_forward_settings', args: { ip: '192.168.1.50', port: 2221, username: 'viewer', enabled: true } },
      { command: 'set_forward_password', args: { password: 'pw' } },
    ]);
    assert.equal(await app.value('#forward-port'), '2221');
    assert.equal(await app.disabled('#forward-save'), true);
    await app.type('#forward-username', 'viewer2');
    assert.equal(await app.text('#forward-save'), '保存');
  });

  test('refused settings stop the save before the password is written', async () => {
    app = await open({ answers: { set_forward_settings: fail('設定保存失敗: read-only') } });
    await fillForward({ '#forward-ip': '192.168.1.50', '#forward-password': 'pw' });
    await app.click('#forward-save');
    await app.waitForCall('set_forward_settings');
    await app.settle();
    assert.deepEqual(await app.commandNames(), ['set_forward_settings']);
    assert.equal(await app.text('#forward-save'), '保存');
  });

  test('a password that cannot be stored leaves the panel unsaved', async () => {
    app = await open({ answers: { set_forward_password: fail('転送パスワード保存失敗: no keyring') } });
    await fillForward({ '#forward-ip': '192.168.1.50', '#forward-password': 'pw' });
    await app.click('#forward-save');
    await app.waitForCall('set_forward_password');
    await app.settle();
    assert.equal(await app.text('#forward-save'), '保存');
    assert.equal(await app.disabled('#forward-save'), false);
  });

  test('an invalid port is put back and nothing is saved', async () => {
    app = await open();
    await fillForward({ '#forward-ip': '192.168.1.50', '#forward-port': '0' });
    await app.click('#forward-save');
    assert.equal(await app.value('#forward-port'), '2121');
    assert.deepEqual(await app.actions(), []);
  });

  test('the forward controls do not depend on the intake', async () => {
    app = await open({ answers: { get_forward_password: ok('pw') } });
    await app.emit('server-status-changed', 'running');
    await app.unfold('forward');
    for (const id of ['#forward-ip', '#forward-port', '#forward-username', '#forward-password',
      '#forward-password-eye', '#forward-enabled']) {
      assert.equal(await app.disabled(id), false, id);
    }
    assert.equal(await app.locator('#forward-password-eye').getAttribute('tabindex'), '-1');
    await app.click('#forward-password-eye');
    assert.equal(await app.locator('#forward-password').getAttribute('type'), 'text');
  });
});

describe('connection test', () => {
  test('sends the fields as they stand, spins while testing, and reports success', async () => {
    app = await open({ answers: { test_forward_connection: 'hold' } });
    assert.equal(await app.disabled('#test-button'), true, 'no address, no test');
    await fillForward({
      '#forward-ip': '10.0.0.9', '#forward-port': '0021', '#forward-username': 'u', '#forward-password': 'p',
    });
    await app.click('#test-button');
    const call = await app.waitForCall('test_forward_connection');
    assert.deepEqual(call.args, { ip: '10.0.0.9', port: 21, username: 'u', password: 'p' });
    assert.equal(await app.disabled('#test-button'), true);
    assert.equal(await app.locator('#test-button .spin').count(), 1);
    await app.reply(call.id, true, { tls: false, fingerprint: null, unconfirmed: false });
    assert.equal(await app.text('#test-result'), '接続成功（暗号化なし）');
    assert.match(await app.locator('#test-result').getAttribute('class'), /\bok\b/);
    assert.equal(await app.value('#forward-port'), '21');
    assert.equal(await app.locator('#test-button .spin').count(), 0);
    assert.equal(await app.text('#forward-save'), '保存', 'a test saves nothing');
    // Any edit clears the result.
    await app.type('#forward-username', 'u2');
    assert.equal(await app.text('#test-result'), '');
  });

  test('a failure shows the core\'s message in red', async () => {
    const message = 'ログイン失敗: 530 Login incorrect.';
    app = await open({ answers: { test_forward_connection: fail(message) } });
    await fillForward({ '#forward-ip': '10.0.0.9' });
    await app.click('#test-button');
    await eventually(async () => assert.equal(await app.text('#test-result'), message));
    assert.match(await app.locator('#test-result').getAttribute('class'), /\bbad\b/);
    assert.equal(await app.locator('#test-result').getAttribute('title'), message);
  });

  test('a failure that says what to do is shown whole, above the buttons', async () => {
    const message = 'FTPログイン失敗: 転送先がログインを拒否しました。転送設定のユーザー名とパスワードを確認してください（530 Login incorrect.）';
    app = await open({ answers: { test_forward_connection: fail(message) } });
    await fillForward({ '#forward-ip': '10.0.0.9' });
    await app.click('#test-button');
    await eventually(async () => assert.equal(await app.text('#test-result'), message));
    const shown = await app.page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const result = document.getElementById('test-result');
      return {
        cut: result.scrollWidth > result.clientWidth || result.scrollHeight > result.clientHeight,
        above: box('test-result').bottom <= box('test-button').top,
      };
    });
    assert.deepEqual(shown, { cut: false, above: true });
  });
});

describe('forwarding switch', () => {
  test('switching calls at once, clears the test result and keeps the saved mark', async () => {
    app = await open({ answers: { get_forward_settings: ok({
      forward_enabled: false, forward_ip: '10.0.0.9', forward_port: 2121, forward_username: '',
      mode: 'ftp_mode', hot_folder: '',
    }) } });
    await app.click('#test-button');
    await eventually(async () => assert.equal(await app.text('#test-result'), '接続成功（暗号化なし）'));
    await app.click('.switch');
    assert.deepEqual((await app.waitForCall('set_forward_enabled')).args, { enabled: true });
    assert.equal(await app.text('#forward-enabled-text'), '有効');
    assert.equal(await app.text('#test-result'), '');
    assert.equal(await app.text('#forward-save'), '保存済');
    await app.click('.switch');
    assert.deepEqual((await app.waitForCall('set_forward_enabled', 1)).args, { enabled: false });
    assert.equal(await app.text('#forward-enabled-text'), '無効');
  });

  test('a change the core could not store moves the switch back', async () => {
    app = await open({ answers: { set_forward_enabled: fail('設定保存失敗: read-only') } });
    await app.click('.switch');
    await app.waitForCall('set_forward_enabled');
    await eventually(async () => assert.equal(await app.text('#forward-enabled-text'), '無効'));
    assert.equal(await app.page.isChecked('#forward-enabled'), false);
  });
});
