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

export function forwardRow(entry, thumbnails) {
  const row = pictureRow(entry, thumbnails);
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
