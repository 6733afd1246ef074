#!/usr/bin/env node
// Runs the TUF conformance scenarios against one client.
//
//   node run.mjs --client PATH [--only PATTERN]... [--expected-failures FILE]
//                [--jobs N] [--timeout SECONDS] [--list] [--keep]
//
// PATH is the client executable (a .mjs/.js file runs under this node); it may
// also come from $TUF_CLIENT. --only selects scenarios whose name contains
// PATTERN (several --only add up). FILE is a module whose default export maps
// scenario names to the reason the client is known to fail them: such a
// failure prints XFAIL, a pass of a listed scenario prints XPASS and counts as
// a failure. One line per scenario; the exit status is 1 when anything failed.
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { checkGoldenVector } from './lib/canonical.js';
import { Context, Failure } from './lib/harness.js';
import { scenarios } from './scenarios/index.js';

function usage(msg) {
  process.stderr.write(
    `${msg}\nusage: node run.mjs --client PATH [--only PATTERN]... [--expected-failures FILE] [--jobs N] [--timeout SECONDS] [--list] [--keep]\n`,
  );
  process.exit(2);
}

function parseArgs(argv) {
  const opts = {
    only: [],
    jobs: Math.min(8, Math.max(1, os.availableParallelism?.() ?? os.cpus().length)),
    timeout: 20,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--client') opts.client = value();
    else if (a === '--only') opts.only.push(value());
    else if (a === '--expected-failures') opts.expectedFailures = value();
    else if (a === '--jobs') opts.jobs = Number(value());
    else if (a === '--timeout') opts.timeout = Number(value());
    else if (a === '--list') opts.list = true;
    else if (a === '--keep') opts.keep = true;
    else usage(`unknown argument ${a}`);
  }
  opts.client ??= process.env.TUF_CLIENT;
  if (!opts.list && !opts.client) usage('no client: pass --client or set TUF_CLIENT');
  if (!(opts.jobs >= 1) || !(opts.timeout > 0)) usage('--jobs and --timeout take positive numbers');
  return opts;
}

async function runOne(scenario, opts) {
  const t = new Context({ name: scenario.name, client: opts.client, timeoutMs: opts.timeout * 1000 });
  let error = null;
  let timer;
  try {
    // A bound on the whole scenario, beyond the per-run timeout.
    const bound = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Failure('scenario did not finish within 120 s')), 120000);
    });
    await Promise.race([scenario.run(t), bound]);
  } catch (e) {
    error = e instanceof Failure ? e.message : `harness error: ${e?.stack ?? e}`;
  } finally {
    clearTimeout(timer);
    await t.close({ keep: Boolean(opts.keep && error) });
  }
  if (opts.keep && error) error += `\n      sandbox kept: ${t.sandbox}`;
  return error;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  checkGoldenVector();
  const names = new Set();
  for (const s of scenarios) {
    if (names.has(s.name)) throw new Error(`duplicate scenario name ${s.name}`);
    names.add(s.name);
  }
  const selected = opts.only.length ? scenarios.filter((s) => opts.only.some((p) => s.name.includes(p))) : scenarios;
  if (opts.list) {
    for (const s of selected) console.log(s.name);
    return 0;
  }
  let expected = {};
  if (opts.expectedFailures) {
    expected = (await import(pathToFileURL(path.resolve(opts.expectedFailures)).href)).default;
    const unknown = Object.keys(expected).filter((n) => !names.has(n));
    if (unknown.length) {
      console.log(`FAIL expected-failures list names unknown scenarios: ${unknown.join(', ')}`);
      return 1;
    }
  }
  if (opts.client && /\.(mjs|cjs|js)$/.test(opts.client)) opts.client = path.resolve(opts.client);

  const results = new Array(selected.length);
  const done = new Array(selected.length).fill(false);
  let printed = 0;
  const counts = { pass: 0, fail: 0, xfail: 0, xpass: 0 };
  const flush = () => {
    while (printed < selected.length && done[printed]) {
      const s = selected[printed];
      const err = results[printed];
      const reason = expected[s.name];
      if (!err && !reason) {
        counts.pass += 1;
        console.log(`PASS ${s.name}`);
      } else if (!err) {
        counts.xpass += 1;
        console.log(`XPASS ${s.name} (listed as an expected failure: ${reason})`);
      } else if (reason) {
        counts.xfail += 1;
        console.log(`XFAIL ${s.name} (${reason})`);
      } else {
        counts.fail += 1;
        console.log(`FAIL ${s.name}\n      ${err.replace(/\n/g, '\n      ')}`);
      }
      printed += 1;
    }
  };
  let next = 0;
  const worker = async () => {
    while (next < selected.length) {
      const i = next++;
      results[i] = await runOne(selected[i], opts);
      done[i] = true;
      flush();
    }
  };
  await Promise.all(Array.from({ length: Math.min(opts.jobs, selected.length) }, worker));
  console.log(
    `${counts.pass} passed, ${counts.fail} failed, ${counts.xfail} expected failures, ${counts.xpass} unexpected passes`,
  );
  return counts.fail + counts.xpass > 0 ? 1 : 0;
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error(e?.stack ?? e);
    process.exit(1);
  },
);
