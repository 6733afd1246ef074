// A release build: a build tree configured with -DMORVANE_VERSION=7.1 builds
// a program that reports 7.1, and its release-archive target packs that
// program with the repository's root.json and the shipped engine (restic
// 0.18.0 as morvane_linux_64) and the file "version" as Morvane-7.1.tar.gz,
// which the publisher takes as release 7.1; an engine of another version is
// refused. A version that is not a release version stops the configuration
// with a message.
//
//   node release_build.mjs --cmake CMAKE --source-dir DIR --build-dir DIR --repo-tool PROGRAM
//
// The build tree is kept between runs, so that a run rebuilds only what
// changed since the last.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { parseArgs } from 'node:util';

import { run, scratchDir } from './tuf_interop/common.mjs';

const { values: options } = parseArgs({
  options: {
    cmake: { type: 'string' },
    'source-dir': { type: 'string' },
    'build-dir': { type: 'string' },
    'repo-tool': { type: 'string' },
  },
});
for (const name of ['cmake', 'source-dir', 'build-dir', 'repo-tool']) {
  assert.ok(options[name], `need --${name}`);
}
const sourceDir = options['source-dir'];
const buildDir = options['build-dir'];
const repoTool = options['repo-tool'];

const work = scratchDir('morvane-release-build-');
after(() => fs.rmSync(work, { recursive: true, force: true }));

// Only the program and what it needs: no tests, no benchmarks.
const kLean = ['-DMORVANE_BUILD_TESTS=OFF', '-DMORVANE_BUILD_BENCH=OFF'];

// Runs CMake in the source directory (where its presets are).
function cmake(args, timeout) {
  const result = spawnSync(options.cmake, args, {
    cwd: sourceDir, encoding: 'utf8', timeout, maxBuffer: 64 * 1024 * 1024,
  });
  if (result.error) throw result.error;
  return result;
}

function cmakeOk(args, timeout) {
  const result = cmake(args, timeout);
  assert.equal(result.status, 0,
               `cmake ${args.join(' ')} failed:\n${result.stdout}\n${result.stderr}`);
}

test('a build configured as 7.1 reports 7.1 and is packed and published as 7.1', () => {
  const repo = path.join(work, 'repo');
  run(repoTool, ['init', repo]);
  const rootJson = path.join(repo, 'metadata', 'root.json');

  // An archive left by an earlier run must not pass for this run's.
  fs.mkdirSync(buildDir, { recursive: true });
  for (const name of fs.readdirSync(buildDir)) {
    if (name.endsWith('.tar.gz')) fs.rmSync(path.join(buildDir, name));
  }
  // Only the packaged program is packed (docs/layout.md), with the engine
  // the build names (empty: the one scripts/fetch-engine put into the tree).
  cmakeOk(['--preset', 'release', '-B', buildDir, '-DMORVANE_VERSION=7.1', '-DMORVANE_PACKAGED=ON',
           `-DMORVANE_RELEASE_ROOT=${rootJson}`, '-DMORVANE_ENGINE=', ...kLean], 120_000);
  cmakeOk(['--build', buildDir, '--target', 'release-archive', '-j', '2'], 240_000);

  assert.deepEqual(fs.readdirSync(buildDir).filter((n) => n.endsWith('.tar.gz')),
                   ['Morvane-7.1.tar.gz']);
  const archive = path.join(buildDir, 'Morvane-7.1.tar.gz');
  assert.deepEqual(run('tar', ['-tzf', archive]).split('\n').filter(Boolean),
                   ['main', 'morvane_linux_64', 'root.json', 'version']);
  const unpacked = path.join(work, 'installed');
  fs.mkdirSync(unpacked);
  run('tar', ['-xzf', archive, '-C', unpacked]);
  assert.deepEqual(fs.readFileSync(path.join(unpacked, 'root.json')), fs.readFileSync(rootJson));
  // The release names itself, for the Debian package's maintainer script.
  assert.equal(fs.readFileSync(path.join(unpacked, 'version'), 'utf8'), '7.1\n');
  assert.deepEqual(fs.readFileSync(path.join(unpacked, 'main')),
                   fs.readFileSync(path.join(buildDir, 'main')));
  // The engine the program runs as ./morvane_linux_64: the shipped restic.
  const engine = path.join(unpacked, 'morvane_linux_64');
  assert.equal(fs.statSync(engine).mode & 0o777, 0o755);
  assert.deepEqual(fs.readFileSync(engine),
                   fs.readFileSync(path.join(sourceDir, 'build', 'engine', 'restic')));
  assert.match(run(engine, ['version']), /^restic 0\.18\.0 /);

  // Without a config.json in the parent of its working directory the program
  // ends right after the banner.
  const cwd = path.join(work, 'run', 'work');
  fs.mkdirSync(cwd, { recursive: true });
  const started = spawnSync(path.join(unpacked, 'main'), [], {
    cwd, encoding: 'utf8', timeout: 30_000, env: { PATH: '/usr/bin:/bin', LANG: 'C.UTF-8' },
  });
  assert.equal(started.status, 1, started.stderr);
  assert.equal(started.stdout, `${path.join(fs.realpathSync(unpacked), 'app')}\n`);
  assert.ok(started.stderr.startsWith('INFO:main:Morvane 7.1\n'), started.stderr);
  assert.ok(started.stderr.includes('../config.json: cannot open'), started.stderr);

  const published = run(repoTool, ['add', repo, archive]);
  assert.match(published, /^Published Morvane-7\.1\.tar\.gz /);
  assert.match(published, /\nreleases: Morvane-7\.1\.tar\.gz\n/);
});

test('a release archive refuses an engine that is not the one it ships', () => {
  // A stand-in for Debian 12's restic, which the build falls back to when
  // build/engine is missing.
  const old = path.join(work, 'restic-0.14');
  fs.writeFileSync(old, '#!/bin/sh\necho "restic 0.14.0 compiled with go1.19.8 on linux/amd64"\n',
                   { mode: 0o755 });
  try {
    cmakeOk(['-B', buildDir, `-DMORVANE_ENGINE=${old}`], 120_000);
    const result = cmake(['--build', buildDir, '--target', 'release-archive'], 240_000);
    assert.notEqual(result.status, 0);
    const output = (result.stdout + result.stderr).replace(/\s+/g, ' ');
    assert.ok(output.includes(`release-archive: the engine ${old} is not restic 0.18.0 (it says: ` +
                              'restic 0.14.0 compiled with go1.19.8 on linux/amd64)'), output);
  } finally {
    cmakeOk(['-B', buildDir, '-DMORVANE_ENGINE='], 120_000);
  }
});

test('a version that is not a release version stops the configuration', () => {
  const refusal = (version) => `MORVANE_VERSION "${version}" is not a release version. Write ` +
      'it the way the update repository names releases';
  const cases = [
    ['-DMORVANE_VERSION=7.x', refusal('7.x')],
    ['-DMORVANE_VERSION=7.1-rc1', refusal('7.1-rc1')],  // parses, but not in the normalised form
    ['-DMORVANE_VERSION=v7.1', refusal('v7.1')],
    ['-DMORVANE_VERSION=7.01', refusal('7.01')],
    ['-DMORVANE_VERSION=7.1.post1', refusal('7.1.post1')],
    ['-DMORVANE_VERSION=7.123456789012345678901', refusal('7.123456789012345678901')],
  ];
  cases.forEach(([option, message], i) => {
    const result = cmake(['--preset', 'release', '-B', path.join(work, `refused-${i}`), option,
                          ...kLean], 120_000);
    assert.notEqual(result.status, 0, option);
    // CMake wraps and indents the message.
    assert.ok(result.stderr.replace(/\s+/g, ' ').includes(message), `${option}:\n${result.stderr}`);
  });
});
