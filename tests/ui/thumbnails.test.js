// The pictures in the two logs: a box of fixed size in every picture's row,
// plain until the thumbnail can be loaded; images loaded only for rows in or
// near sight; one request for a picture however many entries show it; and
// nothing left watching a row that left its list.

import { describe, test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePage } from './harness.js';
import { receiveEntry, forwardEntry, problemEntry } from './entries.js';
import { drawJpeg } from './pictures.js';

const open = usePage();
let app;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const receiveRowOf = (id) => `#receive-list > li[title="${receiveEntry(id).filename}"]`;

// Puts real pictures behind thumbnail/N.jpg for the ids given.
async function serve(ids, size = {}) {
  const jpeg = await drawJpeg(app.page, size);
  for (const id of ids) open.server.thumbnails.set(id, jpeg);
}

async function emitMany(name, entries) {
  await app.page.evaluate(([n, list]) => {
    for (const entry of list) window.__bridge.emit(n, entry);
  }, [name, entries]);
  await app.settle();
}

// Waits until the image has its picture, decoded and drawn.
function pictureShown(img) {
  return img.evaluate((node) => new Promise((resolve) => {
    const check = () => {
      if (node.complete && node.naturalWidth > 0) resolve();
      else requestAnimationFrame(check);
    };
    check();
  }));
}

// New rows slide in; a row is measured where it came to rest.
const slidesDone = () => app.page.waitForFunction(() => !document.getAnimations()
  .some((a) => a.animationName === 'slide-in'));

const srcOf = (img) => img.evaluate((node) => node.getAttribute('src'));

const geometry = (row) => row.evaluate((li) => {
  const rect = (node) => {
    const r = node.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  };
  return { row: rect(li), box: rect(li.querySelector('.thumb')), img: rect(li.querySelector('.thumb-img')) };
});

describe('picture boxes in the rows', () => {
  // Each row is drawn below a row whose picture is not made yet, and one
  // whose picture is there: a box that shows anything of its own (a
  // broken-image sign, an alt text) differs from the first, and by the time
  // the second has its picture, the row has had its chance to load one.
  // A camera's problem has no box at all.
  const placeholders = [
    { name: 'a picture not made yet', entry: receiveEntry(2), box: true },
    {
      name: 'a forward warning without a preview',
      forward: forwardEntry(2, { status: 'warning', message: 'プレビューを作れませんでした', thumbnail_id: null }),
      box: true,
    },
    { name: 'a thumbnail the program no longer has', entry: receiveEntry(2, { thumbnail_ready: true }), box: true, gone: true },
    { name: "a camera's problem", entry: problemEntry(2, '192.168.1.31', 'ログインが拒否されました'), box: false },
  ];
  for (const c of placeholders) {
    test(`${c.name}: ${c.box ? 'a plain box the size of a picture' : 'no picture box'}`, async () => {
      app = await open();
      if (c.gone) app.expectFailedLoad('/thumbnail/2.jpg');
      await serve([3]);
      const list = c.forward ? 'forward-list' : 'receive-list';
      const event = c.forward ? 'forward-log-added' : 'transfer-log-added';
      const entry = c.forward ? forwardEntry : receiveEntry;
      await emitMany(event, [entry(1), entry(3, { thumbnail_ready: true }), c.forward ?? c.entry]);
      if (c.forward) await app.click('#log-tab-forward');
      const [row, shown, referenceRow] = [0, 1, 2].map((n) => app.locator(`#${list} > li`).nth(n));
      await pictureShown(shown.locator('.thumb-img'));
      assert.equal(await row.locator('.thumb').count(), c.box ? 1 : 0);
      if (!c.box) return;
      const img = row.locator('.thumb-img');
      if (c.gone) {
        assert.equal(await srcOf(img), 'thumbnail/2.jpg');
        await app.page.waitForFunction((node) => node.complete, await img.elementHandle());
        assert.equal(open.server.thumbnailHits(2), 1);
      } else {
        assert.equal(await srcOf(img), null);
      }
      assert.equal(await img.getAttribute('alt'), '');
      const { box } = await geometry(row);
      assert.deepEqual([box.width, box.height], [40, 40]);
      await slidesDone();
      assert.ok((await row.locator('.thumb').screenshot()).equals(await referenceRow.locator('.thumb').screenshot()),
        'the box shows something of its own');
    });
  }

  // Pictures of every shape arrive in a box drawn before them: the row does
  // not move or grow, and the row itself is not drawn again.
  const arrivals = [
    { name: 'a landscape picture in a receive row', size: { width: 160, height: 107 } },
    { name: 'a portrait picture in a forward row', size: { width: 107, height: 160, hue: 200 }, forward: true },
    { name: 'a panorama in a receive row', size: { width: 160, height: 40, hue: 120 } },
  ];
  for (const c of arrivals) {
    test(`${c.name} replaces the plain box in place when it is made`, async () => {
      app = await open();
      await serve([7], c.size);
      const list = c.forward ? '#forward-list' : '#receive-list';
      await app.emit(c.forward ? 'forward-log-added' : 'transfer-log-added', c.forward ? forwardEntry(7) : receiveEntry(7));
      await app.emit(c.forward ? 'forward-log-added' : 'transfer-log-added', c.forward ? forwardEntry(8) : receiveEntry(8));
      if (c.forward) await app.click('#log-tab-forward');
      const row = app.locator(`${list} > li`).nth(1);
      await row.evaluate((li) => { window.testRow = li; });
      await slidesDone();
      const before = await geometry(row);
      assert.equal(await srcOf(row.locator('.thumb-img')), null);

      await app.emit('thumbnail-ready', { thumbnail_id: 7 });
      await pictureShown(row.locator('.thumb-img'));
      const after = await geometry(row);
      assert.deepEqual(after.row, before.row, 'the row moved or changed its size');
      assert.deepEqual(after.box, before.box);
      assert.deepEqual(after.img, after.box, 'the picture is not fitted to its box');
      assert.equal(await row.evaluate((li) => li === window.testRow), true, 'the row was drawn again');
      assert.equal(await srcOf(app.locator(`${list} > li`).nth(0).locator('.thumb-img')), null, 'another picture loaded');
      assert.equal(open.server.thumbnailHits(7), 1);
    });
  }
});

describe('only rows in or near sight load their picture', () => {
  // 60 rows of 49 px in a log a few rows high: the newest are in sight, the
  // oldest far below.
  const ids = Array.from({ length: 60 }, (_, i) => i + 1);
  const scrollToEnd = () => app.page.evaluate(() => {
    const body = document.querySelector('.log-body');
    body.scrollTop = body.scrollHeight;
  });

  test('a row far below asks for its picture only once scrolled to', async () => {
    app = await open();
    await serve(ids);
    await emitMany('transfer-log-added', ids.map((id) => receiveEntry(id, { thumbnail_ready: true })));
    await pictureShown(app.locator(`${receiveRowOf(60)} .thumb-img`));
    assert.equal(await srcOf(app.locator(`${receiveRowOf(1)} .thumb-img`)), null);
    assert.equal(open.server.thumbnailHits(1), 0);
    const requested = ids.filter((id) => open.server.thumbnailHits(id) > 0);
    assert.ok(requested.length < 20, `${requested.length} of 60 rows asked for their pictures`);

    await scrollToEnd();
    await pictureShown(app.locator(`${receiveRowOf(1)} .thumb-img`));
    assert.equal(open.server.thumbnailHits(1), 1);
    assert.equal(open.server.thumbnailHits(60), 1, 'asked again for a picture it had');
  });

  test('a picture made for a row out of sight waits until the row is scrolled to', async () => {
    app = await open();
    await serve(ids);
    await emitMany('transfer-log-added', ids.map((id) => receiveEntry(id)));
    // Both in one go: by the time the row in sight has its picture, the row
    // far below has had its chance to ask for its own.
    await app.page.evaluate(() => {
      window.__bridge.emit('thumbnail-ready', { thumbnail_id: 60 });
      window.__bridge.emit('thumbnail-ready', { thumbnail_id: 1 });
    });
    await pictureShown(app.locator(`${receiveRowOf(60)} .thumb-img`));
    assert.equal(await srcOf(app.locator(`${receiveRowOf(1)} .thumb-img`)), null);
    assert.equal(open.server.thumbnailHits(1), 0);

    await scrollToEnd();
    await pictureShown(app.locator(`${receiveRowOf(1)} .thumb-img`));
    assert.equal(open.server.thumbnailHits(1), 1);
    assert.equal(await srcOf(app.locator(`${receiveRowOf(30)} .thumb-img`)), null, 'a row in the middle loaded');
  });

  test("the hidden tab's rows wait until the tab is shown", async () => {
    app = await open();
    await serve([101, 102]);
    await app.emit('forward-log-added', forwardEntry(101, { thumbnail_ready: true }));
    await app.emit('transfer-log-added', receiveEntry(102, { thumbnail_ready: true }));
    await pictureShown(app.locator(`${receiveRowOf(102)} .thumb-img`));
    assert.equal(open.server.thumbnailHits(101), 0);
    await app.click('#log-tab-forward');
    await pictureShown(app.locator('#forward-list .thumb-img'));
    assert.equal(open.server.thumbnailHits(101), 1);
  });
});

test('the receive entry, the forward row of its attempts and the latest pictures of one picture ask for it once', async () => {
  app = await open({ answers: { get_status: { ok: true, payload: { server_status: 'running', dest_folder: '/d', port: 2121, local_ip: '', ftp_username: '' } } } });
  await serve([5]);
  await app.emit('transfer-log-added', receiveEntry(5));
  await app.emit('forward-log-added', forwardEntry(5, { status: 'sending' }));
  await app.emit('thumbnail-ready', { thumbnail_id: 5 });
  await pictureShown(app.locator('#receive-list .thumb-img'));
  await app.emit('forward-log-added', forwardEntry(5, { status: 'retrying', message: '接続失敗 (6秒後に再試行)', thumbnail_ready: true }));
  await app.emit('forward-log-added', forwardEntry(5, { thumbnail_ready: true }));
  await app.click('#log-tab-forward');
  const images = app.locator('#receive-list .thumb-img, #forward-list .thumb-img, #latest-panel .thumb-img');
  assert.equal(await images.count(), 4);
  for (const img of await images.all()) await pictureShown(img);
  assert.deepEqual(new Set(await images.evaluateAll((all) => all.map((img) => img.src))),
    new Set([new URL('thumbnail/5.jpg', app.page.url()).href]));
  assert.equal(open.server.thumbnailHits(5), 1);
});

// Counts the rows the page's intersection observers watch.
function watchObservers(page) {
  return page.addInitScript(() => {
    const watched = new Set();
    window.watchedRows = watched;
    const { observe, unobserve, disconnect } = IntersectionObserver.prototype;
    Object.assign(IntersectionObserver.prototype, {
      observe(target) { watched.add(target); return observe.call(this, target); },
      unobserve(target) { watched.delete(target); return unobserve.call(this, target); },
      disconnect() { watched.clear(); return disconnect.call(this); },
    });
  });
}

const logs = [
  { name: 'receive', event: 'transfer-log-added', entry: receiveEntry, list: '#receive-list', tab: '#log-tab-receive' },
  { name: 'forward', event: 'forward-log-added', entry: forwardEntry, list: '#forward-list', tab: '#log-tab-forward' },
];
for (const log of logs) {
  test(`${log.name} log: rows that leave the list, or have their picture, are watched no more`, async () => {
    app = await open({}, { setup: watchObservers });
    const watched = () => app.page.evaluate((list) => {
      const rows = [...window.watchedRows];
      return {
        count: rows.length,
        outside: rows.filter((row) => !row.isConnected || !row.matches(`${list} > li`)).length,
      };
    }, log.list);
    await app.click(log.tab);
    await serve([3]);
    await emitMany(log.event, Array.from({ length: 230 }, (_, i) => log.entry(i + 1)));
    assert.equal(await app.locator(`${log.list} > li`).count(), 200);
    assert.deepEqual(await watched(), { count: 200, outside: 0 });

    await app.emit(log.event, log.entry(3, { id: 231, thumbnail_ready: true }));
    await pictureShown(app.locator(`${log.list} > li .thumb-img`).first());
    assert.deepEqual(await watched(), { count: 199, outside: 0 });

    await app.click('#clear-button');
    await app.page.waitForFunction((list) => document.querySelectorAll(`${list} > li`).length === 0, log.list);
    assert.deepEqual(await watched(), { count: 0, outside: 0 });
  });
}
