// tuf-js's Updater accepts a repository made by morvane-repo: init, a first
// release, rotation of every key with a second release, and a refresh, each
// followed by a client refresh with the metadata it kept from before. The
// client starts, like an installed program, from the root.json packed in the
// release archive.
//
//   node publisher.mjs --repo-tool BIN --pack-release SCRIPT --key-type TYPE

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { parseArgs } from 'node:util';

import { run, scratchDir, serveDirectories } from './common.mjs';

const require = createRequire(new URL('../tuf/package.json', import.meta.url));
const { Updater } = require('tuf-js');

const { values: options } = parseArgs({
  options: {
    'repo-tool': { type: 'string' },
    'pack-release': { type: 'string' },
    'key-type': { type: 'string' },
  },
});
const repoTool = options['repo-tool'];
const packRelease = options['pack-release'];
const keyType = options['key-type'];
assert.ok(repoTool && packRelease && keyType, 'need --repo-tool, --pack-release, --key-type');

const kMetadataPath = '/morvane/linux/metadata/';
const kTargetsPath = '/morvane/linux/targets/';
const kTimeout = { timeout: 60_000 };

const work = scratchDir(`morvane-interop-${keyType}-`);
const repo = path.join(work, 'repo');
const client = { metadataDir: path.join(work, 'client', 'metadata'),
                 targetDir: path.join(work, 'client', 'targets') };
let server;

// Packs an install tree with the repository's current root.json beside the
// program, and publishes it.
function publish(version, changes) {
  const tree = path.join(work, `tree-${version}`);
  fs.mkdirSync(path.join(tree, 'app'), { recursive: true });
  fs.copyFileSync(path.join(repo, 'metadata', 'root.json'), path.join(tree, 'root.json'));
  fs.writeFileSync(path.join(tree, 'main'), `Morvane ${version} for ${keyType}\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(tree, 'app', 'README'), 'module directory\n');
  const archive = path.join(work, `Morvane-${version}.tar.gz`);
  run(packRelease, [tree, archive, '--mtime', '1700000000']);
  run(repoTool, ['add', repo, archive, ...changes.flatMap((c) => ['--change', c])]);
  return archive;
}

function updater() {
  return new Updater({
    metadataBaseUrl: `${server.url}${kMetadataPath}`,
    targetBaseUrl: `${server.url}${kTargetsPath}`,
    metadataDir: client.metadataDir,
    targetDir: client.targetDir,
    config: { fetchRetries: 0, fetchTimeout: 10_000 },
  });
}

function kept(role) {
  return JSON.parse(fs.readFileSync(path.join(client.metadataDir, `${role}.json`), 'utf8')).signed;
}

// Refreshes with a new Updater and downloads `version`; returns the paths
// requested, in order.
async function refreshAndDownload(version, archive, changes) {
  server.requests.length = 0;
  const tuf = updater();
  await tuf.refresh();
  const name = `Morvane-${version}.tar.gz`;
  const info = await tuf.getTargetInfo(name);
  assert.ok(info, `${name} is listed`);
  assert.deepEqual(info.custom, { changes });
  const file = await tuf.downloadTarget(info, path.join(client.targetDir, name));
  assert.deepEqual(fs.readFileSync(file), fs.readFileSync(archive));
  return [...server.requests];
}

before(async () => {
  run(repoTool, ['init', repo, '--key-type', keyType]);
  server = await serveDirectories({
    [kMetadataPath]: path.join(repo, 'metadata'),
    [kTargetsPath]: path.join(repo, 'targets'),
  });
});

after(async () => {
  if (server) await server.close();
  fs.rmSync(work, { recursive: true, force: true });
});

const first = { version: '7.1', changes: ['Größere Pakete', 'Anführungszeichen " und \\ bleiben'] };

test('a client with the shipped root.json takes the first release', kTimeout, async () => {
  first.archive = publish(first.version, first.changes);
  fs.mkdirSync(client.metadataDir, { recursive: true });
  fs.mkdirSync(client.targetDir, { recursive: true });
  fs.copyFileSync(path.join(work, 'tree-7.1', 'root.json'),
                  path.join(client.metadataDir, 'root.json'));

  const requests = await refreshAndDownload(first.version, first.archive, first.changes);
  const sha256 = kept('targets').targets['Morvane-7.1.tar.gz'].hashes.sha256;
  assert.deepEqual(requests, [
    `${kMetadataPath}2.root.json`,
    `${kMetadataPath}timestamp.json`,
    `${kMetadataPath}2.snapshot.json`,
    `${kMetadataPath}2.targets.json`,
    `${kTargetsPath}${sha256}.Morvane-7.1.tar.gz`,
  ]);
  assert.equal(kept('timestamp').version, 2);
});

test('after every key is rotated the client moves to root 2', kTimeout, async () => {
  run(repoTool, ['rotate', repo, '--role', 'all']);
  const changes = ['Neue Schlüssel'];
  const archive = publish('7.2', changes);

  const requests = await refreshAndDownload('7.2', archive, changes);
  const sha256 = kept('targets').targets['Morvane-7.2.tar.gz'].hashes.sha256;
  assert.deepEqual(requests, [
    `${kMetadataPath}2.root.json`,
    `${kMetadataPath}3.root.json`,
    `${kMetadataPath}timestamp.json`,
    `${kMetadataPath}4.snapshot.json`,
    `${kMetadataPath}4.targets.json`,
    `${kTargetsPath}${sha256}.Morvane-7.2.tar.gz`,
  ]);
  assert.equal(kept('root').version, 2);
  // The first release is still listed and still verifies from the cache.
  const tuf = updater();
  const info = await tuf.getTargetInfo(`Morvane-${first.version}.tar.gz`);
  assert.ok(await tuf.findCachedTarget(info, path.join(client.targetDir, 'Morvane-7.1.tar.gz')));
});

test('after a refresh the client takes the new timestamp and snapshot', kTimeout, async () => {
  run(repoTool, ['refresh', repo]);
  server.requests.length = 0;
  await updater().refresh();
  assert.deepEqual(server.requests, [
    `${kMetadataPath}3.root.json`,
    `${kMetadataPath}timestamp.json`,
    `${kMetadataPath}5.snapshot.json`,
  ]);
  assert.equal(kept('timestamp').version, 5);
  assert.equal(kept('snapshot').version, 5);
  assert.equal(kept('targets').version, 4);
});
