// The browser the page tests and the page benchmark drive: Debian's Chromium
// with a profile of its own, or a browser already running (NORVELLE_UI_CDP).

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.NORVELLE_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run',
];
export const VIEWPORT = { width: 520, height: 760 };

// A browser with a profile folder of its own, removed again at close.
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'norvelle-page-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    args: CHROMIUM_ARGS,
    headless: true,
    viewport: VIEWPORT,
    timezoneId: 'Asia/Tokyo',
    locale: 'ja-JP',
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A browser that is already running and listens for the DevTools protocol,
// such as Qt WebEngine's Chromium 102 in a plain web view started with
// QTWEBENGINE_REMOTE_DEBUGGING (and TZ=Asia/Tokyo): NORVELLE_UI_CDP=http://127.0.0.1:PORT
// runs every page test in its one page instead of a Chromium of our own
// (one test file at a time: node --test --test-concurrency=1).
export async function attachBrowser(endpoint) {
  const browser = await chromium.connectOverCDP(endpoint, { noDefaults: true });
  const [page] = browser.contexts()[0].pages();
  return {
    page,
    close: () => browser.close(), // only disconnects
  };
}

export function openBrowser() {
  const endpoint = process.env.NORVELLE_UI_CDP;
  return endpoint ? attachBrowser(endpoint) : launchBrowser();
}
