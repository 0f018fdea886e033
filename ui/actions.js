// What every control of the page does: the commands it calls, in which order,
// and what the page keeps of their answers.

import { call, connected, pickFolder, subscribe, errorText } from './bridge.js';
import { copyText } from './dom.js';
import {
  digitsOnly, parsePortText, portInRange, RECEIVE_PORT_MIN, FORWARD_PORT_MIN, connectionTestText,
} from './formats.js';
import { authEnabled, prependEntry, thumbnailOf, withReadyThumbnail } from './state.js';
import { createStatusActions } from './status.js';

export const FORWARD_PORT_INVALID = 'ポート番号は1〜65535で入力してください';
export const COPY_FAILED = 'コピーできませんでした。選択された指紋を Ctrl+C でコピーしてください';
export const CERTIFICATE_UNCONFIRMED = '転送先の証明書が未確認です。ログインはまだしていません';
export const ROOT_SAVE_AGAIN = '新しいルート証明書を「証明書を保存…」でカードに保存し、カメラに読み込ませてください';
// The start found the service's certificate damaged and made a new one.
export function certificateReplacedText(fingerprint, rootReplaced) {
  return rootReplaced
    ? `FTPS の証明書が壊れていたため新しく作りました（新しい指紋: ${fingerprint}）。`
      + 'カメラに新しい証明書を信頼させ直してください。ルート証明書を読み込ませたカメラには、'
      + '「証明書を保存…」で保存し直して読み込ませてください'
    : `FTPS のサーバー証明書が壊れていたため新しく作りました（ルート証明書の指紋 ${fingerprint} は変わりません）。`
      + '証明書そのものを信頼させたカメラには、新しい証明書を信頼させ直してください';
}
// How long the copy button says it copied.
const COPIED_SHOWN_MS = 2000;
// How long "retry now" says it is retrying when no new count comes (nothing
// was waiting for a pause to end).
const RETRY_SHOWN_MS = 10_000;

// Failures the page does not show (saving, ports, the forwarding switch) go
// to the console of the web view.
function logFailure(what, err) {
  console.error(`${what}: ${errorText(err)}`);
}

export function createActions(store) {
  const { state } = store;
  const set = (patch) => store.set(patch);
  const status = createStatusActions(store);

  async function loadStatus() {
    try {
      const st = await call('get_status');
      set({
        status: st.server_status,
        destFolder: st.dest_folder,
        port: st.port,
        portText: String(st.port),
        localIp: st.local_ip,
        lanAddresses: Array.isArray(st.lan_addresses) ? st.lan_addresses : [],
        ftpUsername: st.ftp_username,
        ftpsMode: st.ftps_mode ?? 'off',
        certificateFingerprint: st.certificate_fingerprint ?? null,
      });
    } catch (err) {
      logFailure('get_status', err);
    }
    let password = '';
    try {
      password = (await call('load_password')) ?? '';
    } catch (err) {
      logFailure('load_password', err);
    }
    set({ ftpPassword: password, activeUsername: state.ftpUsername, activePassword: password });
    if (state.ftpUsername !== '' || state.ftpPassword !== '') set({ credentialsSaved: true });
  }

  async function loadForwardSettings() {
    try {
      const fs = await call('get_forward_settings');
      set({
        mode: fs.mode,
        hotFolder: fs.hot_folder,
        forwardEnabled: fs.forward_enabled,
        forwardIp: fs.forward_ip,
        forwardPort: fs.forward_port,
        forwardPortText: String(fs.forward_port),
        forwardUsername: fs.forward_username,
        forwardTls: fs.forward_tls ?? 'off',
        forwardTlsFingerprint: fs.forward_tls_fingerprint ?? '',
      });
    } catch (err) {
      logFailure('get_forward_settings', err);
    }
    let password = '';
    try {
      password = (await call('get_forward_password')) ?? '';
    } catch (err) {
      logFailure('get_forward_password', err);
    }
    set({ forwardPassword: password });
    if (state.forwardIp !== '' || state.forwardPassword !== '') set({ forwardSaved: true });
  }

  function listen() {
    connected.catch((err) => set({ bridgeError: errorText(err) }));
    // Listening starts before the first answers come in, so that nothing
    // received while the page loads is missed.
    subscribe('close-requested', () => set({ closeDialogOpen: true }));
    subscribe('server-status-changed', (status) => {
      set({ status });
      // The FTP service makes its certificate at its first start with FTPS.
      if (status === 'running' && state.mode === 'ftp_mode' && state.ftpsMode !== 'off') refreshCertificate();
    });
    // An entry says whether its picture could be loaded as it was logged;
    // "thumbnail-ready" tells of one made afterwards.
    const readyWith = (s, entry) => (entry.thumbnail_ready === true
      ? withReadyThumbnail(s, thumbnailOf(entry)) : s.readyThumbnails);
    subscribe('transfer-log-added', (entry) => set((s) => ({
      receiveList: prependEntry(s.receiveList, entry),
      completedCount: s.completedCount + (entry.status === 'completed' ? 1 : 0),
      readyThumbnails: readyWith(s, entry),
    })));
    subscribe('forward-log-added', (entry) => set((s) => ({
      forwardList: prependEntry(s.forwardList, entry),
      readyThumbnails: readyWith(s, entry),
    })));
    subscribe('thumbnail-ready', (payload) => set((s) => ({
      readyThumbnails: withReadyThumbnail(s, thumbnailOf(payload ?? {})),
    })));
    // Cameras that trusted the damaged certificate refuse the new one: the
    // FTPS panel says so until the next note replaces it.
    subscribe('ftps-certificate-replaced', (payload) => {
      const fingerprint = payload?.fingerprint;
      if (typeof fingerprint !== 'string' || fingerprint === '') return;
      set({
        certificateFingerprint: fingerprint,
        certificateNote: certificateReplacedText(fingerprint, payload.root_replaced === true),
        fingerprintCopied: false,
      });
    });
  }

  function load() {
    listen();
    status.listen();
    // The run's counts come on their own: what waits for the load (the start's
    // notice) needs the settings, not them.
    status.load();
    return Promise.all([loadStatus(), loadForwardSettings()]);
  }

  // --- start and stop ---

  async function start() {
    set({ busy: true, errorLine: '' });
    // A port typed just before the press is committed (or refused) first:
    // the service starts on the port the page shows, or not at all.
    if (state.mode === 'ftp_mode' && !((await portCommit ?? true) && (await commitPort()))) {
      set({ busy: false });
      return;
    }
    try {
      await call(state.mode === 'ftp_mode' ? 'start_server' : 'start_hot_folder');
    } catch (err) {
      set({ errorLine: errorText(err) });
    } finally {
      set({ busy: false });
    }
  }

  // An FTP service without complete credentials is open to the whole
  // network: the user confirms that first. After a failed start (status
  // "error") what is left of the run is stopped first, so the start finds
  // the service idle.
  async function requestStart() {
    if (state.status === 'error') await stop();
    if (state.mode === 'ftp_mode' && !authEnabled(state)) {
      set({ noAuthDialogOpen: true });
      return;
    }
    await start();
  }

  function confirmNoAuthStart() {
    set({ noAuthDialogOpen: false });
    return start();
  }

  function cancelNoAuthStart() {
    set({ noAuthDialogOpen: false });
  }

  // Credentials typed but not saved: saved first, then the service starts
  // with them; if the save fails, nothing starts.
  async function saveCredentialsAndStart() {
    set({ noAuthDialogOpen: false });
    await saveCredentials();
    if (authEnabled(state)) await start();
  }

  // The status itself changes only through "server-status-changed".
  async function stop() {
    set({ busy: true });
    try {
      await call(state.mode === 'ftp_mode' ? 'stop_server' : 'stop_hot_folder');
    } catch (err) {
      logFailure('stop', err);
    } finally {
      set({ busy: false });
    }
  }

  // --- folders and mode ---

  async function chooseDestFolder() {
    const folder = await pickFolderOrNull('destFolderError');
    if (folder === null) return;
    try {
      await call('set_dest_folder', { folder });
    } catch (err) {
      logFailure('set_dest_folder', err);
      set({ destFolderError: errorText(err) });
      return;
    }
    set({ destFolder: folder });
    // A running FTP service keeps writing into the folder it started with.
    if (state.status === 'running') {
      await stop();
      await requestStart();
    }
  }

  async function chooseHotFolder() {
    const folder = await pickFolderOrNull('hotFolderError');
    if (folder === null) return;
    try {
      await call('set_hot_folder', { folder });
      set({ hotFolder: folder });
    } catch (err) {
      logFailure('set_hot_folder', err);
      set({ hotFolderError: errorText(err) });
    }
  }

  // errorKey names the line beside the folder: cleared as the attempt
  // begins, it shows why the picker itself failed.
  async function pickFolderOrNull(errorKey) {
    set({ [errorKey]: '' });
    try {
      const folder = await pickFolder();
      return typeof folder === 'string' && folder !== '' ? folder : null;
    } catch (err) {
      logFailure('pickFolder', err);
      set({ [errorKey]: errorText(err) });
      return null;
    }
  }

  async function chooseMode(mode) {
    if (mode === state.mode) return;
    try {
      await call('set_mode', { mode });
      set({ mode });
    } catch (err) {
      set({ errorLine: errorText(err) });
    }
  }

  // --- receive port ---

  function editPort(text) {
    set({ portText: digitsOnly(text) });
  }

  // Commits run one after the other; a start waits for the one under way
  // (leaving the field as the button is pressed begins one) and does not go
  // out if it was refused. True when the field shows the service's port.
  let portCommit = null;
  function commitPort() {
    const mine = (portCommit ?? Promise.resolve()).then(commitTypedPort).finally(() => {
      if (portCommit === mine) portCommit = null;
    });
    portCommit = mine;
    return mine;
  }

  async function commitTypedPort() {
    set({ errorLine: '' });
    const port = parsePortText(state.portText);
    if (!portInRange(port, RECEIVE_PORT_MIN)) {
      set({ portText: String(state.port) });
      return true;
    }
    if (port === state.port) return true; // "02121" stays as typed
    try {
      await call('set_port', { port });
      set({ port });
      return true;
    } catch (err) {
      logFailure('set_port', err);
      set({ portText: String(state.port), errorLine: errorText(err) });
      return false;
    }
  }

  // --- FTP credentials ---

  function editCredentials(patch) {
    set({ ...patch, credentialsSaved: false });
  }

  // The password goes to the credential store first; the running settings
  // change only when it is stored, so that both agree after a restart.
  async function saveCredentials() {
    const { ftpUsername: username, ftpPassword: password } = state;
    set({ credentialsSaving: true, credentialsError: '' });
    try {
      await call('save_password', { password });
      await call('set_credentials', { username, password });
      set({ credentialsSaved: true, activeUsername: username, activePassword: password });
    } catch (err) {
      logFailure('save credentials', err);
      set({ credentialsError: errorText(err) });
    } finally {
      set({ credentialsSaving: false });
    }
  }

  // --- FTPS of the receive service ---

  async function refreshCertificate() {
    try {
      const st = await call('get_status');
      set({ certificateFingerprint: st.certificate_fingerprint ?? null });
    } catch (err) {
      logFailure('get_status', err);
    }
  }

  // The choice shows at once (and the footer with it); if the core refused
  // it, the previous one comes back with the reason.
  async function setFtpsMode(mode) {
    const previous = state.ftpsMode;
    if (mode === previous) return;
    set({ ftpsMode: mode, ftpsSaving: true, ftpsError: '' });
    try {
      await call('set_ftps_mode', { mode });
    } catch (err) {
      logFailure('set_ftps_mode', err);
      if (state.ftpsMode === mode) set({ ftpsMode: previous });
      set({ ftpsError: errorText(err) });
    } finally {
      set({ ftpsSaving: false });
    }
  }

  let copiedTimer = null;
  // True when the fingerprint is on the clipboard; otherwise the view
  // selects it for the keyboard.
  async function copyFingerprint() {
    const text = state.certificateFingerprint;
    if (!text) return false;
    set({ certificateError: '' });
    const copied = await copyText(text);
    clearTimeout(copiedTimer);
    if (copied) {
      set({ fingerprintCopied: true });
      copiedTimer = setTimeout(() => set({ fingerprintCopied: false }), COPIED_SHOWN_MS);
    } else {
      set({ fingerprintCopied: false, certificateError: COPY_FAILED });
    }
    return copied;
  }

  // Cameras that trusted the old certificate refuse the new one until told
  // to accept it: the user confirms first.
  function requestRenewCertificate() {
    set({ renewDialogOpen: true });
  }

  function cancelRenewCertificate() {
    set({ renewDialogOpen: false });
  }

  async function renewCertificate() {
    set({ renewDialogOpen: false, certificateRenewing: true, certificateError: '', fingerprintCopied: false });
    try {
      const { fingerprint } = await call('renew_certificate');
      // A root saved before is the old one now.
      set({ certificateFingerprint: fingerprint, certificateNote: ROOT_SAVE_AGAIN });
    } catch (err) {
      logFailure('renew_certificate', err);
      set({ certificateError: errorText(err) });
    } finally {
      set({ certificateRenewing: false });
    }
  }

  // The root certificate into a folder the user picks (a camera's memory
  // card), for cameras that verify the service by a root they import. The
  // core makes the root when there is none yet, so its fingerprint may show
  // for the first time with the answer.
  async function saveRootCertificate() {
    set({ certificateNote: '' });
    const folder = await pickFolderOrNull('certificateError');
    if (folder === null) return;
    set({ certificateSaving: true });
    try {
      const saved = await call('save_root_certificate', { folder });
      set({
        certificateFingerprint: saved.fingerprint ?? state.certificateFingerprint,
        certificateNote: `ルート証明書を保存しました（${saved.files.join('・')}）: ${saved.folder}`,
      });
    } catch (err) {
      logFailure('save_root_certificate', err);
      set({ certificateError: errorText(err) });
    } finally {
      set({ certificateSaving: false });
    }
  }

  // --- forwarding ---

  function editForward(patch) {
    set({ ...patch, forwardSaved: false, testResult: null, offeredCertificate: null });
  }

  function editForwardPort(text) {
    editForward({ forwardPortText: digitsOnly(text) });
  }

  function readForwardPort() {
    const port = parsePortText(state.forwardPortText);
    return portInRange(port, FORWARD_PORT_MIN) ? port : null;
  }

  function commitForwardPort() {
    const port = readForwardPort();
    if (port === null) {
      set({ forwardPortText: String(state.forwardPort) });
    } else if (port !== state.forwardPort) {
      set({ forwardPort: port, forwardSaved: false });
    }
  }

  // Settings first, then the password, stopping at the first failure.
  async function saveForward() {
    const port = readForwardPort();
    if (port === null) {
      set({ forwardPortText: String(state.forwardPort) });
      return;
    }
    const { forwardIp: ip, forwardUsername: username, forwardPassword: password } = state;
    set({ forwardSaving: true, forwardError: '' });
    try {
      await call('set_forward_settings', { ip, port, username, enabled: state.forwardEnabled });
      await call('set_forward_password', { password });
      set({ forwardPort: port, forwardPortText: String(port), forwardSaved: true });
    } catch (err) {
      logFailure('save forward settings', err);
      set({ forwardError: errorText(err) });
    } finally {
      set({ forwardSaving: false });
    }
  }

  // A station whose certificate nobody confirmed gets no login: the test
  // brings its certificate, which the user compares with the station's own.
  async function runConnectionTest(justTrusted) {
    const port = readForwardPort();
    if (port === null) {
      set({ testResult: { ok: false, message: FORWARD_PORT_INVALID }, offeredCertificate: null });
      return;
    }
    const { forwardIp: ip, forwardUsername: username, forwardPassword: password } = state;
    set({ testing: true, testResult: null, offeredCertificate: null });
    try {
      const result = await call('test_forward_connection', { ip, port, username, password });
      set({ forwardPort: port, forwardPortText: String(port) });
      if (result?.unconfirmed) {
        set({
          testResult: { ok: false, message: CERTIFICATE_UNCONFIRMED },
          offeredCertificate: { ip, port, fingerprint: result.fingerprint },
        });
      } else {
        const shown = justTrusted && result?.tls ? { ...result, pinned: true } : result;
        set({ testResult: { ok: true, message: connectionTestText(shown) } });
      }
    } catch (err) {
      set({ testResult: { ok: false, message: errorText(err) } });
    } finally {
      set({ testing: false });
    }
  }

  const testConnection = () => runConnectionTest(false);

  // The user compared the certificate and trusts it: the core pins exactly
  // the one shown, and the test runs again, this time with the login.
  async function trustOfferedCertificate() {
    const offer = state.offeredCertificate;
    if (!offer || state.trustingCertificate) return;
    set({ trustingCertificate: true, forwardError: '' });
    try {
      await call('trust_forward_certificate', offer);
      set({ offeredCertificate: null });
      await refreshForwardPin();
    } catch (err) {
      logFailure('trust_forward_certificate', err);
      set({ forwardError: errorText(err), offeredCertificate: null, testResult: null });
      return;
    } finally {
      set({ trustingCertificate: false });
    }
    await runConnectionTest(true);
  }

  // The switch moves at once; if the core could not store the change it moves
  // back, so that it never shows forwarding the core does not do.
  async function setForwardEnabled(enabled) {
    set({ forwardEnabled: enabled, testResult: null, forwardError: '' });
    try {
      await call('set_forward_enabled', { enabled });
    } catch (err) {
      logFailure('set_forward_enabled', err);
      if (state.forwardEnabled === enabled) set({ forwardEnabled: !enabled });
      set({ forwardError: errorText(err) });
    }
  }

  // Like the switch: at once, and back if the core could not store it. A
  // test made before spoke of the other choice.
  async function setForwardTls(mode) {
    const previous = state.forwardTls;
    if (mode === previous) return;
    set({ forwardTls: mode, forwardTlsSaving: true, testResult: null, offeredCertificate: null, forwardError: '' });
    try {
      await call('set_forward_tls', { mode });
    } catch (err) {
      logFailure('set_forward_tls', err);
      if (state.forwardTls === mode) set({ forwardTls: previous });
      set({ forwardError: errorText(err) });
    } finally {
      set({ forwardTlsSaving: false });
    }
  }

  // Only the pin is taken: the fields may hold edits not saved yet.
  async function refreshForwardPin() {
    try {
      const fs = await call('get_forward_settings');
      set({ forwardTlsFingerprint: fs.forward_tls_fingerprint ?? '' });
    } catch (err) {
      logFailure('get_forward_settings', err);
    }
  }

  // The next FTPS connection to the station shows its certificate to confirm again.
  async function forgetForwardCertificate() {
    set({ forgettingCertificate: true, testResult: null, offeredCertificate: null, forwardError: '' });
    try {
      await call('forget_forward_certificate');
      await refreshForwardPin();
    } catch (err) {
      logFailure('forget_forward_certificate', err);
      set({ forwardError: errorText(err) });
    } finally {
      set({ forgettingCertificate: false });
    }
  }

  // --- logs ---

  async function clearLog() {
    try {
      if (state.logTab === 'receive') {
        await call('clear_logs');
        set({ receiveList: [], completedCount: 0 });
      } else {
        await call('clear_forward_logs');
        set({ forwardList: [] });
      }
    } catch (err) {
      logFailure('clear log', err);
    }
  }

  let retryShown = null;
  async function retryForwardNow() {
    set({ retryPending: true });
    clearTimeout(retryShown);
    retryShown = setTimeout(() => set({ retryPending: false }), RETRY_SHOWN_MS);
    try {
      await call('retry_forward_now');
      set({ errorLine: '' });
    } catch (err) {
      set({ errorLine: errorText(err), retryPending: false });
    }
  }

  // The log's folder, for sending it when something went wrong. Where no file
  // manager opens, the page says where the folder is.
  async function openLogFolder() {
    try {
      const { folder, opened } = await call('open_log_folder');
      set({ logFolderNote: opened ? `ログの場所: ${folder}` : `フォルダを開けませんでした。ログの場所: ${folder}` });
    } catch (err) {
      set({ logFolderNote: errorText(err) });
    }
  }

  // The folder of a latest picture, to find it among the others. A picture
  // the core no longer knows is refused with its reason; where no file
  // manager opens, the page says where the folder is.
  async function openPictureFolder(thumbnailId) {
    set({ pictureFolderError: '', pictureFolderNote: '' });
    try {
      const { folder, opened } = await call('open_picture_folder', { thumbnail_id: thumbnailId });
      if (!opened) set({ pictureFolderNote: `フォルダを開けませんでした。写真の場所: ${folder}` });
    } catch (err) {
      set({ pictureFolderError: errorText(err) });
    }
  }

  // --- closing the window ---

  // Escape on the close dialog: the window stays as it was.
  function dismissCloseDialog() {
    set({ closeDialogOpen: false });
  }

  async function stayInTray() {
    set({ closeDialogOpen: false });
    try {
      await call('hide_window');
    } catch (err) {
      logFailure('hide_window', err);
    }
  }

  async function quitApp() {
    try {
      await call('quit_app');
    } catch (err) {
      logFailure('quit_app', err);
    }
  }

  return {
    load,
    requestStart, confirmNoAuthStart, cancelNoAuthStart, saveCredentialsAndStart, stop,
    chooseDestFolder, chooseHotFolder, chooseMode,
    editPort, commitPort,
    editCredentials, saveCredentials,
    setFtpsMode, copyFingerprint, requestRenewCertificate, cancelRenewCertificate, renewCertificate,
    saveRootCertificate,
    editForward, editForwardPort, commitForwardPort, saveForward, testConnection,
    setForwardEnabled, setForwardTls, forgetForwardCertificate, trustOfferedCertificate,
    showLogTab: (logTab) => set({ logTab }),
    toggleOtherAddresses: () => set((s) => ({ otherAddressesShown: !s.otherAddressesShown })),
    clearLog, retryForwardNow, openLogFolder, openPictureFolder,
    toggleFilter: status.toggleFilter,
    toggleFtpPasswordShown: () => set({ ftpPasswordShown: !state.ftpPasswordShown }),
    toggleForwardPasswordShown: () => set({ forwardPasswordShown: !state.forwardPasswordShown }),
    stayInTray, quitApp, dismissCloseDialog,
  };
}
