// What one scenario works with: a repository and its server, a sandbox with
// the client's metadata and target dirs, the client runner, and assertions on
// what the client did (exit code, requests, metadata dir, target dir).
//
// Sandbox layout (everything else appearing in it is an escape):
//   <sandbox>/trusted/root.json     the root handed to `init`
//   <sandbox>/a/b/metadata/         --metadata-dir
//   <sandbox>/a/b/targets/          --target-dir
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { Repository, TOP_LEVEL } from './repo.js';
import { RepoServer } from './server.js';

export class Failure extends Error {}

const FAKETIME_LIBS = [
  '/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1',
  '/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1',
  '/usr/lib/faketime/libfaketime.so.1',
];

export function faketimeLibrary() {
  const candidates = process.env.TUF_FAKETIME_LIB ? [process.env.TUF_FAKETIME_LIB] : FAKETIME_LIBS;
  return candidates.find((p) => fs.existsSync(p));
}

// Seconds of low speed after which the client under test must give up on a
// transfer (see README.md).
export const LOW_SPEED_SECONDS = 5;

function clientEnv(time) {
  const env = { ...process.env };
  for (const k of Object.keys(env)) {
    if (k.startsWith('FAKETIME') || k.startsWith('TUF_CLIENT_') || k === 'LD_PRELOAD') delete env[k];
  }
  env.TUF_CLIENT_LOW_SPEED_SECONDS = String(LOW_SPEED_SECONDS);
  if (time !== undefined) {
    const lib = faketimeLibrary();
    if (!lib) throw new Failure('libfaketime not found (install faketime or set TUF_FAKETIME_LIB)');
    const d = new Date(time).toISOString();
    env.LD_PRELOAD = lib;
    env.FAKETIME = `@${d.slice(0, 10)} ${d.slice(11, 19)}`;
    env.FAKETIME_DONT_FAKE_MONOTONIC = '1';
    env.TZ = 'UTC';
  }
  return env;
}

// A client written as a module that exports run(argv, env) (tufjs_client.mjs)
// runs inside the harness: starting a node and loading the client's modules
// for every step costs more than the whole scenario. A step with a faked
// clock still takes a process of its own, since libfaketime works on a whole
// process. Modules are loaded once.
const clientModules = new Map();

async function clientModule(client) {
  if (!clientModules.has(client)) {
    clientModules.set(
      client,
      import(pathToFileURL(client).href).then((m) => (typeof m.run === 'function' ? m : null)),
    );
  }
  return clientModules.get(client);
}

async function runInProcess(module, args, timeoutMs) {
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), timeoutMs);
  });
  try {
    const res = await Promise.race([module.run(args, clientEnv(undefined)), timeout]);
    if (res === null) {
      return { code: null, signal: null, timedOut: true, stdout: '', stderr: '', spawnError: null };
    }
    return { code: res.code, signal: null, timedOut: false, stdout: '', stderr: res.stderr, spawnError: null };
  } finally {
    clearTimeout(timer);
  }
}

// Runs the client with an argument vector; never throws for a failing client.
export async function runClient(client, args, { time, timeoutMs }) {
  const script = /\.(mjs|cjs|js)$/.test(client);
  if (script && time === undefined) {
    const module = await clientModule(client);
    if (module) return runInProcess(module, args, timeoutMs);
  }
  const file = script ? process.execPath : client;
  const argv = script ? [client, ...args] : args;
  return new Promise((resolve) => {
    execFile(
      file,
      argv,
      { env: clientEnv(time), timeout: timeoutMs, killSignal: 'SIGKILL', maxBuffer: 16 * 1024 * 1024 },
      (err, stdout, stderr) => {
        let code = 0;
        let signal = null;
        if (err) {
          code = typeof err.code === 'number' ? err.code : null;
          signal = err.signal ?? null;
        }
        resolve({
          code,
          signal,
          timedOut: Boolean(err?.killed),
          stdout,
          stderr,
          spawnError: code === null && !signal ? String(err) : null,
        });
      },
    );
  });
}

function walk(dir, base = dir, out = []) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return out;
  }
  for (const e of entries) {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) walk(full, base, out);
    else out.push({ rel: path.relative(base, full), full, isFile: e.isFile() });
  }
  return out;
}

function show(v) {
  return typeof v === 'string' ? v : JSON.stringify(v);
}

// Request expectations: a path, { any: [paths] }, { optional: expectation },
// or { test: fn(path), label }.
function matches(exp, p) {
  if (typeof exp === 'string') return exp === p;
  if (exp.any) return exp.any.includes(p);
  if (exp.test) return exp.test(p);
  throw new Error('bad request expectation');
}

function label(exp) {
  if (typeof exp === 'string') return exp;
  if (exp.optional) return `[optional] ${label(exp.optional)}`;
  if (exp.any) return exp.any.length === 1 ? exp.any[0] : `one of ${exp.any.join(' | ')}`;
  return exp.label;
}

export function requestsMatch(expected, actual) {
  let i = 0;
  for (const exp of expected) {
    if (exp.optional) {
      if (i < actual.length && matches(exp.optional, actual[i])) i += 1;
      continue;
    }
    if (i >= actual.length || !matches(exp, actual[i])) return false;
    i += 1;
  }
  return i === actual.length;
}

export const M = (name) => '/metadata/' + name;
export const optional = (exp) => ({ optional: exp });

// One scenario's world: owns its sandbox (removed by close()), its repository
// and server; not shared between scenarios.
export class Context {
  constructor({ name, client, timeoutMs }) {
    this.name = name;
    this.clientPath = client;
    this.timeoutMs = timeoutMs;
    this.runs = 0;
    this.sandbox = fs.mkdtempSync(path.join(os.tmpdir(), 'tuf-conformance-'));
    this.trustedRoot = path.join(this.sandbox, 'trusted', 'root.json');
    this.metadataDir = path.join(this.sandbox, 'a', 'b', 'metadata');
    this.targetDir = path.join(this.sandbox, 'a', 'b', 'targets');
    fs.mkdirSync(path.dirname(this.trustedRoot), { recursive: true });
    fs.mkdirSync(this.metadataDir, { recursive: true });
    fs.mkdirSync(this.targetDir, { recursive: true });
  }

  // Builds a repository, lets `configure` shape it, publishes version 1 of
  // every role and starts serving it.
  async repository(opts = {}, configure) {
    const repo = new Repository(opts);
    if (configure) await configure(repo);
    repo.publishInitial();
    this.repo = repo;
    this.server = new RepoServer(repo);
    await this.server.start();
    return repo;
  }

  async close({ keep = false } = {}) {
    if (this.server) await this.server.stop();
    if (!keep) fs.rmSync(this.sandbox, { recursive: true, force: true });
  }

  fail(msg) {
    throw new Failure(msg);
  }

  check(cond, msg) {
    if (!cond) this.fail(msg);
  }

  // ---- running the client ---------------------------------------------------

  async run(what, args, { time } = {}) {
    this.runs += 1;
    this.server?.takeLog();
    const res = await runClient(this.clientPath, args, { time, timeoutMs: this.timeoutMs });
    res.what = `${what} (run ${this.runs})`;
    res.requests = this.server ? this.server.takeLog().map((r) => r.path) : [];
    if (res.timedOut) this.fail(`${res.what}: client killed after ${this.timeoutMs} ms`);
    if (res.spawnError) this.fail(`${res.what}: could not start the client: ${res.spawnError}`);
    this.checkSandbox(res.what);
    return res;
  }

  init(rootBytes) {
    fs.writeFileSync(this.trustedRoot, rootBytes ?? this.repo.bytes('root', 1));
    return this.run('init', ['--metadata-dir', this.metadataDir, 'init', this.trustedRoot]);
  }

  refresh(opts) {
    return this.run(
      'refresh',
      ['--metadata-url', this.server.metadataUrl, '--metadata-dir', this.metadataDir, 'refresh'],
      opts,
    );
  }

  download(names, opts) {
    const args = ['--metadata-url', this.server.metadataUrl, '--metadata-dir', this.metadataDir];
    for (const n of names) args.push('--target-name', n);
    args.push('--target-dir', this.targetDir, '--target-base-url', this.server.targetsUrl, 'download');
    return this.run(`download ${names.map(show).join(' ')}`, args, opts);
  }

  // ---- expectations ---------------------------------------------------------

  // One call per client run: { code, requests, local, targets }; each optional.
  expect(res, { code, requests, local, targets } = {}) {
    if (code !== undefined) this.expectCode(res, code);
    if (requests !== undefined) this.expectRequests(res, requests);
    if (local !== undefined) this.expectLocal(local, res.what);
    if (targets !== undefined) this.expectTargets(targets, res.what);
  }

  expectCode(res, code) {
    if (res.code === code) return;
    const got = res.signal ? `signal ${res.signal}` : `exit code ${res.code}`;
    const err = res.stderr.trim().split('\n').slice(-3).join(' | ');
    this.fail(`${res.what}: ${got}, expected exit code ${code}${err ? ` (stderr: ${err.slice(0, 300)})` : ''}`);
  }

  expectRequests(res, expected) {
    if (requestsMatch(expected, res.requests)) return;
    this.fail(
      `${res.what}: requests differ\n      expected: ${expected.map(label).join(', ') || '(none)'}` +
        `\n      actual:   ${res.requests.join(', ') || '(none)'}`,
    );
  }

  // The URL paths of target `p` (any listed hash).
  T(p, role = 'targets') {
    return { any: this.repo.targetUrls(p, role) };
  }

  // A request for the target file with hash `hash` in whatever directory.
  hashedName(hash) {
    return {
      test: (p) =>
        this.repo.targetByHashedName(p) !== undefined && p.slice(p.lastIndexOf('/') + 1).startsWith(hash + '.'),
      label: `…/${hash.slice(0, 12)}….<name>`,
    };
  }

  // `want`: for each top-level role a version number, exact bytes, or
  // nothing (the file must be absent); `delegated`: { role: version|bytes }.
  // Every *.json file in the metadata dir must be metadata; delegated roles may
  // have any file name inside the dir.
  expectLocal(want, what = 'metadata dir') {
    const files = walk(this.metadataDir).filter((f) => f.rel.endsWith('.json'));
    const byName = new Map(files.map((f) => [f.rel, fs.readFileSync(f.full)]));
    for (const [rel, bytes] of byName) {
      let doc;
      try {
        doc = JSON.parse(bytes.toString('utf8'));
      } catch {
        this.fail(`${what}: ${rel} in the metadata dir is not JSON`);
      }
      if (!doc || typeof doc.signed !== 'object' || typeof doc.signed?._type !== 'string') {
        this.fail(`${what}: ${rel} in the metadata dir is not metadata`);
      }
    }
    const resolve = (role, v) => (typeof v === 'number' ? this.repo.bytes(role, v) : Buffer.from(v));
    for (const role of TOP_LEVEL) {
      // A list gives alternatives (null: no file), for states where a client
      // may either keep or delete a file that no longer verifies.
      const wants = (Array.isArray(want[role]) ? want[role] : [want[role]]).map((w) =>
        w === undefined || w === null ? null : resolve(role, w),
      );
      const have = byName.get(`${role}.json`);
      byName.delete(`${role}.json`);
      if (wants.some((w) => (w === null ? !have : have && have.equals(w)))) continue;
      const expected = wants.map((w) => (w === null ? `no ${role}.json` : this.repo.describe(w))).join(' or ');
      this.fail(
        `${what}: ${have ? `${role}.json is ${this.repo.describe(have)}` : `no ${role}.json`}, expected ${expected}`,
      );
    }
    const rest = [...byName.entries()];
    for (const [role, v] of Object.entries(want.delegated ?? {})) {
      const wantBytes = resolve(role, v);
      const i = rest.findIndex(([, b]) => b.equals(wantBytes));
      if (i < 0) this.fail(`${what}: no file in the metadata dir holds ${role} (${this.repo.describe(wantBytes)})`);
      rest.splice(i, 1);
    }
    if (rest.length) {
      this.fail(
        `${what}: unexpected metadata files: ${rest.map(([n, b]) => `${n} (${this.repo.describe(b)})`).join(', ')}`,
      );
    }
  }

  // The target dir holds exactly files with these contents (any names).
  // Returns the relative names, in the order of `contents`.
  expectTargets(contents, what = 'target dir') {
    const files = walk(this.targetDir);
    const left = files.map((f) => ({ ...f, bytes: f.isFile ? fs.readFileSync(f.full) : null }));
    const names = [];
    for (const c of contents) {
      const want = Buffer.from(c);
      const i = left.findIndex((f) => f.bytes && f.bytes.equals(want));
      if (i < 0) {
        this.fail(
          `${what}: no file with the expected ${want.length} bytes; present: ${files.map((f) => f.rel).join(', ') || '(none)'}`,
        );
      }
      names.push(left[i].rel);
      left.splice(i, 1);
    }
    if (left.length)
      this.fail(`${what}: unexpected files in the target dir: ${left.map((f) => show(f.rel)).join(', ')}`);
    return names;
  }

  checkSandbox(what) {
    const allowed = new Set(['trusted', 'trusted/root.json', 'a', 'a/b', 'a/b/metadata', 'a/b/targets']);
    const stray = [];
    const visit = (rel) => {
      const full = path.join(this.sandbox, rel);
      for (const e of fs.readdirSync(full, { withFileTypes: true })) {
        const r = rel ? `${rel}/${e.name}` : e.name;
        if (r === 'a/b/metadata' || r === 'a/b/targets') continue;
        if (!allowed.has(r)) stray.push(r);
        else if (e.isDirectory()) visit(r);
      }
    };
    visit('');
    if (stray.length)
      this.fail(`${what}: files written outside the metadata and target dirs: ${stray.map(show).join(', ')}`);
  }
}
