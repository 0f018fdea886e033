// Draws the page from the state and hands every user gesture to the actions.

import {
  byId, setText, setHidden, setDisabled, setValue, setAttr, setClass, setIconLabel, selectText,
} from './dom.js';
import { digitsOnly, portWarning, parseTimestamp } from './formats.js';
import {
  isActive, authEnabled, credentialsTypedNotSaved, statusLabel, protectionSummary, intakeUnprotected,
  newestCompleted, thumbnailOf,
} from './state.js';
import { createListView, receiveRow, createForwardLogView } from './logs.js';
import { createFolds, latestTimeText } from './layout.js';
import { createThumbnailLoader, showLoadedThumbnails, thumbnailUrl } from './thumbnails.js';
import { createLogFilter } from './status.js';

const NO_ADDRESS = '---.---.---.---';
const NO_FOLDER = 'フォルダ未選択';

// Drops what is not a digit while keeping the caret where the user typed.
function filterDigitsInPlace(input) {
  const before = input.value;
  const digits = digitsOnly(before);
  if (digits !== before) {
    const caret = digitsOnly(before.slice(0, input.selectionStart ?? before.length)).length;
    input.value = digits;
    input.setSelectionRange(caret, caret);
  }
  return digits;
}

// A port field saves when it loses focus; Enter ends the edit the same way.
function onDigitsField(input, edit, commit) {
  input.addEventListener('input', (event) => {
    if (event.isComposing) return; // an input method finishes first
    edit(filterDigitsInPlace(input));
  });
  input.addEventListener('compositionend', () => edit(filterDigitsInPlace(input)));
  input.addEventListener('blur', () => commit());
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) input.blur();
  });
}

function onText(input, edit) {
  input.addEventListener('input', () => edit(input.value));
}

// The path sits left to right inside a right-to-left box, so that a path
// too long for the box loses its start and keeps its last folder in sight.
function drawFolder(node, path) {
  let text = node.firstElementChild;
  if (!text) {
    text = document.createElement('bdi');
    node.replaceChildren(text);
  }
  setText(text, path === '' ? NO_FOLDER : path);
  setAttr(node, 'title', path);
  setClass(node, 'empty', path === '');
}

// A fingerprint breaks only after a colon, never inside a byte; the breaks
// are not text, so a selection copies the fingerprint as it is.
function drawFingerprint(node, fingerprint) {
  if (node.dataset.fingerprint === fingerprint) return;
  node.dataset.fingerprint = fingerprint;
  const bytes = fingerprint.split(':');
  node.replaceChildren(...bytes.flatMap((byte, i) => (
    i < bytes.length - 1 ? [`${byte}:`, document.createElement('wbr')] : [byte])));
}

function drawSaveButton(button, saved) {
  if (saved) setIconLabel(button, 'check', '保存済');
  else setIconLabel(button, 'disk', '保存');
  setClass(button, 'saved', saved);
}

function drawEye(button, shown) {
  const use = button.querySelector('use');
  setAttr(use, 'href', shown ? '#i-eye-off' : '#i-eye');
  setAttr(button, 'aria-label', shown ? 'パスワードを隠す' : 'パスワードを表示');
}

export function createView(actions) {
  const $ = {};
  for (const id of [
    'status-badge', 'status-label', 'tab-ftp', 'tab-hot', 'ftp-panels', 'hot-panels',
    'local-ip', 'port-field', 'port-text', 'port-warning', 'no-auth-note', 'start-button',
    'stop-button', 'error-line', 'auth-warning', 'ftp-username', 'ftp-password',
    'ftp-password-eye', 'ftp-save', 'dest-folder', 'dest-folder-change', 'hot-start-button',
    'hot-stop-button', 'hot-folder', 'hot-folder-change', 'hot-error-line', 'forward-enabled',
    'forward-enabled-text', 'forward-ip', 'forward-port', 'forward-username', 'forward-password',
    'forward-password-eye', 'test-result', 'test-button', 'forward-save', 'log-tab-receive',
    'log-tab-forward', 'receive-badge', 'forward-badge', 'retry-button', 'clear-button',
    'receive-empty', 'receive-empty-hint', 'receive-list', 'forward-empty', 'forward-empty-hint',
    'forward-list', 'footer-auth', 'no-auth-dialog', 'no-auth-cancel', 'no-auth-start',
    'no-auth-unset', 'no-auth-unsaved', 'no-auth-save-start',
    'close-dialog', 'close-tray', 'close-quit', 'quit-dialog', 'quit-cancel', 'other-addresses-toggle', 'other-addresses', 'bridge-error', 'credentials-error', 'dest-folder-error',
    'hot-folder-error', 'forward-error', 'open-log-folder', 'log-folder-note',
    'ftps-mode', 'ftps-error', 'certificate', 'certificate-fingerprint', 'certificate-missing',
    'fingerprint-copy', 'certificate-renew', 'certificate-save', 'certificate-note', 'certificate-error',
    'renew-dialog', 'renew-cancel',
    'renew-confirm', 'forward-tls', 'forward-pin', 'forward-pin-fingerprint', 'forward-pin-forget',
    'forward-offer', 'forward-offer-fingerprint', 'forward-offer-trust',
    'latest-panel', 'latest-receive', 'latest-receive-hint', 'latest-receive-name', 'latest-forward',
    'latest-forward-hint', 'latest-forward-name', 'picture-folder-error', 'picture-folder-note',
    'filter-empty',
    'latest-receive-time', 'latest-forward-time',
  ]) {
    $[id] = byId(id);
  }

  // --- gestures ---
  for (const tab of [$['tab-ftp'], $['tab-hot']]) {
    tab.addEventListener('click', () => actions.chooseMode(tab.dataset.mode));
  }
  for (const button of [$['start-button'], $['hot-start-button']]) {
    button.addEventListener('click', () => actions.requestStart());
  }
  for (const button of [$['stop-button'], $['hot-stop-button']]) {
    button.addEventListener('click', () => actions.stop());
  }
  onDigitsField($['port-field'], actions.editPort, actions.commitPort);
  onText($['ftp-username'], (ftpUsername) => actions.editCredentials({ ftpUsername }));
  onText($['ftp-password'], (ftpPassword) => actions.editCredentials({ ftpPassword }));
  $['ftp-password-eye'].addEventListener('click', actions.toggleFtpPasswordShown);
  $['ftp-save'].addEventListener('click', actions.saveCredentials);
  $['ftps-mode'].addEventListener('change', (event) => actions.setFtpsMode(event.target.value));
  $['fingerprint-copy'].addEventListener('click', async () => {
    if (!(await actions.copyFingerprint())) selectText($['certificate-fingerprint']);
  });
  $['certificate-renew'].addEventListener('click', actions.requestRenewCertificate);
  $['certificate-save'].addEventListener('click', actions.saveRootCertificate);
  $['dest-folder-change'].addEventListener('click', actions.chooseDestFolder);
  $['hot-folder-change'].addEventListener('click', actions.chooseHotFolder);

  $['forward-enabled'].addEventListener('change', (event) => {
    actions.setForwardEnabled(event.target.checked);
  });
  onText($['forward-ip'], (forwardIp) => actions.editForward({ forwardIp }));
  onDigitsField($['forward-port'], actions.editForwardPort, actions.commitForwardPort);
  onText($['forward-username'], (forwardUsername) => actions.editForward({ forwardUsername }));
  onText($['forward-password'], (forwardPassword) => actions.editForward({ forwardPassword }));
  $['forward-password-eye'].addEventListener('click', actions.toggleForwardPasswordShown);
  $['forward-tls'].addEventListener('change', (event) => actions.setForwardTls(event.target.value));
  $['forward-pin-forget'].addEventListener('click', actions.forgetForwardCertificate);
  $['forward-offer-trust'].addEventListener('click', actions.trustOfferedCertificate);
  $['test-button'].addEventListener('click', actions.testConnection);
  $['forward-save'].addEventListener('click', actions.saveForward);
  // Both buttons read the forward port as typed and answer a wrong one
  // themselves; a press must not first take the focus, since leaving the
  // field would quietly put the last accepted port back.
  for (const button of [$['test-button'], $['forward-save']]) {
    button.addEventListener('mousedown', (event) => event.preventDefault());
  }

  for (const tab of [$['log-tab-receive'], $['log-tab-forward']]) {
    tab.addEventListener('click', () => actions.showLogTab(tab.dataset.tab));
  }
  $['retry-button'].addEventListener('click', actions.retryForwardNow);
  $['other-addresses-toggle'].addEventListener('click', actions.toggleOtherAddresses);
  $['clear-button'].addEventListener('click', actions.clearLog);
  $['open-log-folder'].addEventListener('click', actions.openLogFolder);
  for (const button of [$['latest-receive'], $['latest-forward']]) {
    button.addEventListener('click', () => actions.openPictureFolder(Number(button.dataset.thumbnailId)));
  }

  $['no-auth-cancel'].addEventListener('click', actions.cancelNoAuthStart);
  $['no-auth-save-start'].addEventListener('click', actions.saveCredentialsAndStart);
  $['no-auth-start'].addEventListener('click', actions.confirmNoAuthStart);
  $['renew-cancel'].addEventListener('click', actions.cancelRenewCertificate);
  $['renew-confirm'].addEventListener('click', actions.renewCertificate);
  $['close-tray'].addEventListener('click', actions.stayInTray);
  $['close-quit'].addEventListener('click', actions.requestQuit);
  // Escape answers an open dialog with its harmless choice.
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    if (!$['no-auth-dialog'].hidden) actions.cancelNoAuthStart();
    else if (!$['renew-dialog'].hidden) actions.cancelRenewCertificate();
    else if (!$['close-dialog'].hidden) actions.dismissCloseDialog();
    else if (!$['quit-dialog'].hidden) actions.cancelQuit();
    else return;
    event.preventDefault();
  });

  // The two logs share one scrolling box; each tab keeps where it was.
  const logBody = document.querySelector('.log-body');
  const thumbnails = createThumbnailLoader(logBody);
  showLoadedThumbnails(document.querySelector('.app'));
  const drawReceiveList = createListView($['receive-list'], (entry) => receiveRow(entry, thumbnails),
    thumbnails.release);
  const drawForwardList = createForwardLogView($['forward-list'], thumbnails);
  const folds = createFolds(document.querySelector('.app'));

  // --- drawing ---

  let addressesDrawn = null;
  function drawOtherAddresses(all, others, shown) {
    setHidden($['other-addresses-toggle'], others.length === 0);
    setText($['other-addresses-toggle'], `他のアドレス (${others.length})`);
    setAttr($['other-addresses-toggle'], 'aria-expanded', String(shown));
    setHidden($['other-addresses'], !shown || others.length === 0);
    if (addressesDrawn === all) return;
    addressesDrawn = all;
    $['other-addresses'].replaceChildren(...others.map((a) => {
      const item = document.createElement('li');
      const name = document.createElement('span');
      name.className = 'interface';
      name.textContent = ` ${a.interface}`;
      item.append(String(a.address), name);
      return item;
    }));
  }

  function drawHeader(s) {
    setAttr($['status-badge'], 'data-status', s.status);
    setText($['status-label'], statusLabel(s.status));
    const active = isActive(s);
    for (const tab of [$['tab-ftp'], $['tab-hot']]) {
      setClass(tab, 'current', tab.dataset.mode === s.mode);
      setAttr(tab, 'aria-selected', String(tab.dataset.mode === s.mode));
      setDisabled(tab, active);
    }
    const ftp = s.mode === 'ftp_mode';
    setHidden($['ftp-panels'], !ftp);
    setHidden($['hot-panels'], ftp);
  }

  // After a failed start (status "error") the start button stays beside
  // "停止": pressing it stops what is left and starts again.
  function drawStartStop(s, startButton, stopButton, folder) {
    const active = isActive(s);
    setHidden(startButton, active && s.status !== 'error');
    setHidden(stopButton, !active);
    setDisabled(startButton, s.busy || folder === '');
    setDisabled(stopButton, s.busy);
  }

  function drawFtpPanels(s) {
    const active = isActive(s);
    const open = !authEnabled(s);
    const [first, ...others] = s.lanAddresses;
    const shownIp = first ? first.address : s.localIp;
    setText($['local-ip'], shownIp === '' ? NO_ADDRESS : shownIp);
    setAttr($['local-ip'], 'title', first ? first.interface : '');
    drawOtherAddresses(s.lanAddresses, others, s.otherAddressesShown);
    setHidden($['port-field'], active);
    setHidden($['port-text'], !active);
    setText($['port-text'], String(s.port));
    setValue($['port-field'], s.portText);
    const warning = active ? '' : portWarning(s.portText);
    setClass($['port-field'], 'invalid', warning !== '');
    setText($['port-warning'], warning);
    setHidden($['port-warning'], warning === '');
    setHidden($['no-auth-note'], active || !open);
    drawStartStop(s, $['start-button'], $['stop-button'], s.destFolder);
    setText($['error-line'], s.errorLine);
    setHidden($['error-line'], s.errorLine === '');

    setHidden($['auth-warning'], !open);
    setValue($['ftp-username'], s.ftpUsername);
    setValue($['ftp-password'], s.ftpPassword);
    setAttr($['ftp-password'], 'type', s.ftpPasswordShown ? 'text' : 'password');
    drawEye($['ftp-password-eye'], s.ftpPasswordShown);
    for (const node of [$['ftp-username'], $['ftp-password'], $['ftp-password-eye']]) {
      setDisabled(node, active);
    }
    drawSaveButton($['ftp-save'], s.credentialsSaved);
    setDisabled($['ftp-save'], active || s.credentialsSaving || s.credentialsSaved);

    setValue($['ftps-mode'], s.ftpsMode);
    setDisabled($['ftps-mode'], active || s.ftpsSaving);
    drawCertificate(s);

    drawFolder($['dest-folder'], s.destFolder);
  }

  // What the camera is told to trust, beside the address it is told to use.
  function drawCertificate(s) {
    setHidden($['certificate'], s.ftpsMode === 'off');
    const fingerprint = s.certificateFingerprint ?? '';
    const made = fingerprint !== '';
    drawFingerprint($['certificate-fingerprint'], fingerprint);
    setHidden($['certificate-fingerprint'], !made);
    setHidden($['certificate-missing'], made);
    setHidden($['fingerprint-copy'], !made);
    setText($['fingerprint-copy'], s.fingerprintCopied ? 'コピーしました' : 'コピー');
    setClass($['fingerprint-copy'], 'copied', s.fingerprintCopied);
    setHidden($['certificate-renew'], !made);
    setDisabled($['certificate-renew'], isActive(s) || s.certificateRenewing || s.certificateSaving);
    // Saving leaves the running service as it is: allowed whatever the status.
    setDisabled($['certificate-save'], s.certificateSaving || s.certificateRenewing);
    setText($['certificate-note'], s.certificateNote);
    setHidden($['certificate-note'], s.certificateNote === '');
  }

  function drawHotPanel(s) {
    drawStartStop(s, $['hot-start-button'], $['hot-stop-button'], s.hotFolder);
    drawFolder($['hot-folder'], s.hotFolder);
    setDisabled($['hot-folder-change'], isActive(s));
    setText($['hot-error-line'], s.errorLine);
    setHidden($['hot-error-line'], s.errorLine === '');
  }

  function drawForwardPanel(s) {
    const toggle = $['forward-enabled'];
    if (toggle.checked !== s.forwardEnabled) toggle.checked = s.forwardEnabled;
    setText($['forward-enabled-text'], s.forwardEnabled ? '有効' : '無効');
    setValue($['forward-ip'], s.forwardIp);
    setValue($['forward-port'], s.forwardPortText);
    setValue($['forward-username'], s.forwardUsername);
    setValue($['forward-password'], s.forwardPassword);
    setAttr($['forward-password'], 'type', s.forwardPasswordShown ? 'text' : 'password');
    drawEye($['forward-password-eye'], s.forwardPasswordShown);
    setValue($['forward-tls'], s.forwardTls);
    setDisabled($['forward-tls'], s.forwardTlsSaving);
    setHidden($['forward-pin'], s.forwardTlsFingerprint === '');
    drawFingerprint($['forward-pin-fingerprint'], s.forwardTlsFingerprint);
    setDisabled($['forward-pin-forget'], s.forgettingCertificate);
    const offered = s.offeredCertificate?.fingerprint ?? '';
    setHidden($['forward-offer'], offered === '');
    drawFingerprint($['forward-offer-fingerprint'], offered);
    setDisabled($['forward-offer-trust'], s.trustingCertificate || s.testing);

    const result = $['test-result'];
    if (s.testResult) {
      setIconLabel(result, s.testResult.ok ? 'check' : 'warning', s.testResult.message);
      setAttr(result, 'title', s.testResult.message);
    } else if (result.dataset.content) {
      result.replaceChildren();
      delete result.dataset.content;
      result.removeAttribute('title');
    }
    setClass(result, 'ok', Boolean(s.testResult?.ok));
    setClass(result, 'bad', Boolean(s.testResult && !s.testResult.ok));

    if (s.testing) setIconLabel($['test-button'], 'spinner', '接続確認', 'spin');
    else setIconLabel($['test-button'], 'link', '接続確認');
    setDisabled($['test-button'], s.testing || s.forwardIp === '');
    drawSaveButton($['forward-save'], s.forwardSaved);
    setDisabled($['forward-save'], s.forwardSaving || s.forwardSaved);
  }

  const logScroll = { receive: 0, forward: 0 };
  let logTabShown = null;
  const logFilter = createLogFilter();
  let filterDrawn = null;

  function drawLogs(s) {
    const onReceive = s.logTab === 'receive';
    const active = isActive(s);
    if (logTabShown !== null && logTabShown !== s.logTab) logScroll[logTabShown] = logBody.scrollTop;
    setClass($['log-tab-receive'], 'current', onReceive);
    setClass($['log-tab-forward'], 'current', !onReceive);
    setAttr($['log-tab-receive'], 'aria-selected', String(onReceive));
    setAttr($['log-tab-forward'], 'aria-selected', String(!onReceive));
    setText($['receive-badge'], String(s.completedCount));
    setHidden($['receive-badge'], s.completedCount === 0);

    thumbnails.setReady(s.readyThumbnails);
    const shown = onReceive ? s.receiveList : s.forwardList;
    setHidden($['clear-button'], shown.length === 0);
    setHidden($['retry-button'], shown.length === 0 || onReceive || !active);

    // The rows of one count only: a changed filter draws the lists anew,
    // since rows otherwise only ever arrive at the top.
    const lists = logFilter(s);
    if (filterDrawn !== s.logFilter) {
      drawReceiveList([], false);
      drawForwardList([], false);
      filterDrawn = s.logFilter;
    }
    const none = lists.filtered && shown.length > 0
      && (onReceive ? lists.receiveList : lists.forwardList).length === 0;
    setHidden($['filter-empty'], !none);

    setHidden($['receive-empty'], !onReceive || s.receiveList.length > 0);
    setHidden($['receive-empty-hint'], active);
    setHidden($['receive-list'], !onReceive || lists.receiveList.length === 0);
    drawReceiveList(lists.receiveList, onReceive);

    setHidden($['forward-empty'], onReceive || s.forwardList.length > 0);
    setHidden($['forward-empty-hint'], s.forwardEnabled);
    setHidden($['forward-list'], onReceive || lists.forwardList.length === 0);
    // The badge counts the pictures shown, however many attempts each took.
    const pictures = drawForwardList(lists.forwardList, !onReceive);
    setText($['forward-badge'], String(pictures));
    setHidden($['forward-badge'], pictures === 0);
    if (logTabShown !== s.logTab) {
      logBody.scrollTop = logScroll[s.logTab];
      logTabShown = s.logTab;
    }
  }

  // A latest picture: its image once it can be loaded (the same address as
  // its rows', so it is fetched once for all of them), its name, and a hint
  // while there is none yet.
  function drawLatestPicture(button, hint, nameNode, entry, name, ready) {
    const id = entry ? thumbnailOf(entry) : null;
    setDisabled(button, id === null);
    if (id === null) delete button.dataset.thumbnailId;
    else setAttr(button, 'data-thumbnail-id', String(id));
    setHidden(hint, entry !== null);
    const text = entry ? String(entry[name] ?? '') : '';
    setText(nameNode, text);
    setAttr(nameNode, 'title', text);
    const img = button.querySelector('img');
    if (id !== null && ready.has(id)) {
      setAttr(img, 'src', thumbnailUrl(id));
    } else if (img.hasAttribute('src')) {
      img.removeAttribute('src');
      img.classList.remove('loaded');
    }
  }

  let latestOf = { receive: null, forward: null, receiveList: null, forwardList: null };
  function drawLatest(s) {
    const running = s.status === 'running';
    setHidden($['latest-panel'], !running);
    keepLatestTimes(running);
    if (!running) return; // nothing loads for a hidden panel
    if (latestOf.receiveList !== s.receiveList || latestOf.forwardList !== s.forwardList) {
      latestOf = {
        receive: newestCompleted(s.receiveList), forward: newestCompleted(s.forwardList),
        receiveList: s.receiveList, forwardList: s.forwardList,
      };
      drawLatestTimes(); // and on its timer
    }
    drawLatestPicture($['latest-receive'], $['latest-receive-hint'], $['latest-receive-name'],
      latestOf.receive, 'filename', s.readyThumbnails);
    drawLatestPicture($['latest-forward'], $['latest-forward-hint'], $['latest-forward-name'],
      latestOf.forward, 'dest_filename', s.readyThumbnails);
    // Nothing will be forwarded while forwarding is off: the box says so.
    setText($['latest-forward-hint'], s.forwardEnabled ? 'まだ転送していません' : '転送は無効です');
    setText($['picture-folder-note'], s.pictureFolderNote);
    setHidden($['picture-folder-note'], s.pictureFolderNote === '');
  }

  // The times under the latest pictures; their "minutes ago" is kept
  // current by a timer that runs only while the panel is shown.
  let timesTimer = null;
  function drawLatestTimes() {
    const now = Date.now();
    for (const [node, entry] of [[$['latest-receive-time'], latestOf.receive],
      [$['latest-forward-time'], latestOf.forward]]) {
      const text = entry ? latestTimeText(parseTimestamp(entry.timestamp), now) : '';
      setText(node, text);
      setHidden(node, text === '');
    }
  }
  function keepLatestTimes(running) {
    if (running && timesTimer === null) {
      timesTimer = setInterval(drawLatestTimes, 20000);
      latestOf = { ...latestOf, receiveList: null }; // drawn afresh, times with it
    }
    else if (!running && timesTimer !== null) {
      clearInterval(timesTimer);
      timesTimer = null;
    }
  }

  // While the intake runs, the settings fold into one line each.
  let foldsDrawn = null;
  function drawFolds(s) {
    const folder = s.destFolder === '' ? NO_FOLDER : s.destFolder;
    const fingerprint = s.certificateFingerprint ?? '';
    const forward = s.forwardEnabled
      ? `有効 → ${s.forwardIp === '' ? '転送先IP未設定' : s.forwardIp}:${s.forwardPort}` : '無効';
    const key = `${s.status}|${protectionSummary(s)}|${folder}|${fingerprint}|${forward}`;
    if (key === foldsDrawn) return;
    foldsDrawn = key;
    folds(s.status === 'running', {
      auth: `FTP認証: ${protectionSummary(s)}`,
      folder: `転送先フォルダ: ${folder}`,
      forward: `GLIMMERDECK転送: ${forward}`,
      certificate: `証明書の指紋 (SHA-256): ${fingerprint === '' ? '未作成' : `${fingerprint.split(':').slice(0, 6).join(':')}…`}`,
    });
  }

  function drawFooter(s) {
    const text = `${protectionSummary(s)} · ローカルネットワーク専用`;
    setText($['footer-auth'], text);
    setAttr($['footer-auth'], 'title', text); // whole, where the window cuts it
    setClass($['footer-auth'], 'warn', intakeUnprotected(s));
    setText($['log-folder-note'], s.logFolderNote);
    setHidden($['log-folder-note'], s.logFolderNote === '');
  }

  // While a dialog is open the page behind it takes no input, and the focus
  // is in the dialog; it goes back to where it was when the dialog closes.
  const page = document.querySelector('.app');
  const dialogs = [$['no-auth-dialog'], $['renew-dialog'], $['close-dialog'], $['quit-dialog']];
  let focusBefore = null;
  function drawDialog(dialog, open, focusTarget) {
    if (dialog.hidden === !open) return;
    dialog.hidden = !open;
    page.inert = dialogs.some((d) => !d.hidden);
    if (open) {
      focusBefore = document.activeElement;
      focusTarget.focus();
    } else if (!page.inert && focusBefore?.isConnected) {
      focusBefore.focus();
      focusBefore = null;
    }
  }

  function drawProblems(s) {
    for (const [id, text] of [
      ['bridge-error', s.bridgeError], ['credentials-error', s.credentialsError],
      ['dest-folder-error', s.destFolderError], ['hot-folder-error', s.hotFolderError],
      ['forward-error', s.forwardError], ['ftps-error', s.ftpsError],
      ['certificate-error', s.certificateError], ['picture-folder-error', s.pictureFolderError],
    ]) {
      setText($[id], text);
      setHidden($[id], text === '');
    }
  }

  return function render(s) {
    drawHeader(s);
    drawProblems(s);
    drawFtpPanels(s);
    drawHotPanel(s);
    drawForwardPanel(s);
    drawFolds(s);
    drawLatest(s);
    drawLogs(s);
    drawFooter(s);
    const unsaved = credentialsTypedNotSaved(s);
    setHidden($['no-auth-unset'], unsaved);
    setHidden($['no-auth-unsaved'], !unsaved);
    setHidden($['no-auth-save-start'], !unsaved);
    drawDialog($['no-auth-dialog'], s.noAuthDialogOpen, $['no-auth-cancel']);
    drawDialog($['renew-dialog'], s.renewDialogOpen, $['renew-cancel']);
    drawDialog($['close-dialog'], s.closeDialogOpen, $['close-tray']);
    drawDialog($['quit-dialog'], s.quitDialogOpen, $['quit-cancel']);
  };
}
