// The page for assistive technology and for the eye: every control has a
// name, tabs say which is selected, changes are announced, text and edges
// have enough contrast, nothing is smaller than 12 px, each log tab keeps
// its place, and motion stops for those who ask.

import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePage } from './harness.js';
import { receiveEntry, forwardEntry } from './entries.js';

const open = usePage();
let app;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const running = {
  get_status: {
    ok: true,
    payload: {
      server_status: 'running', dest_folder: '/home/photo/Pictures', port: 2121, local_ip: '192.168.1.20',
      ftp_username: '', auth_enabled: false,
    },
  },
};

test('every control has a name, and tabs say which one is selected', async () => {
  app = await open();
  const { page } = app;
  const named = [
    ['textbox', 'FTPユーザー名'], ['textbox', 'FTPパスワード'], ['textbox', 'ポート番号'],
    ['textbox', '転送先IPアドレス'], ['textbox', '転送先ポート'], ['textbox', '転送先ユーザー名'],
    ['textbox', '転送先パスワード'], ['switch', 'GLIMMERDECK転送'],
    ['combobox', 'FTPS（暗号化）'], ['combobox', '転送の暗号化 (FTPS)'],
  ];
  for (const [role, name] of named) {
    assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `${role} "${name}"`);
  }
  assert.equal(await page.getByRole('tab', { name: 'FTPモード', selected: true }).count(), 1);
  assert.equal(await page.getByRole('tab', { name: 'ホットフォルダ', selected: false }).count(), 1);
  await app.click('#log-tab-forward');
  assert.equal(await page.getByRole('tab', { name: '転送ログ', selected: true }).count(), 1);
  assert.equal(await page.getByRole('tab', { name: '受信ログ', selected: false }).count(), 1);
  // Status, errors and the test's result are announced as they change.
  for (const [selector, role] of [['#status-badge', 'status'], ['#error-line', 'alert'],
    ['#test-result', 'status'], ['#credentials-error', 'alert'], ['#forward-error', 'alert']]) {
    assert.equal(await page.locator(selector).getAttribute('role'), role, selector);
  }
});

// Contrast as WCAG reckons it, against what is painted behind: the
// backgrounds from the element up, see-through ones laid over the others.
function measure() {
  const rgba = (text) => {
    const m = text.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a), a: 1,
  });
  const behind = (el) => {
    const layers = [];
    for (let n = el; n; n = n.parentElement) {
      const c = rgba(getComputedStyle(n).backgroundColor);
      if (c && c.a > 0) layers.push(c);
    }
    return layers.reverse().reduce((acc, c) => over(c, acc), { r: 0, g: 0, b: 0, a: 1 });
  };
  const luminance = ({ r, g, b }) => {
    const lin = (v) => { const s = v / 255; return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  const out = { text: [], small: [], edges: [] };
  for (const el of document.querySelectorAll('body *')) {
    if (el.getClientRects().length === 0 || el.closest('svg, [hidden]')) continue;
    const style = getComputedStyle(el);
    const ownText = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
    const bg = behind(el);
    if (ownText) {
      const size = parseFloat(style.fontSize);
      if (size < 12) out.small.push(`${el.id || el.className}: ${size}px`);
      const r = ratio(over(rgba(style.color), bg), bg);
      if (r < 4.5) out.text.push(`${el.id || el.className} "${el.textContent.trim().slice(0, 20)}": ${r.toFixed(2)}`);
    }
    if (el.matches('input.field, input.port-field')) {
      const placeholder = rgba(getComputedStyle(el, '::placeholder').color);
      const r = ratio(over(placeholder, bg), bg);
      if (el.placeholder && r < 4.5) out.text.push(`${el.id} placeholder: ${r.toFixed(2)}`);
      const edge = ratio(over(rgba(style.borderTopColor), behind(el.parentElement)), behind(el.parentElement));
      if (edge < 3) out.edges.push(`${el.id} edge: ${edge.toFixed(2)}`);
    }
  }
  const track = document.querySelector('.switch-track');
  const ring = rgba(getComputedStyle(track).boxShadow);
  const panel = behind(track.parentElement);
  const edge = ratio(over(ring, panel), panel);
  if (edge < 3) out.edges.push(`switch track: ${edge.toFixed(2)}`);
  return out;
}

test('text has 4.5:1 and 12 px at least, the edges of fields and the switch 3:1', async () => {
  // With FTPS on both sides, so that both fingerprints are on the page.
  const fingerprint = `${'3F:'.repeat(31)}3F`;
  app = await open({
    answers: {
      get_status: { ok: true, payload: { ...running.get_status.payload, ftps_mode: 'required', certificate_fingerprint: fingerprint } },
      get_forward_settings: {
        ok: true,
        payload: {
          forward_enabled: false, forward_ip: '192.168.1.50', forward_port: 2121, forward_username: 'viewer',
          mode: 'ftp_mode', hot_folder: '', forward_tls: 'required', forward_tls_fingerprint: fingerprint,
        },
      },
    },
  });
  for (let i = 1; i <= 3; i += 1) {
    await app.emit('transfer-log-added', receiveEntry(i));
    await app.emit('forward-log-added', forwardEntry(i, i === 3 ? { status: 'retrying', message: '接続失敗' } : {}));
  }
  for (const tab of ['#log-tab-receive', '#log-tab-forward']) {
    await app.click(tab);
    const found = await app.page.evaluate(measure);
    assert.deepEqual(found, { text: [], small: [], edges: [] }, tab);
  }
});

test('each log tab keeps its own scroll position', async () => {
  app = await open({ answers: running });
  for (let i = 1; i <= 60; i += 1) {
    await app.emit('transfer-log-added', receiveEntry(i));
    await app.emit('forward-log-added', forwardEntry(i));
  }
  const scrollTo = (y) => app.page.evaluate((top) => { document.querySelector('.log-body').scrollTop = top; }, y);
  const scrolled = () => app.page.evaluate(() => document.querySelector('.log-body').scrollTop);
  await scrollTo(400);
  await app.click('#log-tab-forward');
  assert.equal(await scrolled(), 0);
  await scrollTo(150);
  await app.click('#log-tab-receive');
  assert.equal(await scrolled(), 400);
  await app.click('#log-tab-forward');
  assert.equal(await scrolled(), 150);
});

test('with reduced motion asked for, nothing moves', async () => {
  app = await open({ answers: running });
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  const moving = await app.page.evaluate(() => [...document.querySelectorAll('*')]
    .filter((el) => getComputedStyle(el).animationName !== 'none').map((el) => el.className));
  assert.deepEqual(moving, []);
});
