// The run at a glance: the core's counts of the pictures of this run (each
// picture once, however many log rows it has), the forwarding state in the
// header with "retry now" beside it, and the strip of counts that filters
// the logs to the pictures a count is made of.

import { call, subscribe, errorText } from './bridge.js';
import { byId, setAttr, setClass, setDisabled, setHidden, setText } from './dom.js';
import { isActive } from './state.js';

export const ALL_SENT = 'すべて転送済み';
export const RETRYING = '再送しています…';
export const RETRY_NOW = '今すぐ再送';
export const waitingText = (n) => `${n} 枚待機中`;
export const failingText = (reason) => (reason ? `転送できません: ${reason}` : '転送できません');

// The strip, left to right: the count's key in the core's summary and its label.
export const COUNTS = [
  ['received', '受信'],
  ['sent', '転送済み'],
  ['waiting', '待機中'],
  ['not_sent', '未転送'],
  ['failing', '再送中'],
];
const KEYS = new Set(COUNTS.map(([key]) => key));

// A summary as the core sends it, or null for anything else.
function readSummary(payload) {
  if (!payload || typeof payload !== 'object') return null;
  for (const [key] of COUNTS) if (!Number.isInteger(payload[key])) return null;
  return payload;
}

// Wires the summary into the store: the event, and the answer to the
// question the page asks at load (a reloaded page learns the counts so far).
export function createStatusActions(store) {
  const { state } = store;
  const set = (patch) => store.set(patch);
  let heard = false;

  function listen() {
    subscribe('run-summary-changed', (payload) => {
      const summary = readSummary(payload);
      if (!summary) return;
      heard = true;
      set({ runSummary: summary, retryPending: false });
    });
  }

  async function load() {
    try {
      const summary = readSummary(await call('get_run_summary'));
      // An event that came in meanwhile is as new or newer.
      if (summary && !heard) set({ runSummary: summary });
    } catch (err) {
      console.error(`get_run_summary: ${errorText(err)}`);
    }
  }

  // A second press on the same count shows every row again.
  function toggleFilter(key) {
    if (!KEYS.has(key)) return;
    set({ logFilter: state.logFilter === key ? null : key });
  }

  return { listen, load, toggleFilter };
}

// The header's forwarding line: { state, text } or null when there is none to
// show (no intake running, forwarding off, nothing heard yet).
export function forwardingLine(s) {
  const summary = s.runSummary;
  if (!summary || !isActive(s) || summary.state === 'off') return null;
  if (summary.state === 'failing') return { state: 'failing', text: failingText(summary.reason) };
  if (summary.state === 'waiting') return { state: 'waiting', text: waitingText(summary.waiting) };
  return { state: 'all_sent', text: ALL_SENT };
}

// What a picture's rows say of it, by its name: for each name the newest
// forward status and whether it was received (as a picture, or as a file
// that is not forwarded).
function pictureStates(receiveList, forwardList) {
  const received = new Map();
  for (const e of receiveList) {
    if (e.status !== 'completed' && e.status !== 'not_forwarded') continue;
    if (!received.has(e.filename)) received.set(e.filename, e.status);
  }
  const forwarded = new Map();
  for (const e of forwardList) if (!forwarded.has(e.source_filename)) forwarded.set(e.source_filename, e.status);
  return { received, forwarded };
}

// The names of the pictures a count is made of, as far as the lists tell.
export function namesOf(key, receiveList, forwardList) {
  const { received, forwarded } = pictureStates(receiveList, forwardList);
  const names = new Set();
  const all = new Set([...received.keys(), ...forwarded.keys()]);
  for (const name of all) {
    const got = received.get(name);
    const last = forwarded.get(name);
    const inCount = {
      received: got !== undefined,
      sent: last === 'completed',
      failing: last === 'retrying',
      not_sent: got === 'not_forwarded' || last === 'warning' || last === 'error',
      waiting: got === 'completed' && (last === undefined || last === 'sending'),
    }[key];
    if (inCount) names.add(name);
  }
  return names;
}

// The two lists as the log shows them: whole, or only the rows of the
// pictures of the chosen count. Kept while neither lists nor filter change,
// so the rows are not drawn again.
export function createLogFilter() {
  let memo = null;
  return function filtered(s) {
    if (memo && memo.receive === s.receiveList && memo.forward === s.forwardList && memo.key === s.logFilter) {
      return memo.out;
    }
    let out = { receiveList: s.receiveList, forwardList: s.forwardList, filtered: false };
    if (s.logFilter) {
      const names = namesOf(s.logFilter, s.receiveList, s.forwardList);
      out = {
        receiveList: s.receiveList.filter((e) => names.has(e.filename)),
        forwardList: s.forwardList.filter((e) => names.has(e.source_filename)),
        filtered: true,
      };
    }
    memo = { receive: s.receiveList, forward: s.forwardList, key: s.logFilter, out };
    return out;
  };
}

// The header's forwarding state and its retry button, and the strip.
export function createStatusView(actions) {
  const line = byId('forward-state');
  const lineText = byId('forward-state-text');
  const retry = byId('forward-retry');
  const strip = byId('run-strip');
  const buttons = new Map();
  for (const [key, label] of COUNTS) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'run-count';
    button.id = `count-${key.replace('_', '-')}`;
    button.dataset.count = key;
    const number = document.createElement('span');
    number.className = 'run-count-number';
    const name = document.createElement('span');
    name.className = 'run-count-label';
    name.textContent = label;
    button.append(name, number);
    button.addEventListener('click', () => actions.toggleFilter(key));
    strip.append(button);
    buttons.set(key, { button, number });
  }
  retry.addEventListener('click', actions.retryForwardNow);

  return function render(s) {
    const shown = forwardingLine(s);
    setHidden(line, shown === null);
    if (shown) {
      setAttr(line, 'data-state', shown.state);
      setText(lineText, shown.text);
      setAttr(line, 'title', shown.text); // whole, where the header cuts it
    }
    const owed = shown !== null && shown.state !== 'all_sent';
    setHidden(retry, !owed);
    setText(retry, s.retryPending ? RETRYING : RETRY_NOW);
    setDisabled(retry, s.retryPending);

    const summary = s.runSummary;
    setHidden(strip, !summary || !isActive(s));
    for (const [key, { button, number }] of buttons) {
      const value = summary?.[key] ?? 0;
      setText(number, String(value));
      setClass(button, 'zero', value === 0);
      const on = s.logFilter === key;
      setClass(button, 'current', on);
      setAttr(button, 'aria-pressed', String(on));
    }
  };
}
