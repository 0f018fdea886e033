// The window while an intake runs: the settings that matter less then fold
// into one line each, so that the pictures and the logs take the height.
// A click (or Enter, Space) on a line opens its panel and folds it again;
// when the intake stops every panel opens, as it was before the start.

import { setAttr, setClass, setHidden, setText } from './dom.js';

export function createFolds(root) {
  const panels = new Map(); // name -> { panel, summary }
  for (const panel of root.querySelectorAll('[data-fold]')) {
    const summary = panel.querySelector(':scope > .fold-summary');
    panels.set(panel.dataset.fold, { panel, summary });
  }
  const opened = new Set();
  let folding = false;
  let redraw = () => {};
  for (const [name, { summary }] of panels) {
    summary.setAttribute('aria-controls', summary.closest('[id]').id);
    summary.addEventListener('click', () => {
      if (opened.has(name)) opened.delete(name);
      else opened.add(name);
      redraw();
    });
  }

  // texts: the one-line summary of each panel by name.
  return function draw(running, texts) {
    redraw = () => draw(folding, texts);
    if (!running) opened.clear();
    folding = running;
    setClass(root, 'folding', running);
    for (const [name, { panel, summary }] of panels) {
      const folded = running && !opened.has(name);
      setHidden(summary, !running);
      setText(summary, texts[name] ?? '');
      setAttr(summary, 'title', texts[name] ?? '');
      setAttr(summary, 'aria-expanded', String(!folded));
      setClass(panel, 'folded', folded);
    }
  };
}

// When a latest picture came: "13:26:27（2分前）", the relative part by the
// minute, then by the hour.
export function latestTimeText(date, nowMs) {
  if (!(date instanceof Date) || Number.isNaN(date.getTime())) return '';
  const pad = (n) => String(n).padStart(2, '0');
  const clock = `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
  const minutes = Math.floor(Math.max(0, nowMs - date.getTime()) / 60000);
  let ago;
  if (minutes < 1) ago = 'たった今';
  else if (minutes < 60) ago = `${minutes}分前`;
  else if (minutes < 24 * 60) ago = `${Math.floor(minutes / 60)}時間前`;
  else ago = `${Math.floor(minutes / (24 * 60))}日前`;
  return `${clock}（${ago}）`;
}
