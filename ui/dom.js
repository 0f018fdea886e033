// Small DOM helpers: every setter touches the document only when the value
// really changes, so a full render after each event costs next to nothing.

const SVG_NS = 'http://www.w3.org/2000/svg';

export const byId = (id) => document.getElementById(id);

export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

export function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

export function setDisabled(node, disabled) {
  if (node.disabled !== disabled) node.disabled = disabled;
}

export function setValue(input, value) {
  if (input.value !== value) input.value = value;
}

export function setAttr(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

export function setClass(node, name, on) {
  if (node.classList.contains(name) !== on) node.classList.toggle(name, on);
}

// One line icon from the sprite in index.html.
export function icon(name, className = '') {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', className ? `icon ${className}` : 'icon');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', `#i-${name}`);
  svg.append(use);
  return svg;
}

export function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Replaces a button's content with an icon and a label, when they differ
// from what it shows.
export function setIconLabel(button, iconName, label, iconClass = '') {
  const key = `${iconName}|${label}|${iconClass}`;
  if (button.dataset.content === key) return;
  button.dataset.content = key;
  button.replaceChildren(icon(iconName, iconClass), document.createTextNode(` ${label}`));
}

// Puts text on the clipboard; false when neither way is allowed. The web
// view of the desktop shell may refuse the asynchronous clipboard, while a
// copy command in answer to a click still goes through.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // refused or missing: the copy command below
  }
  const focused = document.activeElement;
  const area = element('textarea', 'copy-source');
  area.value = text;
  area.readOnly = true;
  document.body.append(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  area.remove();
  if (focused instanceof HTMLElement) focused.focus();
  return copied;
}

// Puts the node's text in the selection, where the keyboard can copy it.
export function selectText(node) {
  const range = document.createRange();
  range.selectNodeContents(node);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
}
