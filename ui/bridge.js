// The one door between the page and the program. The desktop shell publishes
// an object "norvelle" over Qt's web channel: invoke() and pickFolder() are
// answered once each through the "replied" signal, and core events arrive
// through the "event" signal. Every payload crosses as JSON text.

const UNAVAILABLE = 'アプリ本体に接続できません';
const NO_ANSWER = 'アプリ本体が応答しません';
// A command the program has not answered in this time has failed: the page
// never stays busy for ever. The longest command (a stop, with its grace
// period and the forward worker) takes seconds; the folder picker waits for
// the user and has no limit.
const ANSWER_LIMIT_MS = 60_000;

let nextId = 1;
const pending = new Map(); // request id -> { resolve, reject }
const listeners = new Map(); // event name -> Set of handlers

function parsePayload(json) {
  return json === undefined || json === '' ? null : JSON.parse(json);
}

function onReplied(id, ok, payloadJson) {
  const request = pending.get(id);
  if (!request) return;
  pending.delete(id);
  let payload;
  try {
    payload = parsePayload(payloadJson);
  } catch (err) {
    request.reject(`応答を読み取れません: ${err.message}`);
    return;
  }
  if (ok) request.resolve(payload);
  else request.reject(typeof payload === 'string' ? payload : JSON.stringify(payload));
}

function onEvent(name, payloadJson) {
  const handlers = listeners.get(name);
  if (!handlers) return;
  let payload;
  try {
    payload = parsePayload(payloadJson);
  } catch (err) {
    console.error(`event ${name}: unreadable payload`, err);
    return;
  }
  for (const handler of handlers) {
    try {
      handler(payload);
    } catch (err) {
      console.error(`event ${name}: handler failed`, err);
    }
  }
}

function connect() {
  return new Promise((resolve, reject) => {
    if (typeof QWebChannel !== 'function' || typeof qt === 'undefined' || !qt.webChannelTransport) {
      reject(UNAVAILABLE);
      return;
    }
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const shell = channel.objects.norvelle;
      if (!shell) {
        reject(UNAVAILABLE);
        return;
      }
      shell.replied.connect(onReplied);
      shell.event.connect(onEvent);
      // Signal handlers go with the page; a reloaded page connects afresh.
      window.addEventListener('pagehide', () => {
        shell.replied.disconnect(onReplied);
        shell.event.disconnect(onEvent);
      }, { once: true });
      resolve(shell);
    });
  });
}

const shellReady = connect();
shellReady.catch((err) => console.error(err));

// Settles when the page is connected to the program; rejects with the text
// to show when it never will be.
export const connected = shellReady.then(() => undefined);

function request(send, limitMs) {
  return shellReady.then((shell) => new Promise((resolve, reject) => {
    const id = nextId++;
    const timer = limitMs ? setTimeout(() => {
      pending.delete(id); // a late answer finds nobody waiting
      reject(NO_ANSWER);
    }, limitMs) : null;
    pending.set(id, {
      resolve: (value) => { clearTimeout(timer); resolve(value); },
      reject: (err) => { clearTimeout(timer); reject(err); },
    });
    send(shell, id);
  }));
}

// Runs a core command; resolves with its result (null for none) and rejects
// with the core's message text.
export function call(command, args = {}) {
  return request((shell, id) => shell.invoke(id, command, JSON.stringify(args)), ANSWER_LIMIT_MS);
}

// The system folder picker: the chosen path, or null when cancelled.
export function pickFolder() {
  return request((shell, id) => shell.pickFolder(id), 0);
}

// Calls handler(payload) for every event of that name; returns the undo.
export function subscribe(name, handler) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(handler);
  return () => listeners.get(name).delete(handler);
}

// The message text of a rejected call or of an unexpected exception.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}
