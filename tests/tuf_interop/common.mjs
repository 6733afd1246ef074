// Helpers of the publisher's interoperability tests: running the publisher
// and the packing script with argument vectors, a static HTTP server on
// 127.0.0.1 with a request log, and scratch directories.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

// Runs `program` with `args`; returns its standard output. A failure throws
// with the program's standard error in the message.
export function run(program, args) {
  try {
    return execFileSync(program, args, { encoding: 'utf8', timeout: 60_000, stdio: 'pipe' });
  } catch (error) {
    throw new Error(`${path.basename(program)} ${args.join(' ')} failed (${error.status}): ` +
                    `${error.stderr}`);
  }
}

export function scratchDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Serves the files of each directory in `routes` (URL prefix → directory) on
// 127.0.0.1 at a free port. Only plain file names are served; anything else
// is 404. Every request's path is appended to `requests`.
export async function serveDirectories(routes) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    for (const [prefix, dir] of Object.entries(routes)) {
      if (!req.url.startsWith(prefix)) continue;
      const name = req.url.slice(prefix.length);
      if (!/^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(name)) break;
      fs.readFile(path.join(dir, name), (error, data) => {
        if (error) {
          res.writeHead(404).end();
        } else {
          res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(data);
        }
      });
      return;
    }
    res.writeHead(404).end();
  });
  server.keepAliveTimeout = 1000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}
