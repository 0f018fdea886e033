// The page's own copy of everything it shows. After loading it never asks the
// core again: it follows the events and the results of its own commands.

export const LOG_LIMIT = 200;

export function initialState() {
  return {
    status: 'stopped', // "running", "stopped" or "error"
    destFolder: '',
    port: 2121, // last accepted receive port
    portText: '2121',
    localIp: '',
    // Every address the camera could use, { address, interface }, the
    // default route's first; the page shows the first and offers the others.
    lanAddresses: [],
    otherAddressesShown: false,
    busy: false, // a start or stop is under way
    errorLine: '', // last start, mode or retry error
    // Why the last attempt at each change failed, shown beside its control
    // until the next attempt; and why the page has no program behind it.
    credentialsError: '',
    ftpsError: '',
    certificateError: '',
    destFolderError: '',
    hotFolderError: '',
    forwardError: '',
    bridgeError: '',
    logFolderNote: '', // where the log is, once the user asked for its folder
    closeDialogOpen: false,
    noAuthDialogOpen: false,
    renewDialogOpen: false,
    mode: 'ftp_mode', // or "hot_folder_mode"
    hotFolder: '',

    ftpUsername: '',
    ftpPassword: '',
    // The credentials the FTP service runs with: those loaded at start and
    // those last saved. Typed but unsaved ones protect nothing yet.
    activeUsername: '',
    activePassword: '',
    credentialsSaving: false,
    credentialsSaved: false,
    ftpPasswordShown: false,

    // FTPS of the receive service: "off", "allowed" (plain FTP still
    // accepted) or "required"; and the SHA-256 fingerprint of its
    // certificate, null until the first start with FTPS makes one.
    ftpsMode: 'off',
    ftpsSaving: false,
    certificateFingerprint: null,
    certificateRenewing: false,
    certificateSaving: false, // the root is being saved to a folder
    certificateNote: '', // where the root was saved, or that it must be saved again
    fingerprintCopied: false, // for a moment after the copy button

    forwardEnabled: false,
    forwardIp: '',
    forwardPort: 2121, // last accepted forward port
    forwardPortText: '2121',
    forwardUsername: '',
    forwardPassword: '',
    forwardSaving: false,
    forwardSaved: false,
    forwardPasswordShown: false,
    // FTPS towards the station: "off", "when_offered" or "required"; and
    // the station certificate the user confirmed ("" for none).
    forwardTls: 'off',
    forwardTlsSaving: false,
    forwardTlsFingerprint: '',
    forgettingCertificate: false,
    // The certificate a connection test met at a station with none confirmed,
    // { ip, port, fingerprint }, until the user trusts it or the test no
    // longer speaks of these fields; null for none.
    offeredCertificate: null,
    trustingCertificate: false,
    testing: false,
    testResult: null, // { ok, message } of the last connection test

    receiveList: [], // newest first
    forwardList: [], // newest first
    completedCount: 0, // "completed" receive entries since load or clear
    logTab: 'receive', // or "forward"
    // The core's counts of the current run (get_run_summary, then
    // run-summary-changed); null until the first answer.
    runSummary: null,
    // "retry now" was pressed and the next summary has not come yet.
    retryPending: false,
    // The count of the strip whose pictures the logs show; null for all rows.
    logFilter: null,
    // The thumbnail ids whose pictures can be loaded now; a new set for every
    // change, holding no more than the ids the lists still show, and a few.
    readyThumbnails: new Set(),
    // Why the folder of a latest picture did not open (the core's refusal),
    // and where it is when no file manager opened it.
    pictureFolderError: '',
    pictureFolderNote: '',
  };
}

// Anything but "stopped" keeps the intake's settings locked: an "error" status
// still has tasks that only a stop ends.
export const isActive = (s) => s.status !== 'stopped';

// The FTP service lets anyone in unless both user name and password are set.
export const authEnabled = (s) => s.activeUsername !== '' && s.activePassword !== '';
// What the footer warns about: without a password anyone on the network may
// upload, encrypted or not.
export const intakeUnprotected = (s) => !authEnabled(s);

// The protection of the FTP service in a few words, for the footer.
export function protectionSummary(s) {
  const auth = authEnabled(s) ? `認証あり (${s.activeUsername})` : '認証なし';
  const tls = { required: '暗号化必須', allowed: '暗号化は任意' }[s.ftpsMode] ?? '暗号化なし';
  return `${auth}・${tls}`;
}

// Both fields typed, but not saved: the service would still start open.
export const credentialsTypedNotSaved = (s) =>
  s.ftpUsername !== '' && s.ftpPassword !== '' && !s.credentialsSaved;

export const STATUS_LABELS = { running: '受信中', stopped: '停止中', error: 'エラー' };

export function statusLabel(status) {
  return STATUS_LABELS[status] ?? status;
}

// Puts an entry in front of a log list, keeping the newest LOG_LIMIT.
export function prependEntry(list, entry) {
  const next = [entry, ...list];
  if (next.length > LOG_LIMIT) next.length = LOG_LIMIT;
  return next;
}

// The picture of a log entry (null for none: a camera's problem, a preview
// that could not be made).
export const thumbnailOf = (entry) => (Number.isInteger(entry.thumbnail_id) ? entry.thumbnail_id : null);

// The ready set with one more id. Ids of pictures no entry shows any more
// are dropped now and then: their thumbnails are gone.
export function withReadyThumbnail(s, id) {
  if (id === null || s.readyThumbnails.has(id)) return s.readyThumbnails;
  const next = new Set(s.readyThumbnails).add(id);
  if (next.size > 4 * LOG_LIMIT) {
    const shown = new Set([...s.receiveList, ...s.forwardList].map(thumbnailOf));
    for (const kept of next) {
      if (kept !== id && !shown.has(kept)) next.delete(kept);
    }
  }
  return next;
}

// The newest entry of a newest-first list whose picture was received (or
// taken by the station) whole; null for none yet.
export const newestCompleted = (list) => list.find((e) => e.status === 'completed') ?? null;

// A state holder that redraws once per burst of changes: every change in one
// task (an event, a command's answer) ends in a single render.
export function createStore(state = initialState()) {
  const renderers = [];
  let scheduled = false;
  const store = {
    state,
    set(patch) {
      Object.assign(state, typeof patch === 'function' ? patch(state) : patch);
      if (!scheduled) {
        scheduled = true;
        queueMicrotask(() => {
          scheduled = false;
          for (const render of renderers) render(state);
        });
      }
    },
    onRender(render) {
      renderers.push(render);
    },
  };
  return store;
}
