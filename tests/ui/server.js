// A small HTTP server for the page tests: the files of ui/ at the root, and
// the scripted test double in place of the shell's qwebchannel.js.

import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../ui');
const DOUBLE = path.join(here, 'qwebchannel-double.js');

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
  const server = http.createServer(async (req, res) => {
    const file = await fileFor(new URL(req.url, 'http://localhost').pathname);
    try {
      if (!file) throw new Error('outside ui/');
      const body = await fs.readFile(file);
      res.writeHead(200, {
        'content-type': TYPES[path.extname(file)] || 'application/octet-stream',
        'cache-control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
