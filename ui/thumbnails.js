// The pictures beside the log entries. A thumbnail is made by the core after
// its receive entry appears and is then shared by every entry of the same
// picture: all of them use the one URL, so that the program is asked for it
// once and the document's own images serve every other row and box.

import { element } from './dom.js';

export const thumbnailUrl = (id) => `thumbnail/${id}.jpg`;

// A box of fixed size with an image inside. The image has an empty alt text
// and no address until its picture can be loaded, and stays out of sight
// until it has one: before, and for a picture that could not be fetched, the
// box's plain background shows, never a broken-image sign or a text.
export function thumbnailBox() {
  const box = element('span', 'thumb');
  const img = element('img', 'thumb-img');
  img.alt = '';
  img.decoding = 'async';
  img.draggable = false;
  box.append(img);
  return { box, img };
}

// One listener for every thumbnail under root: load and error events do not
// bubble, but pass root on their way down.
export function showLoadedThumbnails(root) {
  const mark = (loaded) => (event) => {
    const img = event.target;
    if (img instanceof HTMLImageElement && img.classList.contains('thumb-img')) {
      img.classList.toggle('loaded', loaded);
    }
  };
  root.addEventListener('load', mark(true), true);
  root.addEventListener('error', mark(false), true);
}

// How far outside a list's visible part a row starts to load its picture:
// a little scrolling finds it already there.
const NEAR = '240px 0px';

// Loads the pictures of the rows in or near the visible part of the lists
// inside root, once each row's picture is ready. A row is watched only while
// it waits: from the moment it has its image, or leaves the list, it costs
// the observer nothing.
export function createThumbnailLoader(root) {
  const waiting = new Map(); // row -> { id, img }
  const inSight = new Set(); // waiting rows in or near sight
  let ready = new Set();

  const observer = new IntersectionObserver((changes) => {
    for (const change of changes) {
      const row = change.target;
      if (!waiting.has(row)) continue; // released before the report came
      if (change.isIntersecting) {
        inSight.add(row);
        if (ready.has(waiting.get(row).id)) load(row);
      } else {
        inSight.delete(row);
      }
    }
  }, { root, rootMargin: NEAR });

  function forget(row) {
    if (!waiting.delete(row)) return;
    observer.unobserve(row);
    inSight.delete(row);
  }

  function load(row) {
    const { id, img } = waiting.get(row);
    forget(row);
    img.src = thumbnailUrl(id);
  }

  return {
    // row shows the picture id (null: none) in img.
    watch(row, img, id) {
      if (id === null || id === undefined) return;
      waiting.set(row, { id, img });
      observer.observe(row);
    },
    // The row left its list.
    release: forget,
    // The ids whose pictures can be loaded now, a new set for every change:
    // the rows in sight that waited for one of them load it; the others do
    // when they come into sight.
    setReady(ids) {
      if (ids === ready) return;
      ready = ids;
      for (const row of [...inSight]) {
        if (ready.has(waiting.get(row).id)) load(row);
      }
    },
  };
}
