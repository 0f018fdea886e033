// Quitting and starting again without losing what the camera sent: a quit
// while pictures still wait to be sent asks first, the page says at start
// what an earlier run left unsent, offers to resume an intake the program
// ended with, and keeps the switch that starts the intake by itself.

import { call, subscribe, errorText } from './bridge.js';
import { byId, setText, setHidden, setDisabled } from './dom.js';

export const RESUME_LABEL = '受信を再開';
export const RESUME_NOTE = '前回は受信中のまま終了しました';
export const QUIT_LEAVES = '今終了すると、次に受信を開始するまで送信されません。';
export const unsentAtLaunchText = (n) => `前回から未送信の写真が ${n} 枚あります。受信を開始すると送信します`;
export const unsentAtQuitText = (n) => `まだ送信していない写真が ${n} 枚あります。`;

export function lifecycleState() {
  return {
    // What the page said at start: the pictures an earlier run left unsent
    // (null when unknown) and whether the program ended with an intake
    // running; shown until an intake runs.
    unsentAtLaunch: null,
    resumeOffered: false,
    launchNoticeShown: false,
    startAtLaunch: false, // the switch "起動時に受信を開始"
    startAtLaunchSaving: false,
    quitChecking: false, // counting what waits before a quit
    quitDialogOpen: false,
    quitUnsent: 0,
  };
}

const count = (value) => (Number.isInteger(value) && value >= 0 ? value : null);

// requestStart: the start button's own action, with its no-auth question.
export function createLifecycleActions(store, { requestStart }) {
  const { state } = store;
  const set = (patch) => store.set(patch);

  subscribe('server-status-changed', (status) => {
    if (status === 'running' && state.launchNoticeShown) set({ launchNoticeShown: false });
  });
  // The tray's "終了" with pictures waiting: the window came up to ask.
  subscribe('quit-requested', (payload) => {
    set({ closeDialogOpen: false, quitDialogOpen: true, quitUnsent: count(payload?.unsent_count) ?? 0 });
  });

  // After the load: the notice, the switch, and the start by itself.
  async function loadLaunch() {
    let launch = null;
    try {
      launch = await call('get_launch_state');
    } catch (err) {
      console.error(`get_launch_state: ${errorText(err)}`);
    }
    if (!launch || typeof launch !== 'object') return;
    const unsent = count(launch.unsent_count);
    const resume = launch.resume_offered === true && state.status === 'stopped';
    set({
      unsentAtLaunch: unsent,
      resumeOffered: resume,
      launchNoticeShown: state.status === 'stopped' && ((unsent ?? 0) > 0 || resume),
      startAtLaunch: launch.start_at_launch === true,
    });
    if (launch.start_now === true && state.status === 'stopped') await requestStart();
  }

  // Quitting ends every intake and the forwarding at once: with pictures
  // still to be sent the user hears how many first. When they cannot be
  // counted the quit goes ahead, as it always did.
  async function requestQuit() {
    if (state.quitChecking) return;
    set({ quitChecking: true });
    let unsent = 0;
    try {
      unsent = count((await call('count_unsent'))?.unsent_count) ?? 0;
    } catch (err) {
      console.error(`count_unsent: ${errorText(err)}`);
    }
    set({ quitChecking: false });
    if (unsent === 0) {
      await quitNow();
      return;
    }
    set({ closeDialogOpen: false, quitDialogOpen: true, quitUnsent: unsent });
  }

  async function quitNow() {
    try {
      await call('quit_app');
    } catch (err) {
      console.error(`quit_app: ${errorText(err)}`);
    }
  }

  function cancelQuit() {
    set({ quitDialogOpen: false });
  }

  // The switch moves at once, and back when the core could not store it.
  async function setStartAtLaunch(enabled) {
    set({ startAtLaunch: enabled, startAtLaunchSaving: true, errorLine: '' });
    try {
      await call('set_start_at_launch', { enabled });
    } catch (err) {
      console.error(`set_start_at_launch: ${errorText(err)}`);
      if (state.startAtLaunch === enabled) set({ startAtLaunch: !enabled });
      set({ errorLine: errorText(err) });
    } finally {
      set({ startAtLaunchSaving: false });
    }
  }

  return {
    loadLaunch, requestQuit, confirmQuit: quitNow, cancelQuit, setStartAtLaunch,
    resumeIntake: () => requestStart(),
  };
}

export function createLifecycleView(actions) {
  const $ = {};
  for (const id of [
    'launch-notice', 'launch-unsent', 'launch-resume', 'launch-switch',
    'start-at-launch', 'ftp-launch-slot', 'hot-launch-slot', 'quit-message', 'close-quit',
  ]) {
    $[id] = byId(id);
  }
  $['launch-resume'].addEventListener('click', actions.resumeIntake);
  $['start-at-launch'].addEventListener('change', (event) => actions.setStartAtLaunch(event.target.checked));
  byId('quit-cancel').addEventListener('click', actions.cancelQuit);
  byId('quit-confirm').addEventListener('click', actions.confirmQuit);

  return function render(s) {
    const unsent = s.unsentAtLaunch ?? 0;
    setHidden($['launch-notice'], !s.launchNoticeShown);
    setHidden($['launch-unsent'], unsent === 0);
    setText($['launch-unsent'], unsent === 0 ? '' : unsentAtLaunchText(unsent));
    setHidden($['launch-resume'].parentElement, !s.resumeOffered);
    setDisabled($['launch-resume'], s.busy);

    // One switch, beside the start button of the mode shown.
    const slot = s.mode === 'hot_folder_mode' ? $['hot-launch-slot'] : $['ftp-launch-slot'];
    if ($['launch-switch'].parentElement !== slot) slot.append($['launch-switch']);
    const toggle = $['start-at-launch'];
    if (toggle.checked !== s.startAtLaunch) toggle.checked = s.startAtLaunch;
    setDisabled(toggle, s.startAtLaunchSaving);

    setDisabled($['close-quit'], s.quitChecking);
    setText($['quit-message'], unsentAtQuitText(s.quitUnsent));
  };
}
