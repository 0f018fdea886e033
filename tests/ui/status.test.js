// The run at a glance: the forwarding state in the header with "retry now"
// beside it, the strip of counts while an intake runs, and each count as a
// filter of the logs.

import { describe, test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, ok, fail, statusAnswer } from './harness.js';
import { receiveEntry, forwardEntry, unforwardedEntry } from './entries.js';

const open = usePage();
let app;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

function summary(fields = {}) {
  return {
    run: 1, received: 0, sent: 0, waiting: 0, not_sent: 0, failing: 0,
    forward_enabled: true, state: 'all_sent', reason: '', ...fields,
  };
}

const running = { get_status: statusAnswer({ server_status: 'running' }) };

// The strip as it reads, label and number of each count.
async function strip() {
  return app.locator('#run-strip .run-count').evaluateAll((buttons) => buttons.map((b) =>
    [b.querySelector('.run-count-label').textContent, b.querySelector('.run-count-number').textContent]));
}

// The source names of the rows each list shows, top to bottom.
const receiveNames = () => app.locator('#receive-list > li .entry-name')
  .evaluateAll((n) => n.map((x) => x.textContent));
const forwardNames = () => app.locator('#forward-list > li .entry-name')
  .evaluateAll((n) => n.map((x) => x.textContent.split(' → ')[0]));

describe('the forwarding state in the header', () => {
  test('the counts asked for at load are shown while the intake runs, and hidden once it stops', async () => {
    app = await open({
      answers: {
        ...running,
        get_run_summary: ok(summary({
          received: 30, sent: 25, not_sent: 4, failing: 1, state: 'failing', reason: '接続が拒否されました',
        })),
      },
    });
    await app.waitForCall('get_run_summary');
    await app.settle();
    assert.deepEqual(await strip(), [['受信', '30'], ['転送済み', '25'], ['待機中', '0'], ['未転送', '4'], ['再送中', '1']]);
    assert.equal(await app.text('#forward-state-text'), '転送できません: 接続が拒否されました');
    assert.equal(await app.locator('#forward-state').getAttribute('data-state'), 'failing');
    assert.equal(await app.visible('#forward-retry'), true);
    // The intake's own status stays as it was, beside it.
    assert.equal(await app.text('#status-label'), '受信中');

    await app.emit('server-status-changed', 'stopped');
    assert.equal(await app.visible('#run-strip'), false);
    assert.equal(await app.visible('#forward-state'), false);
    assert.equal(await app.visible('#forward-retry'), false);
  });

  test('each state has its line, and retry now only while something waits or fails', async () => {
    app = await open({ answers: running });
    const cases = [
      [summary({ received: 3, sent: 3 }), 'すべて転送済み', false],
      [summary({ received: 5, sent: 2, waiting: 3, state: 'waiting' }), '3 枚待機中', true],
      [summary({ received: 5, waiting: 4, failing: 1, state: 'failing', reason: '応答がありません' }),
        '転送できません: 応答がありません', true],
      [summary({ received: 5, waiting: 5, forward_enabled: false, state: 'off' }), null, false],
    ];
    for (const [payload, text, retry] of cases) {
      await app.emit('run-summary-changed', payload);
      assert.equal(await app.visible('#forward-state'), text !== null, payload.state);
      if (text !== null) assert.equal(await app.text('#forward-state-text'), text);
      assert.equal(await app.visible('#forward-retry'), retry, payload.state);
      assert.equal(await app.visible('#run-strip'), true);
    }
  });

  test('an answer at load older than an event already heard does not replace it', async () => {
    app = await open({ answers: { ...running, get_run_summary: 'hold' } });
    const asked = await app.waitForCall('get_run_summary');
    await app.emit('run-summary-changed', summary({ received: 9, sent: 9 }));
    await app.reply(asked.id, true, summary({ received: 8, sent: 7, waiting: 1, state: 'waiting' }));
    assert.equal(await app.text('#forward-state-text'), 'すべて転送済み');
    assert.equal(await app.text('#count-received .run-count-number'), '9');
  });

  test('retry now says it is retrying until the next counts come, or shows why it could not', async () => {
    app = await open({ answers: { ...running, retry_forward_now: 'hold' } });
    await app.emit('run-summary-changed', summary({ received: 2, failing: 2, state: 'failing', reason: 'x' }));
    await app.click('#forward-retry');
    const first = await app.waitForCall('retry_forward_now');
    assert.equal(await app.text('#forward-retry'), '再送しています…');
    assert.equal(await app.disabled('#forward-retry'), true);
    await app.reply(first.id, true, null);
    assert.equal(await app.text('#forward-retry'), '再送しています…', 'still, until the outcome');
    await app.emit('run-summary-changed', summary({ received: 2, sent: 2 }));
    assert.equal(await app.text('#forward-state-text'), 'すべて転送済み');
    assert.equal(await app.visible('#forward-retry'), false);

    await app.emit('run-summary-changed', summary({ received: 3, sent: 2, failing: 1, state: 'failing', reason: 'y' }));
    assert.equal(await app.text('#forward-retry'), '今すぐ再送');
    await app.click('#forward-retry');
    const second = await app.waitForCall('retry_forward_now', 1);
    await app.reply(second.id, false, '転送サービスが起動していません');
    assert.equal(await app.text('#error-line'), '転送サービスが起動していません');
    assert.equal(await app.text('#forward-retry'), '今すぐ再送');
    assert.equal(await app.disabled('#forward-retry'), false);
  });
});

describe('the counts as filters of the logs', () => {
  // Pictures 1 to 5 and a movie: 1 sent; 2 failed once, then sent; 3
  // failing; 4 too small to forward; 5 waiting; the movie never forwarded.
  async function openWithRoad() {
    app = await open({ answers: running });
    await app.emit('run-summary-changed', summary({
      received: 6, sent: 2, waiting: 1, not_sent: 2, failing: 1, state: 'failing', reason: 'r',
    }));
    for (const id of [1, 2, 3, 4, 5]) await app.emit('transfer-log-added', receiveEntry(id));
    await app.emit('transfer-log-added', unforwardedEntry(6));
    await app.emit('forward-log-added', forwardEntry(1));
    await app.emit('forward-log-added', forwardEntry(2, { status: 'retrying', message: 'r' }));
    await app.emit('forward-log-added', forwardEntry(3, { status: 'retrying', message: 'r' }));
    await app.emit('forward-log-added', forwardEntry(2));
    await app.emit('forward-log-added', forwardEntry(4, { status: 'warning', message: '小さすぎます' }));
  }
  const name = (id) => `IMG_${String(id).padStart(4, '0')}.CR3`;

  test('a count shows the rows of its pictures in both logs; a second click shows all again', async () => {
    await openWithRoad();
    const allReceive = await receiveNames();
    await app.click('#log-tab-forward');
    const allForward = await forwardNames();
    await app.click('#log-tab-receive');
    const cases = [
      // The forward log keeps one row per picture: 2's retry and its sending are one row.
      ['received', [6, 5, 4, 3, 2, 1], [4, 3, 2, 1]],
      ['sent', [2, 1], [2, 1]],
      ['waiting', [5], []],
      ['not_sent', [6, 4], [4]],
      ['failing', [3], [3]],
    ];
    for (const [count, receive, forward] of cases) {
      const button = `#count-${count.replace('_', '-')}`;
      await app.click(button);
      assert.equal(await app.locator(button).getAttribute('aria-pressed'), 'true', count);
      const wanted = receive.map((id) => (id === 6 ? 'C0006.MP4' : name(id)));
      assert.deepEqual(await receiveNames(), wanted, `${count}: receive log`);
      await app.click('#log-tab-forward');
      assert.deepEqual(await forwardNames(), forward.map(name), `${count}: forward log`);
      assert.equal(await app.visible('#filter-empty'), forward.length === 0, `${count}: nothing to show`);
      await app.click('#log-tab-receive');
      await app.click(button);
      assert.equal(await app.locator(button).getAttribute('aria-pressed'), 'false');
      // Every row back, in its place.
      assert.deepEqual(await receiveNames(), allReceive, `${count}: cleared`);
    }
    await app.click('#log-tab-forward');
    assert.deepEqual(await forwardNames(), allForward);
  });

  test('while a count filters, a new row of its pictures comes in at the top and others stay out', async () => {
    await openWithRoad();
    await app.click('#count-failing');
    await app.click('#log-tab-forward');
    await app.emit('forward-log-added', forwardEntry(5, { status: 'retrying', message: 'r' }));
    await app.emit('forward-log-added', forwardEntry(1, { status: 'completed' }));
    assert.deepEqual(await forwardNames(), [name(5), name(3)]);
    // The filter moves from one count to another without a clear in between.
    await app.click('#count-sent');
    // 1 sent again after its row ended: a row of its own.
    assert.deepEqual(await forwardNames(), [name(1), name(2), name(1)]);
    assert.equal(await app.locator('#count-failing').getAttribute('aria-pressed'), 'false');
  });

  test('an answer at load the page cannot read leaves the strip hidden', async () => {
    app = await open({ answers: { ...running, get_run_summary: fail('unknown command "get_run_summary"') } });
    await app.waitForCall('get_run_summary');
    await app.settle();
    assert.equal(await app.visible('#run-strip'), false);
    assert.equal(await app.visible('#forward-state'), false);
  });
});
