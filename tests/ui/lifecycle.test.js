// Quitting and starting again: the question before a quit that would leave
// pictures unsent, the notice at start, "受信を再開", the start-up switch,
// and the start area and no-auth dialog after a failed start or at the
// smallest window.

import { describe, test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, eventually, ok, fail, statusAnswer } from './harness.js';

const open = usePage();
let app;
afterEach(async () => {
  await app?.page.setViewportSize({ width: 520, height: 760 });
  await app?.close();
  app = undefined;
});

const launch = (fields = {}) => ok({
  unsent_count: 0, resume_offered: false, start_at_launch: false, start_now: false, ...fields,
});
const withLogin = { get_status: statusAnswer({ ftp_username: 'cam' }), load_password: ok('pw') };
const hotMode = {
  get_forward_settings: ok({
    forward_enabled: false, forward_ip: '', forward_port: 2121, forward_username: '',
    mode: 'hot_folder_mode', hot_folder: '/home/photo/Tethering', forward_tls: 'off', forward_tls_fingerprint: '',
  }),
};

async function askToQuit() {
  await app.emit('close-requested', null);
  await app.click('#close-quit');
}

describe('quitting', () => {
  const counts = [
    { name: 'nothing waits', answer: ok({ unsent_count: 0 }), asks: false },
    { name: 'the count cannot be read', answer: fail('転送履歴を読み込めません'), asks: false },
    { name: 'three pictures wait', answer: ok({ unsent_count: 3 }), asks: true },
  ];
  for (const { name, answer, asks } of counts) {
    test(`"終了する" when ${name}`, async () => {
      app = await open({ answers: { count_unsent: answer, quit_app: 'hold' } });
      await askToQuit();
      if (!asks) {
        assert.deepEqual(await app.commandNames(), ['count_unsent', 'quit_app']);
        return;
      }
      assert.deepEqual(await app.commandNames(), ['count_unsent']);
      assert.equal(await app.visible('#close-dialog'), false);
      assert.equal(await app.visible('#quit-dialog'), true);
      assert.equal(await app.text('#quit-dialog .dialog-message'),
        'まだ送信していない写真が 3 枚あります。今終了すると、次に受信を開始するまで送信されません。');
      assert.equal(await app.page.evaluate(() => document.activeElement.id), 'quit-cancel');
    });
  }

  test('the count is asked once however often "終了する" is pressed', async () => {
    app = await open({ answers: { count_unsent: 'hold' } });
    await askToQuit();
    assert.equal(await app.disabled('#close-quit'), true);
    const [asked] = await app.calls('count_unsent');
    await app.reply(asked.id, true, { unsent_count: 2 });
    assert.equal(await app.visible('#quit-dialog'), true);
    assert.equal((await app.calls('count_unsent')).length, 1);
  });

  const answers = [
    { name: '"キャンセル"', act: () => app.click('#quit-cancel'), quits: false },
    { name: 'Escape', act: () => app.page.keyboard.press('Escape').then(() => app.settle()), quits: false },
    { name: '"送信せずに終了"', act: () => app.click('#quit-confirm'), quits: true },
  ];
  for (const { name, act, quits } of answers) {
    test(`the question answered with ${name}`, async () => {
      app = await open({ answers: { count_unsent: ok({ unsent_count: 3 }), quit_app: 'hold' } });
      await askToQuit();
      await act();
      assert.deepEqual(await app.commandNames(), quits ? ['count_unsent', 'quit_app'] : ['count_unsent']);
      if (!quits) assert.equal(await app.visible('#quit-dialog'), false);
    });
  }

  test('the tray\'s "終了" with pictures waiting brings the question with their number', async () => {
    app = await open();
    await app.emit('quit-requested', { unsent_count: 5 });
    assert.equal(await app.visible('#quit-dialog'), true);
    assert.match(await app.text('#quit-message'), /^まだ送信していない写真が 5 枚あります。$/);
    assert.deepEqual(await app.commandNames(), []);
  });
});

describe('at start', () => {
  const notices = [
    { name: 'pictures left unsent', state: { unsent_count: 4 }, unsent: '前回から未送信の写真が 4 枚あります。受信を開始すると送信します', resume: false },
    { name: 'an intake left running', state: { resume_offered: true }, unsent: null, resume: true },
    { name: 'both', state: { unsent_count: 1, resume_offered: true }, unsent: '前回から未送信の写真が 1 枚あります。受信を開始すると送信します', resume: true },
    { name: 'nothing left', state: {}, unsent: null, resume: false },
    { name: 'a history that cannot be read', state: { unsent_count: null }, unsent: null, resume: false },
  ];
  for (const { name, state, unsent, resume } of notices) {
    test(`the notice with ${name}`, async () => {
      app = await open({ answers: { get_launch_state: launch(state) } });
      assert.equal(await app.visible('#launch-notice'), unsent !== null || resume);
      assert.equal(await app.visible('#launch-unsent'), unsent !== null);
      if (unsent !== null) assert.equal(await app.text('#launch-unsent'), unsent);
      assert.equal(await app.visible('#launch-resume'), resume);
      if (resume) {
        assert.equal(await app.text('#launch-resume-note'), '前回は受信中のまま終了しました');
        assert.equal(await app.text('#launch-resume'), '受信を再開');
      }
      assert.deepEqual(await app.actions(), [], 'the notice alone starts nothing');
    });
  }

  test('the notice goes once the intake runs', async () => {
    app = await open({ answers: { get_launch_state: launch({ unsent_count: 2, resume_offered: true }) } });
    await app.emit('server-status-changed', 'running');
    assert.equal(await app.visible('#launch-notice'), false);
    await app.emit('server-status-changed', 'stopped');
    assert.equal(await app.visible('#launch-notice'), false);
  });

  // "受信を再開" and the start by itself both start as the start button does.
  const starts = [
    { name: 'FTP with a login', answers: withLogin, calls: ['start_server'], dialog: false },
    { name: 'FTP without a login', answers: {}, calls: [], dialog: true },
    { name: 'the hot folder', answers: hotMode, calls: ['start_hot_folder'], dialog: false },
  ];
  for (const { name, answers, calls, dialog } of starts) {
    test(`"受信を再開" for ${name}`, async () => {
      app = await open({ answers: { ...answers, get_launch_state: launch({ resume_offered: true }) } });
      await app.click('#launch-resume');
      assert.deepEqual(await app.commandNames(), calls);
      assert.equal(await app.visible('#no-auth-dialog'), dialog);
    });

    test(`the start by itself for ${name}`, async () => {
      app = await open({ answers: { ...answers, get_launch_state: launch({ start_at_launch: true, start_now: true }) } });
      await eventually(async () => assert.deepEqual(await app.commandNames(), calls));
      assert.equal(await app.visible('#no-auth-dialog'), dialog);
    });
  }

  test('the switch on without the start for now starts nothing', async () => {
    app = await open({ answers: { ...withLogin, get_launch_state: launch({ start_at_launch: true }) } });
    assert.equal(await app.page.isChecked('#start-at-launch'), true);
    assert.deepEqual(await app.actions(), []);
  });
});

describe('the start-up switch', () => {
  test('beside the start button in either mode', async () => {
    for (const [answers, panel] of [[{}, '#connection-panel'], [hotMode, '#hot-folder-panel']]) {
      app = await open({ answers });
      assert.equal(await app.visible(`${panel} #launch-switch`), true);
      assert.equal(await app.text('#launch-switch'), '起動時に受信を開始');
      await app.close();
      app = undefined;
    }
  });

  test('a click saves it at once; a change the core refuses moves it back with the reason', async () => {
    app = await open();
    assert.equal(await app.page.isChecked('#start-at-launch'), false);
    await app.click('#launch-switch');
    assert.deepEqual((await app.actions()).map(({ id, ...call }) => call), [
      { command: 'set_start_at_launch', args: { enabled: true }, answered: true },
    ]);
    assert.equal(await app.page.isChecked('#start-at-launch'), true);

    await app.answer('set_start_at_launch', fail('設定保存失敗: disk full'));
    await app.click('#launch-switch');
    assert.equal(await app.page.isChecked('#start-at-launch'), true);
    assert.equal(await app.text('#error-line'), '設定保存失敗: disk full');
  });
});

describe('after a failed start', () => {
  const modes = [
    { name: 'FTP', answers: withLogin, start: '#start-button', stop: '#stop-button', calls: ['stop_server', 'start_server'] },
    {
      name: 'the hot folder', answers: hotMode, start: '#hot-start-button', stop: '#hot-stop-button',
      calls: ['stop_hot_folder', 'start_hot_folder'],
    },
  ];
  for (const { name, answers, start, stop, calls } of modes) {
    test(`the start button of ${name} stays and starts again after a stop`, async () => {
      const loaded = answers.get_status ?? statusAnswer();
      const failed = { ...loaded, payload: { ...loaded.payload, server_status: 'error' } };
      app = await open({ answers: { ...answers, get_status: failed } });
      assert.equal(await app.visible(start), true);
      assert.equal(await app.disabled(start), false);
      assert.equal(await app.visible(stop), true);
      await app.click(start);
      await eventually(async () => assert.deepEqual(await app.commandNames(), calls));
    });
  }
});

describe('the no-auth dialog', () => {
  // The buttons, the unsaved-credentials one included, inside the dialog at
  // the first and the smallest window size; the filled one is the safe one.
  for (const size of [{ width: 520, height: 760 }, { width: 420, height: 480 }]) {
    test(`buttons inside the dialog at ${size.width} x ${size.height}`, async () => {
      app = await open();
      await app.page.setViewportSize(size);
      await app.type('#ftp-username', 'cam');
      await app.type('#ftp-password', 'pw');
      await app.click('#start-button');
      assert.equal(await app.visible('#no-auth-save-start'), true);
      const dialog = await app.locator('#no-auth-dialog .dialog').boundingBox();
      for (const id of ['#no-auth-cancel', '#no-auth-save-start', '#no-auth-start']) {
        const box = await app.locator(id).boundingBox();
        assert.ok(box.x >= dialog.x && box.x + box.width <= dialog.x + dialog.width
          && box.y >= dialog.y && box.y + box.height <= dialog.y + dialog.height,
        `${id} ${JSON.stringify(box)} outside ${JSON.stringify(dialog)}`);
      }
      const fill = (id) => app.page.$eval(id, (el) => getComputedStyle(el).backgroundColor);
      const accent = await app.page.evaluate(() => {
        const probe = document.createElement('div');
        probe.style.background = 'var(--accent)';
        document.body.append(probe);
        const colour = getComputedStyle(probe).backgroundColor;
        probe.remove();
        return colour;
      });
      assert.equal(await fill('#no-auth-cancel'), accent);
      assert.notEqual(await fill('#no-auth-start'), accent);
      assert.equal(await app.page.evaluate(() => document.activeElement.id), 'no-auth-cancel');
    });
  }
});
