// Display formats and field rules of the page: sizes, times, extension badges,
// the receive port warning, the connection test's result and the forward
// log's texts for pictures that are not sent. Pure functions,
// no DOM.

export const KIB = 1024;
export const MIB = 1024 * 1024;

// 1023 -> "1023 B", 1536 -> "1.5 KB", 5242880 -> "5.0 MB"
export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < KIB) return `${n} B`;
  if (n < MIB) return `${(n / KIB).toFixed(1)} KB`;
  return `${(n / MIB).toFixed(1)} MB`;
}

const pad2 = (n) => String(n).padStart(2, '0');

// The core writes RFC 3339 with up to nine fraction digits; Date only promises
// to read three, so the rest is dropped before parsing.
export function parseTimestamp(text) {
  if (typeof text !== 'string') return null;
  const trimmed = text.replace(/(\.\d{3})\d+/, '$1');
  const date = new Date(trimmed);
  return Number.isNaN(date.getTime()) ? null : date;
}

// Local wall-clock time as 09:05:07 (24-hour, two digits each).
export function formatTime(text) {
  const date = parseTimestamp(text);
  if (!date) return '--:--:--';
  return `${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}`;
}

// "IMG_0001.cr3" -> "CR3"; a name without a dot shows whole.
export function extensionBadge(name) {
  const text = String(name ?? '');
  const dot = text.lastIndexOf('.');
  return (dot < 0 ? text : text.slice(dot + 1)).toUpperCase();
}

// Keeps only the ASCII digits: full-width digits, letters and signs are dropped.
export function digitsOnly(text) {
  return String(text ?? '').replace(/[^0-9]/g, '');
}

// The decimal number in a port field, or null when the text holds none.
export function parsePortText(text) {
  if (!/^[0-9]+$/.test(text)) return null;
  return Number.parseInt(text, 10);
}

export const RECEIVE_PORT_MIN = 1024;
export const FORWARD_PORT_MIN = 1;
export const PORT_MAX = 65535;

export function portInRange(port, min) {
  return port !== null && port >= min && port <= PORT_MAX;
}

// Ports other programs on a photographer's computer commonly listen on.
const BUSY_PORTS = new Map([
  [3000, '開発サーバー'],
  [3389, 'リモートデスクトップ'],
  [5173, 'Vite開発サーバー'],
  [8080, 'HTTP代替'],
  [8443, 'HTTPS代替'],
]);

// The warning shown under the receive port field while typing; "" for none.
export function portWarning(text) {
  const port = parsePortText(text);
  if (port === null) return '';
  if (port < RECEIVE_PORT_MIN) return '1024未満は管理者権限が必要';
  if (port > PORT_MAX) return '65535以下を指定してください';
  const label = BUSY_PORTS.get(port);
  return label ? `${label}と衝突する可能性があります` : '';
}

// What a successful connection test used: FTPS or plain FTP, and the
// station's certificate when the user has just trusted it.
export function connectionTestText(result) {
  if (!result || typeof result !== 'object') return '接続成功';
  if (!result.tls) return '接続成功（暗号化なし）';
  if (result.pinned) return `接続成功（FTPS・証明書を登録しました: ${result.fingerprint}）`;
  return '接続成功（FTPS）';
}

// What the photographer can do about a picture the forwarding leaves out,
// by the start of the core's text for it.
const NOT_SENT_ADVICE = [
  ['埋め込みJPEGが小さすぎます', 'カメラの設定でRAW+JPEGの記録にすると、JPEGが転送されます'],
  ['ファイルが大きすぎるため転送しません', 'カメラの設定でRAW+JPEGの記録にすると、JPEGが転送されます'],
  ['プレビューを作成できないため転送しません（再試行します）', '続く場合は、カメラの設定でRAW+JPEGの記録にしてください'],
  ['プレビューを作成できないため転送しません', 'カメラの設定でRAW+JPEGの記録にすると、JPEGが転送されます'],
];

// A forward entry's message as its row shows it. A picture that is not sent
// says so first: "転送しません" when it is left out on purpose (a warning),
// "転送できません" when sending it failed for good (an error); then the core's
// text, then what the photographer can do when there is something.
export function forwardMessageText(status, message) {
  const text = typeof message === 'string' ? message : '';
  const lead = { warning: '転送しません', error: '転送できません' }[status];
  if (!lead) return text;
  if (text === '') return lead;
  const advice = NOT_SENT_ADVICE.find(([start]) => text.startsWith(start));
  return advice ? `${lead}: ${text}。${advice[1]}` : `${lead}: ${text}`;
}
