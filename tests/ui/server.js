// A small HTTP server for the page tests: the files of ui/ at the root, the
// scripted test double in place of the shell's qwebchannel.js, and the
// program's thumbnail/N.jpg route, served from the pictures a test puts in
// `thumbnails` (404 for any other id, as for a thumbnail that is gone).
// Every request is counted, so that a test can tell how often the page
// asked for a file.

import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../ui');
const DOUBLE = path.join(here, 'qwebchannel-double.js');
const THUMBNAIL = /^\/thumbnail\/(\d+)\.jpg$/;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

async function fileFor(urlPath) {
  if (urlPath === '/qwebchannel.js') return DOUBLE;
  const relative = decodeURIComponent(urlPath === '/' ? '/index.html' : urlPath);
  const file = path.resolve(UI_DIR, `.${relative}`);
  if (!file.startsWith(UI_DIR + path.sep)) return null;
  return file;
}

export async function startServer() {
  const thumbnails = new Map(); // thumbnail id -> JPEG bytes
  const hits = new Map(); // path -> requests
  // Nothing is cacheable: a picture the page shows twice but asked for once
  // came from the document's own images, not from the HTTP cache.
  const send = (res, type, body) => {
    res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' });
    res.end(body);
  };
  const server = http.createServer(async (req, res) => {
    const urlPath = new URL(req.url, 'http://localhost').pathname;
    hits.set(urlPath, (hits.get(urlPath) ?? 0) + 1);
    const thumbnail = urlPath.match(THUMBNAIL);
    if (thumbnail) {
      const body = thumbnails.get(Number(thumbnail[1]));
      if (body) send(res, 'image/jpeg', body);
      else res.writeHead(404).end();
      return;
    }
    const file = await fileFor(urlPath);
    try {
      if (!file) throw new Error('outside ui/');
      send(res, TYPES[path.extname(file)] || 'application/octet-stream', await fs.readFile(file));
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    thumbnails,
    // How often the page asked for thumbnail/N.jpg.
    thumbnailHits: (id) => hits.get(`/thumbnail/${id}.jpg`) ?? 0,
    reset() {
      thumbnails.clear();
      hits.clear();
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
