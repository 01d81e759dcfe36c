// A stand-in for the daemon's board routes, for measuring the page alone:
// serves board/dist at /<slug>/ and /assets/, and an event stream that sends
// what the caller pushes. Listens on 127.0.0.1 only.

import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

export async function startStubServer(distDir, slug) {
  const streams = new Set();
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (path === `/api/${slug}/events`) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.write(': connected\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    let file = null;
    if (path === `/${slug}/` || path === `/${slug}`) file = 'index.html';
    else if (path.startsWith('/assets/')) file = normalize(path.slice(1));
    if (!file || file.startsWith('..')) {
      res.writeHead(404).end('404 page not found\n');
      return;
    }
    try {
      const body = readFileSync(join(distDir, file));
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end('404 page not found\n');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/${slug}/`,
    send(data, event) {
      for (const res of streams) res.write(`${event ? `event: ${event}\n` : ''}data: ${data}\n\n`);
    },
    close() {
      for (const res of streams) res.end();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
