// The camera card's companions: the large view of everything to type into
// the camera, the addresses read again while the window is shown, the line of
// cameras connected now, and the banner for a camera's problems.

import { call, subscribe, errorText } from './bridge.js';
import { byId, element, setText, setHidden, setAttr, setClass } from './dom.js';
import { formatSize, formatTime, MIB } from './formats.js';

export const CAMERA_VIEW_LABEL = 'カメラに入力する内容';
export const NO_NETWORK = 'ネットワークに接続されていません';
export const NO_CAMERAS = '接続中のカメラはありません';
export const CAMERA_IDLE = '待機中';
export const CAMERA_CHECKED = '接続確認のみ';
export const PASSIVE_ON = 'オン';
export const FTPS_TEXT = { off: 'オフ', allowed: 'オン（暗号化なしも受け付ける）', required: 'オン（必須）' };
export const NO_USER = 'なし（認証なし）';
export const FINGERPRINT_LATER = 'FTPS で最初に起動したときに作成されます';
export const sinceText = (stamp) => `${formatTime(stamp)} から`;
export const rateText = (rate) => `${(rate / MIB).toFixed(1)} MB/s`;
export const moreProblemsText = (n) => `ほか ${n} 件`;

// How often the addresses are read while the window is shown.
export const ADDRESS_REFRESH_MS = 3000;
// Camera problems kept for the banner's count.
const PROBLEMS_KEPT = 99;

export function camerasState() {
  return {
    cameraViewOpen: false,
    // The cameras connected now, as the core lists them:
    // { address, since, state: "idle" | "uploading" | "checked", filename, bytes, size, rate }.
    cameras: [],
    // The newest camera problem not yet dismissed, and how many came since the last dismissal.
    cameraProblem: null,
    cameraProblemCount: 0,
  };
}

const sameAddresses = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export function createCamerasActions(store) {
  const { state } = store;
  const set = (patch) => store.set(patch);

  function takeCameras(payload) {
    const list = Array.isArray(payload?.cameras) ? payload.cameras : [];
    set({ cameras: list });
  }
  subscribe('cameras-changed', takeCameras);
  // A camera's problem reaches the receive log as a "problem" entry.
  subscribe('transfer-log-added', (entry) => {
    if (entry?.status !== 'problem') return;
    set({
      cameraProblem: String(entry.message ?? ''),
      cameraProblemCount: Math.min(state.cameraProblemCount + 1, PROBLEMS_KEPT),
    });
  });

  async function loadCameras() {
    try {
      takeCameras(await call('get_cameras'));
    } catch (err) {
      console.error(`get_cameras: ${errorText(err)}`);
    }
  }

  // An address that appears after start-up (the Wi-Fi joined later)
  // replaces "no network" within a few seconds, and one that goes away
  // stops being offered.
  let reading = false;
  async function refreshAddresses() {
    if (reading) return;
    reading = true;
    try {
      const lan = await call('get_lan_addresses');
      if (lan && typeof lan === 'object') {
        const addresses = Array.isArray(lan.lan_addresses) ? lan.lan_addresses : [];
        const localIp = typeof lan.local_ip === 'string' ? lan.local_ip : '';
        if (localIp !== state.localIp || !sameAddresses(addresses, state.lanAddresses))
          set({ localIp, lanAddresses: addresses });
      }
    } catch (err) {
      console.error(`get_lan_addresses: ${errorText(err)}`);
    } finally {
      reading = false;
    }
  }

  let timer = null;
  function followAddresses() {
    const shown = document.visibilityState !== 'hidden';
    if (shown && timer === null) timer = setInterval(refreshAddresses, ADDRESS_REFRESH_MS);
    if (!shown && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
    if (shown) refreshAddresses();
  }
  document.addEventListener('visibilitychange', followAddresses);
  window.addEventListener('online', refreshAddresses);
  window.addEventListener('offline', refreshAddresses);

  function start() {
    loadCameras();
    followAddresses();
  }

  return {
    startCameras: start,
    refreshAddresses,
    openCameraView: () => {
      set({ cameraViewOpen: true });
      refreshAddresses();
    },
    closeCameraView: () => set({ cameraViewOpen: false }),
    dismissCameraProblem: () => set({ cameraProblem: null, cameraProblemCount: 0 }),
  };
}

function progressText(c) {
  const done = formatSize(Number(c.bytes) || 0);
  const size = Number.isFinite(c.size) && c.size > 0 ? ` / ${formatSize(c.size)}` : '';
  return `${done}${size} · ${rateText(Number(c.rate) || 0)}`;
}

function cameraRow(c) {
  const row = element('li', `camera-row camera-${c.state}`);
  const head = element('div', 'camera-head');
  head.append(element('span', 'camera-address mono', String(c.address ?? '')),
    element('span', 'camera-since mono', sinceText(String(c.since ?? ''))));
  row.append(head);
  if (c.state === 'uploading') {
    const what = element('div', 'camera-doing');
    what.append(element('span', 'camera-file mono', String(c.filename ?? '')),
      element('span', 'camera-progress-text mono', progressText(c)));
    const bar = element('progress', 'camera-bar');
    // The size is known only when the camera announced it; else the bar only moves.
    if (Number.isFinite(c.size) && c.size > 0) {
      bar.max = c.size;
      bar.value = Math.min(Number(c.bytes) || 0, c.size);
    }
    row.append(what, bar);
  } else {
    row.append(element('div', 'camera-doing', c.state === 'checked' ? CAMERA_CHECKED : CAMERA_IDLE));
  }
  return row;
}

function viewRow(label, ...values) {
  const row = element('div', 'camera-view-row');
  row.append(element('div', 'camera-view-label', label));
  const box = element('div', 'camera-view-values');
  box.append(...values);
  row.append(box);
  return row;
}

function viewValue(text, note) {
  const value = element('div', 'camera-view-value mono', text);
  if (note) value.append(element('span', 'camera-view-note', ` ${note}`));
  return value;
}

export function createCamerasView(actions) {
  const $ = {};
  for (const id of ['camera-view-open', 'camera-view', 'camera-view-body', 'camera-view-close',
    'no-network', 'cameras-line', 'cameras-list', 'camera-banner', 'camera-banner-text',
    'camera-banner-count', 'camera-banner-close']) {
    $[id] = byId(id);
  }
  $['camera-view-open'].addEventListener('click', actions.openCameraView);
  $['camera-view-close'].addEventListener('click', actions.closeCameraView);
  $['camera-view'].addEventListener('click', (event) => {
    if (event.target === $['camera-view']) actions.closeCameraView();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !$['camera-view'].hidden) actions.closeCameraView();
  });
  $['camera-banner-close'].addEventListener('click', actions.dismissCameraProblem);

  let viewDrawn = '';
  function drawView(s) {
    const addresses = s.lanAddresses.length > 0 ? s.lanAddresses
      : s.localIp !== '' ? [{ address: s.localIp, interface: '' }] : [];
    const ftps = s.ftpsMode in FTPS_TEXT ? s.ftpsMode : 'off';
    const key = JSON.stringify([addresses, s.port, s.activeUsername, ftps, s.certificateFingerprint]);
    if (key === viewDrawn) return;
    viewDrawn = key;
    const rows = [
      viewRow('サーバー (IPアドレス)', ...(addresses.length > 0
        ? addresses.map((a) => viewValue(String(a.address), a.interface ? `（${a.interface}）` : ''))
        : [element('div', 'camera-view-value camera-view-warning', NO_NETWORK)])),
      viewRow('ポート', viewValue(String(s.port))),
      viewRow('ユーザー名', viewValue(s.activeUsername !== '' ? s.activeUsername : NO_USER)),
      viewRow('パッシブモード (PASV)', viewValue(PASSIVE_ON)),
      viewRow('FTPS（暗号化）', viewValue(FTPS_TEXT[ftps])),
    ];
    if (ftps !== 'off') {
      rows.push(viewRow('証明書の指紋 (SHA-256)', s.certificateFingerprint
        ? element('div', 'camera-view-value camera-view-fingerprint mono', s.certificateFingerprint)
        : element('div', 'camera-view-value camera-view-note', FINGERPRINT_LATER)));
    }
    $['camera-view-body'].replaceChildren(...rows);
  }

  let camerasDrawn = null;
  return function render(s) {
    const noNetwork = s.localIp === '' && s.lanAddresses.length === 0;
    setHidden($['no-network'], !noNetwork);

    setHidden($['camera-view'], !s.cameraViewOpen);
    if (s.cameraViewOpen) drawView(s);

    setHidden($['cameras-line'], !(s.status === 'running' && s.mode === 'ftp_mode'));
    if (camerasDrawn !== s.cameras) {
      camerasDrawn = s.cameras;
      $['cameras-list'].replaceChildren(...(s.cameras.length > 0 ? s.cameras.map(cameraRow)
        : [element('li', 'camera-row camera-none', NO_CAMERAS)]));
    }

    setHidden($['camera-banner'], s.cameraProblem === null);
    setText($['camera-banner-text'], s.cameraProblem ?? '');
    setAttr($['camera-banner-text'], 'title', s.cameraProblem ?? '');
    setText($['camera-banner-count'], s.cameraProblemCount > 1 ? moreProblemsText(s.cameraProblemCount - 1) : '');
    setHidden($['camera-banner-count'], s.cameraProblemCount <= 1);
    setAttr($['camera-view-open'], 'aria-expanded', String(s.cameraViewOpen));
    setClass($['cameras-line'], 'busy', s.cameras.some((c) => c.state === 'uploading'));
  };
}
