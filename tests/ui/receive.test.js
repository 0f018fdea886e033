// The receive side of the page: loading, the receive port field, start and
// stop with the no-auth dialog, credentials, the destination and watched
// folders, the mode tabs, the footer and the close dialog.

import { describe, test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, eventually, ok, fail, statusAnswer } from './harness.js';

const open = usePage();
let app;
afterEach(async () => {
  await app?.close();
  app = undefined;
});


const status = statusAnswer;

function forwardSettings(fields = {}) {
  return ok({
    forward_enabled: false, forward_ip: '', forward_port: 2121, forward_username: '',
    mode: 'ftp_mode', hot_folder: '', forward_tls: 'off', forward_tls_fingerprint: '', ...fields,
  });
}

describe('loading', () => {
  test('takes every field from the load commands', async () => {
    app = await open({
      answers: {
        get_status: status({ server_status: 'running', port: 2300, local_ip: '10.0.0.7', ftp_username: 'cam' }),
        load_password: ok('secret'),
        get_forward_settings: forwardSettings({
          forward_enabled: true, forward_ip: '192.168.1.50', forward_port: 2221,
          forward_username: 'viewer', hot_folder: '/srv/watch',
        }),
        get_forward_password: ok('fwd'),
      },
    });
    assert.equal(await app.text('#status-label'), '受信中');
    assert.equal(await app.text('#local-ip'), '10.0.0.7');
    assert.equal(await app.text('#port-text'), '2300');
    assert.equal(await app.value('#ftp-username'), 'cam');
    assert.equal(await app.value('#ftp-password'), 'secret');
    assert.equal(await app.value('#forward-ip'), '192.168.1.50');
    assert.equal(await app.value('#forward-port'), '2221');
    assert.equal(await app.value('#forward-username'), 'viewer');
    assert.equal(await app.value('#forward-password'), 'fwd');
    assert.equal(await app.page.isChecked('#forward-enabled'), true);
    assert.equal(await app.text('#forward-enabled-text'), '有効');
    assert.equal(await app.text('#footer-auth'), '認証あり (cam)・暗号化なし · ローカルネットワーク専用');
    assert.deepEqual(await app.actions(), [], 'loading changes nothing');
  });

  // Existing values mark a panel saved; failed password reads count as empty.
  const savedMarks = [
    { name: 'nothing stored', answers: {}, credentials: false, forward: false },
    { name: 'user name only', answers: { get_status: status({ ftp_username: 'cam' }) }, credentials: true, forward: false },
    { name: 'FTP password only', answers: { load_password: ok('pw') }, credentials: true, forward: false },
    { name: 'forward address only', answers: { get_forward_settings: forwardSettings({ forward_ip: '10.0.0.9' }) }, credentials: false, forward: true },
    { name: 'forward password only', answers: { get_forward_password: ok('pw') }, credentials: false, forward: true },
    {
      name: 'password reads fail',
      answers: { load_password: fail('パスワード読み込み失敗: locked'), get_forward_password: fail('転送パスワード読み込み失敗: locked') },
      credentials: false,
      forward: false,
    },
  ];
  for (const { name, answers, credentials, forward } of savedMarks) {
    test(`saved marks with ${name}`, async () => {
      app = await open({ answers });
      assert.equal(await app.text('#ftp-save'), credentials ? '保存済' : '保存');
      assert.equal(await app.text('#forward-save'), forward ? '保存済' : '保存');
      assert.equal(await app.value('#ftp-password'), answers.load_password?.ok ? answers.load_password.payload : '');
    });
  }

  test('failed loads leave the initial values and an unknown address shows dashes', async () => {
    app = await open({
      answers: { get_status: fail('boom'), get_forward_settings: fail('boom') },
    });
    assert.equal(await app.text('#status-label'), '停止中');
    assert.equal(await app.text('#local-ip'), '---.---.---.---');
    assert.equal(await app.value('#port-field'), '2121');
    assert.equal(await app.text('#dest-folder'), 'フォルダ未選択');
    assert.equal(await app.disabled('#start-button'), true, 'no destination folder, no start');
    assert.equal(await app.value('#forward-port'), '2121');
  });
});

describe('receive port field', () => {
  test('8, a letter and 0 leave 80; leaving the field puts the port back and calls nothing', async () => {
    app = await open();
    await app.type('#port-field', '8a0');
    assert.equal(await app.value('#port-field'), '80');
    assert.equal(await app.text('#port-warning'), '1024未満は管理者権限が必要');
    await app.blur('#port-field');
    assert.equal(await app.value('#port-field'), '2121');
    assert.equal(await app.visible('#port-warning'), false);
    assert.deepEqual(await app.actions(), []);
  });

  test('full-width digits and signs are dropped as they are typed', async () => {
    app = await open();
    await app.type('#port-field', '２1-0２x24');
    assert.equal(await app.value('#port-field'), '1024');
  });

  test('3389 warns while typing, and leaving the field saves it', async () => {
    app = await open();
    await app.type('#port-field', '3389');
    assert.equal(await app.text('#port-warning'), 'リモートデスクトップと衝突する可能性があります');
    assert.match(await app.locator('#port-field').getAttribute('class'), /\binvalid\b/);
    assert.deepEqual(await app.actions(), [], 'nothing is saved while typing');
    await app.blur('#port-field');
    const call = await app.waitForCall('set_port');
    assert.deepEqual(call.args, { port: 3389 });
    // 3389 is now the accepted port: typing it again saves nothing more.
    await app.type('#port-field', '3389');
    await app.blur('#port-field');
    assert.equal((await app.calls('set_port')).length, 1);
  });

  test('Enter ends the edit like leaving the field', async () => {
    app = await open();
    await app.type('#port-field', '2200');
    await app.locator('#port-field').press('Enter');
    assert.deepEqual((await app.waitForCall('set_port')).args, { port: 2200 });
    await app.settle();
    assert.equal((await app.calls('set_port')).length, 1, 'one save for Enter and the blur it causes');
  });

  test('02121 when 2121 is accepted calls nothing and keeps the text', async () => {
    app = await open();
    await app.type('#port-field', '02121');
    await app.blur('#port-field');
    assert.equal(await app.value('#port-field'), '02121');
    assert.deepEqual(await app.actions(), []);
  });

  test('above 65535 warns and is put back', async () => {
    app = await open();
    await app.type('#port-field', '70000');
    assert.equal(await app.text('#port-warning'), '65535以下を指定してください');
    await app.blur('#port-field');
    assert.equal(await app.value('#port-field'), '2121');
    assert.deepEqual(await app.actions(), []);
  });

  test('a refused port puts the last accepted one back', async () => {
    app = await open({ answers: { set_port: fail('設定保存失敗: disk full') } });
    await app.type('#port-field', '2300');
    await app.blur('#port-field');
    await app.waitForCall('set_port');
    await eventually(async () => assert.equal(await app.value('#port-field'), '2121'));
    assert.ok(app.consoleErrors.some((line) => line.includes('disk full')), 'the failure is logged');
    // 2300 was not accepted, so trying it again calls again.
    await app.type('#port-field', '2300');
    await app.blur('#port-field');
    await app.waitForCall('set_port', 1);
  });
});

describe('start and stop', () => {
  // The FTP service is open unless both user name and password are set and
  // saved: the dialog, both "認証なし" warnings and the footer follow that rule.
  const credentials = [
    { user: '', password: '', open: true },
    { user: 'cam', password: '', open: true },
    { user: '', password: 'pw', open: true },
    { user: 'cam', password: 'pw', open: false },
  ];
  for (const { user, password, open: isOpen } of credentials) {
    test(`user "${user}" and password "${password}" count as ${isOpen ? 'no' : ''} authentication`, async () => {
      app = await open();
      await app.type('#ftp-username', user);
      await app.type('#ftp-password', password);
      await app.click('#ftp-save');
      await app.waitForCall('set_credentials');
      assert.equal(await app.visible('#auth-warning'), isOpen);
      assert.equal(await app.visible('#no-auth-note'), isOpen);
      assert.equal(await app.text('#footer-auth'),
        `${isOpen ? '認証なし' : `認証あり (${user})`}・暗号化なし · ローカルネットワーク専用`);
      await app.click('#start-button');
      assert.equal(await app.visible('#no-auth-dialog'), isOpen);
      if (isOpen) assert.deepEqual(await app.commandNames(), ['save_password', 'set_credentials']);
      else await app.waitForCall('start_server');
    });
  }

  test('typed but unsaved credentials protect nothing yet: the dialog still asks', async () => {
    app = await open();
    await app.type('#ftp-username', 'cam');
    await app.type('#ftp-password', 'pw');
    assert.equal(await app.visible('#auth-warning'), true);
    assert.equal(await app.text('#footer-auth'), '認証なし・暗号化なし · ローカルネットワーク専用');
    await app.click('#start-button');
    assert.equal(await app.visible('#no-auth-dialog'), true);
    assert.deepEqual(await app.actions(), []);
    // It says they are typed but not saved, and offers to save them first.
    assert.equal(await app.visible('#no-auth-unset'), false);
    assert.match(await app.text('#no-auth-unsaved'), /入力されていますが、まだ保存されていません/);
    await app.click('#no-auth-save-start');
    await app.waitForCall('start_server');
    assert.deepEqual(await app.commandNames(), ['save_password', 'set_credentials', 'start_server']);
    assert.equal(await app.text('#footer-auth'), '認証あり (cam)・暗号化なし · ローカルネットワーク専用');
  });

  test('the no-auth dialog starts only through "このまま起動"', async () => {
    app = await open();
    await app.click('#start-button');
    assert.equal(await app.text('#no-auth-title'), '認証なしで起動しますか？');
    assert.match(await app.text('#no-auth-unset'), /未設定です/);
    assert.equal(await app.visible('#no-auth-save-start'), false);
    await app.click('#no-auth-cancel');
    assert.equal(await app.visible('#no-auth-dialog'), false);
    assert.deepEqual(await app.actions(), []);

    await app.click('#start-button');
    await app.click('#no-auth-start');
    assert.equal(await app.visible('#no-auth-dialog'), false);
    assert.deepEqual(await app.commandNames(), ['start_server']);
  });

  test('a dialog takes the focus and the keys: Escape cancels, the page behind takes no input', async () => {
    app = await open();
    await app.page.focus('#start-button');
    await app.page.keyboard.press('Enter');
    assert.equal(await app.visible('#no-auth-dialog'), true);
    assert.equal(await app.page.evaluate(() => document.activeElement.id), 'no-auth-cancel');
    // A click on a field behind the dialog does not reach it.
    const field = await app.page.locator('#ftp-username').boundingBox();
    await app.page.mouse.click(field.x + field.width / 2, field.y + field.height / 2);
    await app.page.keyboard.type('x');
    assert.equal(await app.page.inputValue('#ftp-username'), '');
    await app.page.keyboard.press('Escape');
    assert.equal(await app.visible('#no-auth-dialog'), false);
    assert.equal(await app.page.evaluate(() => document.activeElement.id), 'start-button');
    // The close dialog: Escape leaves the window as it was.
    await app.emit('close-requested', null);
    assert.equal(await app.page.evaluate(() => document.activeElement.id), 'close-tray');
    await app.page.keyboard.press('Escape');
    assert.equal(await app.visible('#close-dialog'), false);
    assert.deepEqual(await app.actions(), []);
  });

  test('a port typed just before 起動 is set before the start goes out, and a refused one stops it', async () => {
    for (const accepted of [true, false]) {
      app = await open({ answers: { set_port: 'hold' } });
      await app.type('#port-field', '2300');
      await app.click('#start-button'); // the field loses the focus on the way
      await app.click('#no-auth-start');
      const setPort = await app.waitForCall('set_port');
      assert.deepEqual(setPort.args, { port: 2300 });
      assert.deepEqual(await app.commandNames(), ['set_port'], 'no start before the port is settled');
      await app.reply(setPort.id, accepted, accepted ? null : 'ポート 2300 は使用できません');
      if (accepted) {
        await app.waitForCall('start_server');
        assert.deepEqual(await app.commandNames(), ['set_port', 'start_server']);
      } else {
        await eventually(async () => assert.equal(await app.text('#error-line'), 'ポート 2300 は使用できません'));
        assert.deepEqual(await app.commandNames(), ['set_port']);
        assert.equal(await app.page.inputValue('#port-field'), '2121');
      }
      await app.close();
    }
    app = undefined;
  });

  test('busy while starting; a failure goes to the error line and the next start clears it', async () => {
    app = await open({ answers: { start_server: 'hold' }, });
    await app.click('#start-button');
    await app.click('#no-auth-start');
    const first = await app.waitForCall('start_server');
    assert.equal(await app.disabled('#start-button'), true);
    await app.reply(first.id, false, 'サーバー起動失敗: Address already in use');
    assert.equal(await app.text('#error-line'), 'サーバー起動失敗: Address already in use');
    assert.equal(await app.disabled('#start-button'), false);

    await app.click('#start-button');
    await app.click('#no-auth-start');
    const second = await app.waitForCall('start_server', 1);
    assert.equal(await app.visible('#error-line'), false, 'cleared when the start begins');
    await app.reply(second.id, true, null);
    await app.emit('server-status-changed', 'running');
    assert.equal(await app.visible('#stop-button'), true);
    assert.equal(await app.visible('#start-button'), false);
  });

  test('stop is busy until answered, shows no failure, and the status follows only the event', async () => {
    app = await open({ answers: { get_status: status({ server_status: 'running' }), stop_server: 'hold' } });
    await app.click('#stop-button');
    const call = await app.waitForCall('stop_server');
    assert.equal(await app.disabled('#stop-button'), true);
    await app.reply(call.id, false, 'stop failed');
    assert.equal(await app.disabled('#stop-button'), false);
    assert.equal(await app.visible('#error-line'), false);
    assert.equal(await app.text('#status-label'), '受信中');
    await app.emit('server-status-changed', 'stopped');
    assert.equal(await app.text('#status-label'), '停止中');
    assert.equal(await app.visible('#start-button'), true);
  });

  test('"error" status disables the tabs, shows the port as text and offers stop', async () => {
    app = await open({ answers: { get_status: status({ port: 2300 }) } });
    await app.emit('server-status-changed', 'error');
    assert.equal(await app.text('#status-label'), 'エラー');
    assert.equal(await app.locator('#status-badge').getAttribute('data-status'), 'error');
    assert.equal(await app.disabled('#tab-ftp'), true);
    assert.equal(await app.disabled('#tab-hot'), true);
    assert.equal(await app.visible('#port-field'), false);
    assert.equal(await app.text('#port-text'), '2300');
    assert.equal(await app.visible('#stop-button'), true);
    assert.equal(await app.visible('#no-auth-note'), false);
    assert.equal(await app.disabled('#ftp-username'), true);
    await app.click('#stop-button');
    await app.waitForCall('stop_server');
  });
});

describe('credentials', () => {
  test('save stores the password, then the credentials, and marks them saved until edited', async () => {
    app = await open();
    await app.type('#ftp-username', 'cam');
    await app.type('#ftp-password', 'campass');
    await app.click('#ftp-save');
    await eventually(async () => assert.equal(await app.text('#ftp-save'), '保存済'));
    assert.deepEqual((await app.actions()).map(({ id, ...call }) => call), [
      { command: 'save_password', args: { password: 'campass' }, answered: true },
      { command: 'set_credentials', args: { username: 'cam', password: 'campass' }, answered: true },
    ]);
    assert.equal(await app.disabled('#ftp-save'), true);
    await app.type('#ftp-username', 'cam2');
    assert.equal(await app.text('#ftp-save'), '保存');
    assert.equal(await app.disabled('#ftp-save'), false);
  });

  test('a password that cannot be stored stops the save before the credentials change', async () => {
    app = await open({ answers: { save_password: fail('パスワード保存失敗: no keyring') } });
    await app.type('#ftp-username', 'cam');
    await app.type('#ftp-password', 'campass');
    await app.click('#ftp-save');
    await app.waitForCall('save_password');
    await app.settle();
    assert.deepEqual(await app.commandNames(), ['save_password']);
    assert.equal(await app.text('#ftp-save'), '保存');
    assert.equal(await app.disabled('#ftp-save'), false);
  });

  test('refused credentials leave the mark cleared', async () => {
    app = await open({ answers: { set_credentials: fail('サーバー稼働中は認証情報を変更できません') } });
    await app.type('#ftp-username', 'cam');
    await app.click('#ftp-save');
    await app.waitForCall('set_credentials');
    await app.settle();
    assert.equal(await app.text('#ftp-save'), '保存');
  });

  test('the eye shows the password, stays out of the Tab order, and everything locks while active', async () => {
    app = await open({ answers: { load_password: ok('campass') } });
    assert.equal(await app.locator('#ftp-password').getAttribute('type'), 'password');
    assert.equal(await app.locator('#ftp-password-eye').getAttribute('tabindex'), '-1');
    assert.equal(await app.locator('#ftp-password').getAttribute('autocomplete'), 'new-password');
    await app.click('#ftp-password-eye');
    assert.equal(await app.locator('#ftp-password').getAttribute('type'), 'text');
    await app.type('#ftp-username', 'cam');
    await app.emit('server-status-changed', 'running');
    for (const id of ['#ftp-username', '#ftp-password', '#ftp-password-eye', '#ftp-save']) {
      assert.equal(await app.disabled(id), true, id);
    }
  });
});

describe('destination folder', () => {
  test('a chosen folder is stored and shown; a cancelled picker does nothing', async () => {
    app = await open({ answers: { pickFolder: 'hold' } });
    await app.click('#dest-folder-change');
    const cancelled = await app.waitForCall('pickFolder');
    await app.reply(cancelled.id, true, null);
    assert.deepEqual(await app.commandNames(), ['pickFolder']);

    await app.click('#dest-folder-change');
    const picked = await app.waitForCall('pickFolder', 1);
    await app.reply(picked.id, true, '/media/card/撮影 2024');
    assert.deepEqual((await app.waitForCall('set_dest_folder')).args, { folder: '/media/card/撮影 2024' });
    await eventually(async () => assert.equal(await app.text('#dest-folder'), '/media/card/撮影 2024'));
    assert.equal(await app.locator('#dest-folder').getAttribute('title'), '/media/card/撮影 2024');
    assert.deepEqual(await app.commandNames(), ['pickFolder', 'pickFolder', 'set_dest_folder'],
      'no restart while stopped');
  });

  test('a change while running restarts; without credentials the restart waits for the dialog', async () => {
    app = await open({
      answers: { get_status: status({ server_status: 'running' }), pickFolder: ok('/media/card') },
    });
    await app.unfold('folder');
    await app.click('#dest-folder-change');
    await app.waitForCall('stop_server');
    await eventually(async () => assert.equal(await app.visible('#no-auth-dialog'), true));
    assert.deepEqual(await app.commandNames(), ['pickFolder', 'set_dest_folder', 'stop_server']);
    await app.click('#no-auth-start');
    assert.deepEqual(await app.commandNames(), ['pickFolder', 'set_dest_folder', 'stop_server', 'start_server']);
  });

  test('with credentials the restart follows the stop at once', async () => {
    app = await open({
      answers: {
        get_status: status({ server_status: 'running', ftp_username: 'cam' }),
        load_password: ok('pw'),
        pickFolder: ok('/media/card'),
        stop_server: 'hold',
      },
    });
    await app.unfold('folder');
    await app.click('#dest-folder-change');
    const stop = await app.waitForCall('stop_server');
    assert.deepEqual(await app.calls('start_server'), [], 'the start waits for the stop');
    await app.reply(stop.id, true, null);
    await app.waitForCall('start_server');
  });

  test('a folder that cannot be made is not shown and nothing restarts', async () => {
    app = await open({
      answers: {
        get_status: status({ server_status: 'running' }),
        pickFolder: ok('/proc/nope'),
        set_dest_folder: fail('フォルダ作成失敗: Permission denied'),
      },
    });
    await app.unfold('folder');
    await app.click('#dest-folder-change');
    await app.waitForCall('set_dest_folder');
    await app.settle();
    assert.deepEqual(await app.commandNames(), ['pickFolder', 'set_dest_folder']);
    assert.equal(await app.text('#dest-folder'), '/home/photo/Pictures');
  });

  test('"変更" stays enabled while receiving', async () => {
    app = await open({ answers: { get_status: status({ server_status: 'running' }) } });
    assert.equal(await app.disabled('#dest-folder-change'), false);
  });
});

describe('mode and hot folder', () => {
  test('the hot-folder tab swaps the three FTP panels for the watched-folder panel', async () => {
    app = await open();
    await app.click('#tab-hot');
    assert.deepEqual((await app.waitForCall('set_mode')).args, { mode: 'hot_folder_mode' });
    await eventually(async () => assert.equal(await app.visible('#hot-folder-panel'), true));
    for (const id of ['#connection-panel', '#auth-panel', '#folder-panel']) {
      assert.equal(await app.visible(id), false, id);
    }
    assert.equal(await app.visible('#forward-panel'), true);
    assert.equal(await app.visible('.log-panel'), true);
    assert.match(await app.locator('#tab-hot').getAttribute('class'), /\bcurrent\b/);
    // The current tab calls nothing.
    await app.click('#tab-hot');
    assert.equal((await app.calls('set_mode')).length, 1);
  });

  test('a refused mode change shows its reason and keeps the mode', async () => {
    app = await open({ answers: { set_mode: fail('受信サービスを停止してからモードを変更してください') } });
    await app.click('#tab-hot');
    await eventually(async () => assert.equal(await app.text('#error-line'),
      '受信サービスを停止してからモードを変更してください'));
    assert.equal(await app.visible('#connection-panel'), true);
  });

  test('hot-folder start needs a watched folder and never asks about authentication', async () => {
    app = await open({
      answers: { get_forward_settings: forwardSettings({ mode: 'hot_folder_mode' }), pickFolder: ok('/srv/watch') },
    });
    assert.equal(await app.visible('#hot-folder-panel'), true);
    assert.equal(await app.text('#hot-folder'), 'フォルダ未選択');
    assert.equal(await app.disabled('#hot-start-button'), true);
    await app.click('#hot-folder-change');
    assert.deepEqual((await app.waitForCall('set_hot_folder')).args, { folder: '/srv/watch' });
    await eventually(async () => assert.equal(await app.text('#hot-folder'), '/srv/watch'));
    await app.click('#hot-start-button');
    await app.waitForCall('start_hot_folder');
    assert.equal(await app.visible('#no-auth-dialog'), false);
    assert.deepEqual(await app.calls('start_server'), []);
  });

  test('while watching: stop offered, folder locked, errors under the folder box', async () => {
    app = await open({
      answers: {
        get_status: status({ server_status: 'running' }),
        get_forward_settings: forwardSettings({ mode: 'hot_folder_mode', hot_folder: '/srv/watch' }),
        retry_forward_now: fail('転送は停止中です'),
      },
    });
    assert.equal(await app.visible('#hot-stop-button'), true);
    assert.equal(await app.disabled('#hot-folder-change'), true);
    assert.equal(await app.disabled('#tab-ftp'), true);
    await app.emit('forward-log-added', {
      dest_filename: 'a.jpg', id: 1, message: 'x', size_bytes: 1, source_filename: 'a.nef',
      status: 'retrying', timestamp: '2024-05-01T09:00:00+09:00',
    });
    await app.click('#log-tab-forward');
    await app.click('#retry-button');
    await eventually(async () => assert.equal(await app.text('#hot-error-line'), '転送は停止中です'));
    await app.click('#hot-stop-button');
    await app.waitForCall('stop_hot_folder');
  });
});

describe('closing the window', () => {
  test('"トレイに常駐" hides the window and closes the dialog', async () => {
    app = await open();
    await app.emit('close-requested', null);
    assert.equal(await app.visible('#close-dialog'), true);
    assert.equal(await app.text('#close-title'), 'Norvelle');
    await app.click('#close-tray');
    assert.equal(await app.visible('#close-dialog'), false);
    assert.deepEqual(await app.commandNames(), ['hide_window']);
  });

  test('"終了する" quits at once when no picture waits to be sent', async () => {
    app = await open({ answers: { quit_app: 'hold' } });
    await app.emit('close-requested', null);
    await app.click('#close-quit');
    assert.deepEqual(await app.commandNames(), ['count_unsent', 'quit_app']);
  });
});

describe('failures on the page', () => {
  const hotMode = {
    get_forward_settings: {
      ok: true,
      payload: {
        forward_enabled: false, forward_ip: '', forward_port: 2121, forward_username: '',
        mode: 'hot_folder_mode', hot_folder: '/home/photo/Tethering',
      },
    },
  };
  const picked = { pickFolder: { ok: true, payload: '/media/card/撮影' } };
  // Each failed change shows the core's text beside its control until the
  // next attempt, which clears it.
  const cases = [
    {
      what: 'saving the credentials', command: 'save_password', line: '#credentials-error',
      attempt: async () => {
        await app.type('#ftp-username', 'cam');
        await app.type('#ftp-password', 'pw');
        await app.click('#ftp-save');
      },
    },
    {
      what: 'the destination folder', command: 'set_dest_folder', line: '#dest-folder-error', answers: picked,
      attempt: () => app.click('#dest-folder-change'),
    },
    {
      what: 'the hot folder', command: 'set_hot_folder', line: '#hot-folder-error', answers: { ...hotMode, ...picked },
      attempt: () => app.click('#hot-folder-change'),
    },
    {
      what: 'the forwarding switch', command: 'set_forward_enabled', line: '#forward-error',
      attempt: () => app.click('.switch'),
    },
    {
      what: 'saving the forward settings', command: 'set_forward_settings', line: '#forward-error',
      attempt: async () => {
        await app.type('#forward-ip', '192.168.1.50');
        await app.click('#forward-save');
      },
    },
    {
      what: 'the FTPS choice', command: 'set_ftps_mode', line: '#ftps-error',
      attempt: async () => {
        await app.page.selectOption('#ftps-mode', 'required');
        await app.settle();
      },
    },
    {
      what: 'renewing the certificate', command: 'renew_certificate', line: '#certificate-error',
      answers: { get_status: status({ ftps_mode: 'required', certificate_fingerprint: `${'5E:'.repeat(31)}5E` }) },
      success: { fingerprint: `${'A7:'.repeat(31)}A7` },
      attempt: async () => {
        await app.click('#certificate-renew');
        await app.click('#renew-confirm');
      },
    },
    {
      what: 'the forward encryption choice', command: 'set_forward_tls', line: '#forward-error',
      attempt: async () => {
        await app.page.selectOption('#forward-tls', 'required');
        await app.settle();
      },
    },
    {
      what: 'forgetting the station certificate', command: 'forget_forward_certificate', line: '#forward-error',
      answers: { get_forward_settings: forwardSettings({ forward_tls_fingerprint: `${'C3:'.repeat(31)}C3` }) },
      attempt: () => app.click('#forward-pin-forget'),
    },
  ];
  for (const c of cases) {
    test(`${c.what}: the core's text beside the control until the next attempt`, async () => {
      const text = `${c.command} に失敗しました: ディスクに書き込めません`;
      app = await open({ answers: { ...(c.answers ?? {}), [c.command]: { ok: false, payload: text } } });
      await c.attempt();
      await eventually(async () => assert.equal(await app.text(c.line), text));
      await app.answer(c.command, { ok: true, payload: c.success ?? null });
      await c.attempt();
      await eventually(async () => assert.equal(await app.visible(c.line), false));
    });
  }

  test('a command the program never answers ends in a message, not in a busy state', async () => {
    app = await open({ answers: { start_server: 'hold' } }, { clock: true });
    await app.click('#start-button');
    await app.click('#no-auth-start');
    await app.waitForCall('start_server');
    assert.equal(await app.disabled('#start-button'), true);
    await app.page.clock.fastForward(61_000);
    await eventually(async () => assert.equal(await app.text('#error-line'), 'アプリ本体が応答しません'));
    assert.equal(await app.disabled('#start-button'), false);
  });

  test('a page without the program behind it says so', async () => {
    app = await open({ noShell: true }, { waitForLoad: 'nothing' });
    await eventually(async () => assert.equal(await app.text('#bridge-error'), 'アプリ本体に接続できません'));
  });
});

describe('addresses to type into the camera', () => {
  const addresses = [
    { address: '192.168.1.20', interface: 'Wi-Fi' },
    { address: '10.42.0.1', interface: 'ローカル エリア接続* 2' },
    { address: '169.254.10.2', interface: 'Ethernet 3' },
  ];
  test('the first is shown, the others on request with their adapters', async () => {
    app = await open({ answers: { get_status: status({ local_ip: '192.168.1.20', lan_addresses: addresses }) } });
    assert.equal(await app.text('#local-ip'), '192.168.1.20');
    assert.equal(await app.text('#other-addresses-toggle'), '他のアドレス (2)');
    assert.equal(await app.visible('#other-addresses'), false);
    await app.click('#other-addresses-toggle');
    assert.deepEqual(await app.page.locator('#other-addresses li').allTextContents(),
      ['10.42.0.1 ローカル エリア接続* 2', '169.254.10.2 Ethernet 3']);
    assert.equal(await app.locator('#other-addresses-toggle').getAttribute('aria-expanded'), 'true');
  });

  test('without a default route the first usable address is shown, not dashes', async () => {
    app = await open({ answers: { get_status: status({ local_ip: '', lan_addresses: addresses.slice(1, 2) }) } });
    assert.equal(await app.text('#local-ip'), '10.42.0.1');
    assert.equal(await app.visible('#other-addresses-toggle'), false);
  });
});

describe('the log folder', () => {
  // The footer opens the log's folder; the page always says where it is, since
  // a file manager may not open, and the path is what the user sends along.
  const folder = '/home/photo/.local/share/jp.quorlis.norvelle/logs';
  const cases = [
    { answer: ok({ folder, opened: true }), note: `ログの場所: ${folder}` },
    { answer: ok({ folder, opened: false }), note: `フォルダを開けませんでした。ログの場所: ${folder}` },
    { answer: fail('ログフォルダを作成できません: Permission denied'),
      note: 'ログフォルダを作成できません: Permission denied' },
  ];
  for (const { answer, note } of cases) {
    test(`says "${note}"`, async () => {
      app = await open({ answers: { open_log_folder: answer } });
      assert.equal(await app.visible('#log-folder-note'), false);
      await app.click('#open-log-folder');
      await app.waitForCall('open_log_folder');
      await eventually(async () => assert.equal(await app.text('#log-folder-note'), note));
      assert.equal(await app.visible('#log-folder-note'), true);
    });
  }
});
