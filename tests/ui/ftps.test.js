// FTPS on the page: the receive service's setting, its certificate beside
// the address the camera is given, its root saved for cameras that import
// one, the footer's word on protection, and FTPS towards the station with
// its pinned certificate.

import { describe, test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, eventually, ok, fail, statusAnswer } from './harness.js';

const open = usePage();
let app;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

// A SHA-256 fingerprint as the core writes it: 32 uppercase hex pairs.
function fingerprint(seed) {
  return Array.from({ length: 32 }, (_, i) => ((seed + i * 37) % 256).toString(16).toUpperCase()
    .padStart(2, '0')).join(':');
}
const OURS = fingerprint(0x0B);
const RENEWED = fingerprint(0xA0);
const STATION = fingerprint(0x5C);

const status = statusAnswer;

function forwardSettings(fields = {}) {
  return ok({
    forward_enabled: true, forward_ip: '192.168.1.50', forward_port: 2121, forward_username: 'viewer',
    mode: 'ftp_mode', hot_folder: '', forward_tls: 'off', forward_tls_fingerprint: '', ...fields,
  });
}

async function choose(select, value) {
  await app.page.selectOption(select, value);
  await app.settle();
}

describe('FTPS of the receive service', () => {
  test('the choice calls set_ftps_mode and shows the certificate beside the address unless off', async () => {
    app = await open();
    assert.equal(await app.value('#ftps-mode'), 'off');
    assert.equal(await app.visible('#certificate'), false);
    await choose('#ftps-mode', 'allowed');
    await choose('#ftps-mode', 'required');
    await choose('#ftps-mode', 'off');
    assert.deepEqual((await app.actions()).map(({ command, args }) => ({ command, args })), [
      { command: 'set_ftps_mode', args: { mode: 'allowed' } },
      { command: 'set_ftps_mode', args: { mode: 'required' } },
      { command: 'set_ftps_mode', args: { mode: 'off' } },
    ]);
    assert.equal(await app.visible('#certificate'), false);
    await choose('#ftps-mode', 'allowed');
    await eventually(async () => assert.equal(await app.visible('#certificate'), true));
  });

  // Like the port and the credentials: an "error" status still has a
  // service that only a stop ends.
  for (const serverStatus of ['running', 'error']) {
    test(`the FTPS choice and 証明書を作り直す are locked while the status is "${serverStatus}"`, async () => {
      app = await open({ answers: { get_status: status({ ftps_mode: 'required', certificate_fingerprint: OURS }) } });
      assert.equal(await app.disabled('#ftps-mode'), false);
      assert.equal(await app.disabled('#certificate-renew'), false);
      await app.emit('server-status-changed', serverStatus);
      assert.equal(await app.disabled('#ftps-mode'), true);
      assert.equal(await app.disabled('#certificate-renew'), true);
      assert.equal(await app.disabled('#fingerprint-copy'), false, 'copying is always fine');
      await app.emit('server-status-changed', 'stopped');
      assert.equal(await app.disabled('#ftps-mode'), false);
    });
  }

  test('a refused choice puts the previous one back, in the field and in the footer', async () => {
    app = await open({ answers: { get_status: status({ ftps_mode: 'allowed' }), set_ftps_mode: 'hold' } });
    await choose('#ftps-mode', 'required');
    const call = await app.waitForCall('set_ftps_mode');
    assert.equal(await app.disabled('#ftps-mode'), true, 'one change at a time');
    await app.reply(call.id, false, 'サーバー稼働中は FTPS の設定を変更できません');
    assert.equal(await app.value('#ftps-mode'), 'allowed');
    assert.equal(await app.text('#ftps-error'), 'サーバー稼働中は FTPS の設定を変更できません');
    assert.match(await app.text('#footer-auth'), /暗号化は任意/);
    assert.equal(await app.disabled('#ftps-mode'), false);
  });
});

describe('the certificate beside the address', () => {
  // The desktop shell's web view may refuse the asynchronous clipboard; the
  // copy command in answer to the click is the way left. When both are
  // refused, the fingerprint is selected for Ctrl+C and the page says so.
  const clipboards = [
    { name: 'the asynchronous clipboard', refuse: [], copied: true },
    { name: 'the copy command when the asynchronous clipboard is refused', refuse: ['writeText'], copied: true },
    { name: 'nothing when both are refused', refuse: ['writeText', 'execCommand'], copied: false },
  ];
  for (const { name, refuse, copied } of clipboards) {
    test(`コピー goes through ${name}`, async () => {
      app = await open({
        answers: { get_status: status({ ftps_mode: 'allowed', certificate_fingerprint: OURS }) },
      }, { clock: true });
      await app.page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await app.page.evaluate(async (refused) => {
        await navigator.clipboard.writeText('before');
        if (refused.includes('writeText')) {
          navigator.clipboard.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError'));
        }
        if (refused.includes('execCommand')) document.execCommand = () => false;
      }, refuse);
      assert.equal(await app.text('#certificate-fingerprint'), OURS);
      assert.equal(await app.text('#fingerprint-copy'), 'コピー');
      await app.click('#fingerprint-copy');
      const clipboard = await app.page.evaluate(() => navigator.clipboard.readText());
      if (copied) {
        assert.equal(clipboard, OURS);
        assert.equal(await app.text('#fingerprint-copy'), 'コピーしました');
        assert.equal(await app.visible('#certificate-error'), false);
        await app.page.clock.fastForward(2000);
        await eventually(async () => assert.equal(await app.text('#fingerprint-copy'), 'コピー'));
      } else {
        assert.equal(clipboard, 'before');
        assert.equal(await app.text('#fingerprint-copy'), 'コピー');
        assert.equal(await app.text('#certificate-error'),
          'コピーできませんでした。選択された指紋を Ctrl+C でコピーしてください');
        assert.equal(await app.page.evaluate(() => window.getSelection().toString()), OURS);
      }
      assert.equal(await app.page.evaluate(() => document.activeElement.id), 'fingerprint-copy');
    });
  }

  test('the fingerprint selects as it is, without anything the line breaks add', async () => {
    app = await open({ answers: { get_status: status({ ftps_mode: 'required', certificate_fingerprint: OURS }) } });
    const selected = await app.page.evaluate(() => {
      const node = document.querySelector('#certificate-fingerprint');
      const range = document.createRange();
      range.selectNodeContents(node);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      return { text: getSelection().toString(), userSelect: getComputedStyle(node).userSelect };
    });
    assert.deepEqual(selected, { text: OURS, userSelect: 'text' });
  });

  test('before the first start with FTPS there is a note, and the start brings the fingerprint', async () => {
    app = await open({ answers: { get_status: status({ ftps_mode: 'allowed', certificate_fingerprint: null }) } });
    assert.equal(await app.text('#certificate-missing'), 'FTPS で最初に起動したときに作成されます');
    for (const id of ['#certificate-fingerprint', '#fingerprint-copy', '#certificate-renew']) {
      assert.equal(await app.visible(id), false, id);
    }
    await app.answer('get_status', status({
      server_status: 'running', ftps_mode: 'allowed', certificate_fingerprint: OURS,
    }));
    await app.emit('server-status-changed', 'running');
    await eventually(async () => assert.equal(await app.text('#certificate-fingerprint'), OURS));
    await app.unfold('certificate');
    assert.equal(await app.visible('#certificate-missing'), false);
    assert.equal(await app.visible('#fingerprint-copy'), true);
  });

  test('証明書を作り直す asks first; only 作り直す calls, and the new fingerprint shows', async () => {
    app = await open({
      answers: {
        get_status: status({ ftps_mode: 'required', certificate_fingerprint: OURS }),
        renew_certificate: 'hold',
      },
    });
    await app.click('#certificate-renew');
    assert.equal(await app.visible('#renew-dialog'), true);
    assert.equal(await app.text('#renew-title'), '証明書を作り直しますか？');
    assert.match(await app.text('#renew-dialog .dialog-message'),
      /古い証明書を信頼したカメラは.*新しい証明書を受け入れてください/);
    assert.equal(await app.page.evaluate(() => document.activeElement.id), 'renew-cancel');
    await app.click('#renew-cancel');
    assert.equal(await app.visible('#renew-dialog'), false);
    await app.click('#certificate-renew');
    await app.page.keyboard.press('Escape');
    await app.settle();
    assert.equal(await app.visible('#renew-dialog'), false);
    assert.deepEqual(await app.actions(), [], 'neither キャンセル nor Escape renews');
    assert.equal(await app.page.evaluate(() => document.activeElement.id), 'certificate-renew');

    await app.click('#certificate-renew');
    await app.click('#renew-confirm');
    const call = await app.waitForCall('renew_certificate');
    assert.deepEqual(call.args, {});
    assert.equal(await app.disabled('#certificate-renew'), true, 'one renewal at a time');
    await app.reply(call.id, true, { fingerprint: RENEWED });
    assert.equal(await app.text('#certificate-fingerprint'), RENEWED);
    assert.equal(await app.disabled('#certificate-renew'), false);
  });
});

describe('a certificate the start found damaged and replaced', () => {
  // The core made a new root (a new fingerprint for every camera) or new
  // server certificates under the same root; either way the panel says so
  // where the fingerprint is, and what the photographer must do.
  const cases = [
    {
      what: 'the root', rootReplaced: true, fingerprint: RENEWED,
      note: `FTPS の証明書が壊れていたため新しく作りました（新しい指紋: ${RENEWED}）。`
        + 'カメラに新しい証明書を信頼させ直してください。ルート証明書を読み込ませたカメラには、'
        + '「証明書を保存…」で保存し直して読み込ませてください',
    },
    {
      what: 'a server certificate', rootReplaced: false, fingerprint: OURS,
      note: `FTPS のサーバー証明書が壊れていたため新しく作りました（ルート証明書の指紋 ${OURS} は変わりません）。`
        + '証明書そのものを信頼させたカメラには、新しい証明書を信頼させ直してください',
    },
  ];
  for (const { what, rootReplaced, fingerprint: shown, note } of cases) {
    test(`${what} replaced at the start: the panel shows the fingerprint and asks for trust again`, async () => {
      app = await open({ answers: { get_status: status({ ftps_mode: 'required', certificate_fingerprint: OURS }) } });
      assert.equal(await app.visible('#certificate-note'), false);
      await app.emit('ftps-certificate-replaced', { fingerprint: shown, root_replaced: rootReplaced });
      await eventually(async () => assert.equal(await app.visible('#certificate-note'), true));
      assert.equal(await app.text('#certificate-note'), note);
      assert.equal(await app.text('#certificate-fingerprint'), shown);
    });
  }

  test('a payload without a fingerprint changes nothing', async () => {
    app = await open({ answers: { get_status: status({ ftps_mode: 'required', certificate_fingerprint: OURS }) } });
    for (const payload of [null, {}, { fingerprint: '' }, { fingerprint: 7 }]) {
      await app.emit('ftps-certificate-replaced', payload);
    }
    assert.equal(await app.visible('#certificate-note'), false);
    assert.equal(await app.text('#certificate-fingerprint'), OURS);
  });
});

describe('the root certificate for cameras that import one', () => {
  const CARD = '/media/photo/EOS_DIGITAL';
  const SAVED = { folder: CARD, files: ['ROOT.CER', 'ROOT.CRT', 'ROOT.PEM'], fingerprint: OURS };

  // Before the first start there is no root yet: the save makes it, and its
  // fingerprint shows with the answer. Saving leaves a running service as it
  // is, so the button stays usable while it runs.
  for (const before of [OURS, null]) {
    test(`証明書を保存… saves the root into the picked folder and says where${before ? '' : ', before the first start'}`, async () => {
      app = await open({
        answers: {
          get_status: status({ ftps_mode: 'allowed', certificate_fingerprint: before }),
          pickFolder: ok(CARD),
          save_root_certificate: 'hold',
        },
      });
      assert.equal(await app.text('#certificate-save'), '証明書を保存…');
      assert.equal(await app.visible('#certificate-save'), true);
      assert.equal(await app.visible('#certificate-note'), false);
      await app.click('#certificate-save');
      const call = await app.waitForCall('save_root_certificate');
      assert.deepEqual(call.args, { folder: CARD });
      assert.deepEqual(await app.commandNames(), ['pickFolder', 'save_root_certificate']);
      assert.equal(await app.disabled('#certificate-save'), true, 'one save at a time');
      await app.reply(call.id, true, SAVED);
      assert.equal(await app.text('#certificate-note'),
        'ルート証明書を保存しました（ROOT.CER・ROOT.CRT・ROOT.PEM）: /media/photo/EOS_DIGITAL');
      assert.equal(await app.text('#certificate-fingerprint'), OURS);
      assert.equal(await app.visible('#certificate-error'), false);
      await app.emit('server-status-changed', 'running');
      assert.equal(await app.disabled('#certificate-save'), false);
      assert.equal(await app.disabled('#certificate-renew'), true);
    });
  }

  const failures = [
    { name: 'a cancelled picker saves nothing and says nothing', answers: { pickFolder: ok(null) }, error: '', saves: false },
    {
      name: 'a picker that failed says why',
      answers: { pickFolder: fail('フォルダを選べません') },
      error: 'フォルダを選べません',
      saves: false,
    },
    {
      name: 'a folder the core refuses says why',
      answers: { pickFolder: ok(CARD), save_root_certificate: fail(`保存先のフォルダがありません: ${CARD}`) },
      error: `保存先のフォルダがありません: ${CARD}`,
      saves: true,
    },
  ];
  for (const { name, answers, error, saves } of failures) {
    test(name, async () => {
      app = await open({ answers: { get_status: status({ ftps_mode: 'required', certificate_fingerprint: OURS }), ...answers } });
      await app.click('#certificate-save');
      await app.waitForCall(saves ? 'save_root_certificate' : 'pickFolder');
      if (error) await eventually(async () => assert.equal(await app.text('#certificate-error'), error));
      else await app.settle(); // nothing is to come: the picker's answer has been drawn
      assert.deepEqual(await app.commandNames(), saves ? ['pickFolder', 'save_root_certificate'] : ['pickFolder']);
      assert.equal(await app.visible('#certificate-note'), false);
      assert.equal(await app.visible('#certificate-error'), error !== '');
      assert.equal(await app.disabled('#certificate-save'), false);
    });
  }

  test('renewal warns that every camera must import the new root, and then asks for it to be saved', async () => {
    app = await open({
      answers: {
        get_status: status({ ftps_mode: 'required', certificate_fingerprint: OURS }),
        renew_certificate: ok({ fingerprint: RENEWED }),
        pickFolder: ok(CARD),
        save_root_certificate: ok({ ...SAVED, fingerprint: RENEWED }),
      },
    });
    await app.click('#certificate-renew');
    assert.match(await app.text('#renew-dialog .dialog-message'),
      /ルート証明書を読み込んだカメラは、すべて新しいルート証明書を読み込み直す必要があります。/);
    await app.click('#renew-confirm');
    await eventually(async () => assert.equal(await app.text('#certificate-fingerprint'), RENEWED));
    assert.equal(await app.text('#certificate-note'),
      '新しいルート証明書を「証明書を保存…」でカードに保存し、カメラに読み込ませてください');
    await app.click('#certificate-save');
    await eventually(async () => assert.match(await app.text('#certificate-note'), /^ルート証明書を保存しました/));
    assert.deepEqual(await app.commandNames(), ['renew_certificate', 'pickFolder', 'save_root_certificate']);
  });
});

describe('the footer', () => {
  // Without authentication anyone on the network may upload, encrypted or
  // not: the footer warns whatever the encryption.
  const cases = [
    { auth: true, mode: 'required', text: '認証あり (cam)・暗号化必須', warn: false },
    { auth: true, mode: 'allowed', text: '認証あり (cam)・暗号化は任意', warn: false },
    { auth: true, mode: 'off', text: '認証あり (cam)・暗号化なし', warn: false },
    { auth: false, mode: 'required', text: '認証なし・暗号化必須', warn: true },
    { auth: false, mode: 'allowed', text: '認証なし・暗号化は任意', warn: true },
    { auth: false, mode: 'off', text: '認証なし・暗号化なし', warn: true },
  ];
  for (const { auth, mode, text, warn } of cases) {
    test(`says "${text}"${warn ? ' as a warning' : ''}`, async () => {
      app = await open({
        answers: {
          get_status: status({ ftps_mode: mode, ftp_username: auth ? 'cam' : '', auth_enabled: auth }),
          load_password: ok(auth ? 'campass' : ''),
        },
      });
      const footer = app.locator('#footer-auth');
      assert.equal(await app.text('#footer-auth'), `${text} · ローカルネットワーク専用`);
      assert.equal(await footer.getAttribute('title'), `${text} · ローカルネットワーク専用`);
      assert.equal(await footer.evaluate((node) => node.classList.contains('warn')), warn);
      const [plain, warned] = await app.page.evaluate(() => {
        const color = (sel) => getComputedStyle(document.querySelector(sel)).color;
        return [color('.footer'), color('#footer-auth')];
      });
      assert.equal(plain !== warned, warn, 'the warning looks different');
    });
  }

});

describe('FTPS towards the station', () => {
  test('the loaded choice shows, and a change calls set_forward_tls and clears the last test', async () => {
    app = await open({ answers: { get_forward_settings: forwardSettings({ forward_tls: 'when_offered' }) } });
    assert.equal(await app.value('#forward-tls'), 'when_offered');
    await app.click('#test-button');
    await eventually(async () => assert.equal(await app.text('#test-result'), '接続成功（暗号化なし）'));
    await choose('#forward-tls', 'required');
    assert.deepEqual((await app.waitForCall('set_forward_tls')).args, { mode: 'required' });
    assert.equal(await app.text('#test-result'), '', 'the test spoke of the other choice');
    await choose('#forward-tls', 'off');
    assert.deepEqual((await app.waitForCall('set_forward_tls', 1)).args, { mode: 'off' });
    assert.equal(await app.text('#forward-save'), '保存済', 'the choice is stored on its own');
  });

  test('a refused choice puts the previous one back', async () => {
    app = await open({ answers: { set_forward_tls: 'hold' } });
    await choose('#forward-tls', 'required');
    const call = await app.waitForCall('set_forward_tls');
    assert.equal(await app.disabled('#forward-tls'), true, 'one change at a time');
    await app.reply(call.id, false, '設定保存失敗: read-only');
    assert.equal(await app.value('#forward-tls'), 'off');
    assert.equal(await app.text('#forward-error'), '設定保存失敗: read-only');
  });

  test('a pinned certificate shows; 登録を解除 forgets it and keeps the fields as typed', async () => {
    app = await open({
      answers: {
        get_forward_settings: forwardSettings({ forward_tls: 'required', forward_tls_fingerprint: STATION }),
        forget_forward_certificate: 'hold',
      },
    });
    assert.equal(await app.text('#forward-pin-fingerprint'), STATION);
    await app.type('#forward-ip', '192.168.1.77'); // not saved
    await app.answer('get_forward_settings', forwardSettings({ forward_tls: 'required', forward_tls_fingerprint: '' }));
    await app.click('#forward-pin-forget');
    const call = await app.waitForCall('forget_forward_certificate');
    assert.deepEqual(call.args, {});
    assert.equal(await app.disabled('#forward-pin-forget'), true);
    assert.equal((await app.calls('get_forward_settings')).length, 1, 'read again only once forgotten');
    await app.reply(call.id, true, null);
    await app.waitForCall('get_forward_settings', 1);
    await eventually(async () => assert.equal(await app.visible('#forward-pin'), false));
    assert.equal(await app.value('#forward-ip'), '192.168.1.77');
    assert.equal(await app.value('#forward-tls'), 'required');
  });

  // The test says what it used, and reads no pin again: it pins nothing.
  const results = [
    { name: 'plain FTP', result: { tls: false, fingerprint: null, unconfirmed: false }, text: '接続成功（暗号化なし）', pin: '' },
    { name: 'FTPS to the pinned station', result: { tls: true, fingerprint: STATION, unconfirmed: false }, text: '接続成功（FTPS）', pin: STATION },
  ];
  for (const { name, result, text, pin } of results) {
    test(`a connection test over ${name} says so`, async () => {
      app = await open({
        answers: {
          get_forward_settings: forwardSettings({ forward_tls: 'when_offered', forward_tls_fingerprint: pin }),
          test_forward_connection: ok(result),
        },
      });
      await app.click('#test-button');
      await eventually(async () => assert.equal(await app.text('#test-result'), text));
      assert.match(await app.locator('#test-result').getAttribute('class'), /\bok\b/);
      assert.equal(await app.locator('#test-result').getAttribute('title'), text);
      assert.equal(await app.visible('#forward-pin'), pin !== '');
      if (pin) assert.equal(await app.text('#forward-pin-fingerprint'), pin);
      assert.equal(await app.visible('#forward-offer'), false);
      assert.equal((await app.calls('get_forward_settings')).length, 1);
    });
  }

  // A station with no certificate confirmed: the test brings the one it met,
  // the page shows it to be compared with the station's, and only the button
  // pins it: exactly that fingerprint for the station tested. The test then
  // runs again, with the login.
  const UNCONFIRMED = { tls: true, fingerprint: STATION, unconfirmed: true };

  async function offered() {
    app = await open({
      answers: {
        get_forward_settings: forwardSettings({ forward_tls: 'when_offered' }),
        test_forward_connection: ok(UNCONFIRMED),
        trust_forward_certificate: 'hold',
      },
    });
    await app.click('#test-button');
    await eventually(async () => assert.equal(await app.visible('#forward-offer'), true));
  }

  test('a certificate not confirmed yet is shown to compare; trusting it pins that one and tests again', async () => {
    await offered();
    assert.equal(await app.text('#forward-offer-fingerprint'), STATION);
    assert.equal(await app.text('#forward-offer .hint'),
      '転送先に表示されている証明書の指紋と見比べて、同じときだけ信頼してください');
    assert.equal(await app.text('#test-result'), '転送先の証明書が未確認です。ログインはまだしていません');
    assert.match(await app.locator('#test-result').getAttribute('class'), /\bbad\b/);
    assert.equal(await app.visible('#forward-pin'), false);
    assert.deepEqual(await app.commandNames(), ['test_forward_connection'], 'nothing pinned without the user');

    await app.answer('get_forward_settings', forwardSettings({ forward_tls: 'when_offered', forward_tls_fingerprint: STATION }));
    await app.answer('test_forward_connection', ok({ ...UNCONFIRMED, unconfirmed: false }));
    await app.click('#forward-offer-trust');
    const trust = await app.waitForCall('trust_forward_certificate');
    assert.deepEqual(trust.args, { ip: '192.168.1.50', port: 2121, fingerprint: STATION });
    assert.equal(await app.disabled('#forward-offer-trust'), true);
    await app.reply(trust.id, true, { fingerprint: STATION });
    await app.waitForCall('test_forward_connection', 1);
    await eventually(async () => assert.equal(await app.text('#test-result'),
      `接続成功（FTPS・証明書を登録しました: ${STATION}）`));
    assert.equal(await app.visible('#forward-offer'), false);
    assert.equal(await app.visible('#forward-pin'), true);
    assert.equal(await app.text('#forward-pin-fingerprint'), STATION);
  });

  test('a refused confirmation says why and offers nothing more', async () => {
    await offered();
    await app.click('#forward-offer-trust');
    const trust = await app.waitForCall('trust_forward_certificate');
    const why = 'この証明書は直前の接続確認で転送先が示したものではありません。もう一度「接続確認」をしてください';
    await app.reply(trust.id, false, why);
    await eventually(async () => assert.equal(await app.text('#forward-error'), why));
    assert.equal(await app.visible('#forward-offer'), false);
    assert.equal((await app.calls('test_forward_connection')).length, 1);
  });

  // The certificate shown belongs to the station as tested: a change of the
  // station or of the FTPS choice takes it away.
  for (const { name, change } of [
    { name: 'the address', change: () => app.type('#forward-ip', '192.168.1.77') },
    { name: 'the FTPS choice', change: () => choose('#forward-tls', 'required') },
  ]) {
    test(`changing ${name} takes the unconfirmed certificate away`, async () => {
      await offered();
      await change();
      await eventually(async () => assert.equal(await app.visible('#forward-offer'), false));
      assert.equal((await app.calls('trust_forward_certificate')).length, 0);
    });
  }
});
