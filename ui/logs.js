// The two log lists. Entries are drawn once when they arrive and kept by
// identity: a new event adds one row at the top and drops the one that fell
// off the end, instead of redrawing 200 rows. A picture arriving later
// changes its rows' images only (thumbnails.js).

import { element, icon } from './dom.js';
import { extensionBadge, forwardMessageText, formatSize, formatTime } from './formats.js';
import { thumbnailOf } from './state.js';
import { thumbnailBox } from './thumbnails.js';

const RECEIVE_ICONS = {
  completed: ['check', 'ok'],
  error: ['warning', 'bad'],
  problem: ['warning', 'warn'],
  receiving: ['spinner', 'spin warn'],
  not_forwarded: ['no-forward', 'dim'],
};

const FORWARD_ICONS = {
  completed: ['check', 'ok'],
  error: ['warning-filled', 'bad'],
  warning: ['warning', 'warn'],
  sending: ['spinner', 'spin accent'],
  retrying: ['spinner', 'spin warn'],
};

function statusIcon(table, status) {
  const [name, className] = table[status] ?? ['warning', 'warn'];
  const svg = icon(name, `status-icon ${className}`);
  svg.setAttribute('data-status', String(status));
  return svg;
}

// A camera's problem: its address and what to do, in full.
function problemRow(entry) {
  const row = element('li', 'entry entry-problem');
  const main = element('div', 'entry-main');
  main.append(element('div', 'entry-name', String(entry.address ?? '')),
    element('div', 'entry-detail entry-message', String(entry.message ?? '')));
  row.append(element('span', 'ext-badge warn', 'FTP'), main,
    element('span', 'entry-time', formatTime(entry.timestamp)), statusIcon(RECEIVE_ICONS, 'problem'));
  return row;
}

// Every entry about a picture has its box, empty while there is no image
// to show, so that rows keep one height and their columns line up.
function pictureRow(entry, thumbnails) {
  const row = element('li', 'entry entry-picture');
  const { box, img } = thumbnailBox();
  row.append(box);
  thumbnails.watch(row, img, thumbnailOf(entry));
  return row;
}

// A file received whole and kept, but not forwarded (a movie): its name and
// why, its size and time, marked apart from the pictures that took the road.
function unforwardedRow(entry, thumbnails) {
  const row = pictureRow(entry, thumbnails);
  row.classList.add('entry-unforwarded');
  const reason = String(entry.message ?? '');
  const main = element('div', 'entry-main');
  main.append(element('div', 'entry-name', entry.filename), element('div', 'entry-detail entry-reason', reason));
  row.append(
    element('span', 'ext-badge dim', extensionBadge(entry.filename)),
    main,
    element('span', 'entry-size', formatSize(entry.size_bytes)),
    element('span', 'entry-time', formatTime(entry.timestamp)),
    statusIcon(RECEIVE_ICONS, entry.status),
  );
  row.title = reason === '' ? entry.filename : `${entry.filename}: ${reason}`;
  return row;
}

export function receiveRow(entry, thumbnails) {
  if (entry.status === 'problem') return problemRow(entry);
  if (entry.status === 'not_forwarded') return unforwardedRow(entry, thumbnails);
  const row = pictureRow(entry, thumbnails);
  row.append(
    element('span', 'ext-badge', extensionBadge(entry.filename)),
    element('span', 'entry-name', entry.filename),
    element('span', 'entry-size', formatSize(entry.size_bytes)),
    element('span', 'entry-time', formatTime(entry.timestamp)),
    statusIcon(RECEIVE_ICONS, entry.status),
  );
  row.title = entry.filename;
  return row;
}

// What a forward row shows of its entry, after its picture box.
function appendForwardParts(row, entry) {
  const badge = element('span', 'ext-badge', extensionBadge(entry.source_filename));
  if (entry.status === 'warning') badge.classList.add('warn');

  const main = element('div', 'entry-main');
  const names = `${entry.source_filename} → ${entry.dest_filename}`;
  const detail = element('div', 'entry-detail', formatSize(entry.size_bytes));
  // The core sends null when there is no message; a picture that is not
  // sent says so even then.
  const message = forwardMessageText(entry.status, entry.message);
  if (message !== '') {
    detail.append(element('span', 'entry-message', ` · ${message}`));
    detail.title = message;
  }
  main.append(element('div', 'entry-name', names), detail);
  main.title = names;

  row.append(badge, main, element('span', 'entry-time', formatTime(entry.timestamp)),
    statusIcon(FORWARD_ICONS, entry.status));
}

export function forwardRow(entry, thumbnails) {
  const row = pictureRow(entry, thumbnails);
  appendForwardParts(row, entry);
  return row;
}

// How long a new row takes to slide in (style.css, .entry-new).
const SLIDE_MS = 180;

// Keeps a <ul> equal to a newest-first list of entries. Rows slide in only
// when they arrive in the list on screen; a hidden tab's rows must not all
// replay the slide when the tab is shown. One row slides at a time: when a
// burst brings rows faster than that, the others just appear, which keeps
// the work per frame bounded however fast the camera shoots. A row leaving
// the list goes to dropRow, which lets go of what still watches it.
export function createListView(listNode, makeRow, dropRow = () => {}) {
  let rows = new Map(); // entry object -> <li>
  let drawn = null; // the list as last drawn; a changed list is a new array
  let lastSlide = -Infinity;
  listNode.addEventListener('animationend', (event) => {
    event.target.classList.remove('entry-new');
  });

  return function render(entries, visible) {
    if (entries === drawn) return;
    drawn = entries;
    if (entries.length === 0) {
      if (rows.size) {
        listNode.replaceChildren();
        for (const row of rows.values()) dropRow(row);
        rows = new Map();
      }
      return;
    }
    const next = new Map();
    const fresh = document.createDocumentFragment();
    for (const entry of entries) {
      let row = rows.get(entry);
      if (!row) {
        row = makeRow(entry);
        fresh.append(row);
      }
      next.set(entry, row);
    }
    const now = performance.now();
    if (visible && fresh.firstChild && now - lastSlide >= SLIDE_MS) {
      fresh.firstChild.classList.add('entry-new');
      lastSlide = now;
    }
    for (const [entry, row] of rows) {
      if (!next.has(entry)) {
        row.remove();
        dropRow(row);
      }
    }
    // Entries only ever arrive at the top.
    if (fresh.childNodes.length) listNode.prepend(fresh);
    rows = next;
  };
}

// --- the forward log, one row per picture ---
//
// The core logs every attempt at a picture as an entry of its own: each
// retry, then the end. The list shows one row per picture, changed in place
// as its attempts go by. A picture is known by its thumbnail, or by its
// source name when it has none; an entry of a picture whose row has already
// ended (sent, or an error no retry follows) starts a new row, since it is a
// new version of the file.

const FINAL = new Set(['completed', 'error']);
const RETRY_IN = /(\d+) 秒後に再送します/;

export const pictureKey = (entry) => (Number.isInteger(entry.thumbnail_id)
  ? `t${entry.thumbnail_id}` : `n${entry.source_filename}`);

// The pause a retry entry announces, in seconds; null when it names none.
export function retryPause(entry) {
  if (entry.status !== 'retrying' || typeof entry.message !== 'string') return null;
  const found = RETRY_IN.exec(entry.message);
  return found ? Number(found[1]) : null;
}

// The message of a retry with the seconds still to wait in place of the
// pause it was logged with.
export function countdownText(message, secondsLeft) {
  return message.replace(RETRY_IN, secondsLeft > 0 ? `${secondsLeft} 秒後に再送します` : 'まもなく再送します');
}

// Keeps a <ul> equal to a newest-first forward log, one row per picture, the
// newest picture at the top. Entries only ever arrive at the top and leave at
// the end, so each change walks the new entries and those that fell off, not
// the whole list. Rows waiting for a retry count down on one shared timer
// that runs only while such a row is on the list. render returns how many
// pictures the list shows.
export function createForwardLogView(listNode, thumbnails, { now = () => Date.now() } = {}) {
  let drawn = [];
  let groups = new Map(); // open picture key -> group
  let groupOf = new Map(); // entry -> group
  let count = 0;
  const waiting = new Set(); // groups counting down
  let ticker = null;
  let lastSlide = -Infinity;
  listNode.addEventListener('animationend', (event) => {
    event.target.classList.remove('entry-new');
  });

  function tick() {
    const t = now();
    for (const group of waiting) drawCountdown(group, t);
  }

  function drawCountdown(group, t) {
    const { message, pause, seenAt } = group.countdown;
    // Rounded: the one timer ticks out of step with when each entry came.
    const left = Math.max(0, pause - Math.round((t - seenAt) / 1000));
    const text = ` · ${countdownText(message, left)}`;
    const node = group.row.querySelector('.entry-message');
    if (node && node.textContent !== text) node.textContent = text;
  }

  function syncTicker() {
    if (waiting.size && ticker === null) ticker = setInterval(tick, 1000);
    else if (!waiting.size && ticker !== null) {
      clearInterval(ticker);
      ticker = null;
    }
  }

  // Draws the group's latest entry into its row, after the picture box.
  function drawGroup(group) {
    const { row, latest } = group;
    while (row.children.length > 1) row.lastElementChild.remove();
    appendForwardParts(row, latest);
    if (group.attempts > 1) {
      row.insertBefore(element('span', 'entry-attempts', `試行${group.attempts}回`), row.querySelector('.entry-time'));
    }
    const pause = retryPause(latest);
    if (pause === null) {
      waiting.delete(group);
      group.countdown = null;
    } else {
      group.countdown = { message: latest.message, pause, seenAt: now() };
      waiting.add(group);
      drawCountdown(group, group.countdown.seenAt);
    }
  }

  function dropGroup(group) {
    group.row.remove();
    thumbnails.release(group.row);
    waiting.delete(group);
    if (groups.get(group.key) === group) groups.delete(group.key);
    count -= 1;
  }

  function reset() {
    for (const group of new Set(groupOf.values())) thumbnails.release(group.row);
    listNode.replaceChildren();
    groups = new Map();
    groupOf = new Map();
    count = 0;
    waiting.clear();
  }

  // Adds one entry, the newest so far; returns the row it made, if any.
  function add(entry) {
    const key = pictureKey(entry);
    let group = groups.get(key);
    let made = null;
    if (!group) {
      const row = pictureRow(entry, thumbnails);
      group = { key, row, latest: entry, attempts: 0, held: 0, countdown: null, gone: false };
      groups.set(key, group);
      count += 1;
      made = row;
    }
    group.latest = entry;
    group.held += 1;
    if (entry.status === 'retrying' || FINAL.has(entry.status)) group.attempts += 1;
    if (FINAL.has(entry.status)) groups.delete(key);
    groupOf.set(entry, group);
    drawGroup(group);
    return made;
  }

  function forget(entry) {
    const group = groupOf.get(entry);
    if (!group) return;
    groupOf.delete(entry);
    group.held -= 1;
    if (group.held === 0 && !group.gone) {
      group.gone = true;
      dropGroup(group);
    }
  }

  return function render(entries, visible) {
    if (entries === drawn) return count;
    let fresh = 0;
    while (fresh < entries.length && !groupOf.has(entries[fresh])) fresh += 1;
    const kept = entries.length - fresh;
    // The entries after the new ones must be the front of what was drawn;
    // anything else (a cleared list, a list loaded anew) is drawn afresh.
    if (kept > 0 && (entries[fresh] !== drawn[0] || entries[entries.length - 1] !== drawn[kept - 1])) {
      reset();
      fresh = entries.length;
    } else if (kept === 0 && drawn.length) {
      reset();
    }
    for (let i = kept; i < drawn.length && kept > 0; i += 1) forget(drawn[i]);
    drawn = entries;
    const made = document.createDocumentFragment();
    for (let i = fresh - 1; i >= 0; i -= 1) {
      const row = add(entries[i]);
      if (row) made.prepend(row);
    }
    const t = performance.now();
    if (visible && made.firstChild && t - lastSlide >= SLIDE_MS) {
      made.firstChild.classList.add('entry-new');
      lastSlide = t;
    }
    if (made.childNodes.length) listNode.prepend(made);
    syncTicker();
    return count;
  };
}
