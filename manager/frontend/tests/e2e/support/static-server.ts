import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import type { AddressInfo } from 'node:net';

const contentTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
  '.ttf': 'font/ttf',
};

export interface ServedRequest {
  path: string;
  /** The file answered, relative to the folder ("index.html" after a fallback). */
  file: string;
  /** True when the path matched no file and index.html was answered instead. */
  fallback: boolean;
}

export interface StaticServer {
  /** "http://127.0.0.1:<port>" */
  origin: string;
  requests: ServedRequest[];
  close(): Promise<void>;
}

async function isFile(file: string): Promise<boolean> {
  try {
    return (await stat(file)).isFile();
  } catch {
    return false;
  }
}

/**
 * Serves a built front-end folder on a free loopback port the way the
 * application serves its embedded assets: one trailing "/" dropped, the
 * empty path meaning index.html, then the path, the path with ".html", the
 * path's index.html and finally index.html itself. Every request gets an
 * answer, so a missing asset shows up as a fallback in `requests`.
 */
export async function serveFolder(root: string): Promise<StaticServer> {
  const base = path.resolve(root);
  const requests: ServedRequest[] = [];

  const server = createServer(async (request, response) => {
    let wanted = decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname);
    if (wanted.endsWith('/')) wanted = wanted.slice(0, -1);
    wanted = wanted.replace(/^\//, '') || 'index.html';

    const candidates = [wanted, `${wanted}.html`, `${wanted}/index.html`, 'index.html'];
    for (const candidate of candidates) {
      const file = path.resolve(base, candidate);
      if (!file.startsWith(base + path.sep) || !(await isFile(file))) continue;
      const relative = path.relative(base, file).split(path.sep).join('/');
      requests.push({ path: `/${wanted}`, file: relative, fallback: candidate === 'index.html' && wanted !== 'index.html' });
      response.writeHead(200, {
        'Content-Type': contentTypes[path.extname(file)] ?? 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      response.end(await readFile(file));
      return;
    }
    response.writeHead(404).end();
  });

  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise<void>((resolve, reject) => {
        server.closeAllConnections();
        server.close((error) => (error ? reject(error) : resolve()));
      }),
  };
}
