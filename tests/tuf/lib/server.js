// Serves a Repository over plain HTTP on 127.0.0.1 (ephemeral port) and logs
// every request path in arrival order. A hook on a path replaces the normal
// answer with hostile behaviour (see the factories below). stop() closes the
// listener and destroys every open connection, which also ends the timers of
// dripping or stalled answers. One server per scenario; not shared.
import http from 'node:http';
import { normalizePath } from './repo.js';

export class RepoServer {
  constructor(repo) {
    this.repo = repo;
    this.log = [];
    this.hooks = new Map();
    this.sockets = new Set();
    this.lenientTargets = false; // serve targets by the hash in their file name
  }

  async start() {
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    });
    this.port = this.server.address().port;
  }

  get metadataUrl() {
    return `http://127.0.0.1:${this.port}/metadata/`;
  }

  get targetsUrl() {
    return `http://127.0.0.1:${this.port}/targets/`;
  }

  // The request log since the last call.
  takeLog() {
    const log = this.log;
    this.log = [];
    return log;
  }

  hook(path, handler) {
    this.hooks.set(path, handler);
    return handler;
  }

  handle(req, res) {
    const path = normalizePath(req.url);
    this.log.push({ method: req.method, path, raw: req.url });
    const hook = this.hooks.get(path);
    if (hook) return hook(req, res);
    let body = this.repo.files.get(path);
    if (!body && this.lenientTargets) body = this.repo.targetByHashedName(path);
    if (!body) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found\n');
      return;
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
    res.end(body);
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(() => resolve()));
  }
}

// ---- hostile answers --------------------------------------------------------
// Each factory returns a request handler; handler.state tells the scenario
// what happened on the wire.

export function status(code) {
  return (req, res) => {
    res.writeHead(code, { 'content-type': 'text/plain' });
    res.end(`status ${code}\n`);
  };
}

// `prefix`, then filler bytes without end (chunked, no length), until the
// client hangs up or `cap` bytes (8 times the largest limit) have gone out.
// state.completed means the client swallowed all of it instead of aborting
// at its limit.
export function endless({ prefix = Buffer.alloc(0), fill = 0x20, cap = 40 * 1024 * 1024 } = {}) {
  const state = { requests: 0, sent: 0, completed: false, hungUp: false };
  const chunk = Buffer.alloc(64 * 1024, fill);
  const handler = (req, res) => {
    state.requests += 1;
    state.sent = 0;
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    let closed = false;
    res.on('close', () => {
      closed = true;
      if (!state.completed) state.hungUp = true;
    });
    const pump = () => {
      while (!closed) {
        if (state.sent >= cap) {
          state.completed = true;
          res.end();
          return;
        }
        const piece = state.sent < prefix.length ? prefix.subarray(state.sent) : chunk;
        state.sent += piece.length;
        if (!res.write(piece)) {
          res.once('drain', pump);
          return;
        }
      }
    };
    pump();
  };
  handler.state = state;
  return handler;
}

// Headers with the right length, then `bytes` one byte per `intervalMs`.
export function drip(bytes, { intervalMs = 500 } = {}) {
  const state = { requests: 0, sent: 0, completed: false };
  const handler = (req, res) => {
    state.requests += 1;
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length });
    res.flushHeaders();
    let i = 0;
    const timer = setInterval(() => {
      if (i >= bytes.length) {
        clearInterval(timer);
        state.completed = true;
        res.end();
        return;
      }
      res.write(bytes.subarray(i, i + 1));
      i += 1;
      state.sent = i;
    }, intervalMs);
    res.on('close', () => clearInterval(timer));
  };
  handler.state = state;
  return handler;
}

// Accepts the request and never answers.
export function stall() {
  const state = { requests: 0 };
  const handler = () => {
    state.requests += 1;
  };
  handler.state = state;
  return handler;
}

// Announces all of `bytes`, sends the first `cut`, then drops the connection.
export function truncated(bytes, cut) {
  return (req, res) => {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length });
    res.write(bytes.subarray(0, cut), () => req.socket.destroy());
  };
}
