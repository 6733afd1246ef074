// Target downloads: URLs with hash prefixes, verification of length and
// every listed hash, only verified files in the target dir, the cache.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { endless, status } from '../lib/server.js';
import { ALL1, FRESH, M, UNCHANGED, freshRefresh, initClient, optional, scenario, table } from './common.js';

const LAYOUTS = [
  { name: 'plain', path: 'file.txt', content: 'plain file\n' },
  { name: 'in_directory', path: 'dir/sub/file.txt', content: 'nested file\n' },
  { name: 'empty_file', path: 'empty.txt', content: '' },
  { name: 'sha512_only', path: 'file.txt', content: 'sha512\n', hashAlgs: ['sha512'] },
  { name: 'sha256_and_sha512', path: 'file.txt', content: 'both\n', hashAlgs: ['sha256', 'sha512'] },
  { name: 'binary_content', path: 'blob.bin', content: crypto.randomBytes(300000) },
];

const layouts = table('test_targets_download', LAYOUTS, async (t, c) => {
  await t.repository({}, (r) => r.addTarget(c.path, c.content, { hashAlgs: c.hashAlgs }));
  await initClient(t);
  t.expect(await t.download([c.path]), {
    code: 0,
    requests: [...FRESH, t.T(c.path)],
    local: ALL1,
    targets: [c.content],
  });
});

const abc = (r) => {
  for (const n of ['a', 'b', 'c']) r.addTarget(`${n}.txt`, `content ${n}\n`);
};

const multiple = scenario('test_targets_download_multiple', async (t) => {
  await t.repository({}, abc);
  await initClient(t);
  t.expect(await t.download(['a.txt', 'b.txt', 'c.txt']), {
    code: 0,
    requests: [...FRESH, t.T('a.txt'), t.T('b.txt'), t.T('c.txt')],
    targets: ['content a\n', 'content b\n', 'content c\n'],
  });
});

const stops = scenario('test_targets_download_stops_at_first_failure', async (t) => {
  await t.repository({}, abc);
  await initClient(t);
  t.expect(await t.download(['a.txt', 'missing.txt', 'c.txt']), {
    code: 1,
    requests: [...FRESH, t.T('a.txt')],
    targets: ['content a\n'],
  });
});

const cached = scenario('test_cached_target_not_downloaded_again', async (t) => {
  await t.repository({}, abc);
  await freshRefresh(t);
  t.expect(await t.download(['a.txt']), { code: 0, requests: [...UNCHANGED, t.T('a.txt')], targets: ['content a\n'] });
  t.expect(await t.download(['a.txt']), { code: 0, requests: UNCHANGED, targets: ['content a\n'] });
});

const corrupted = scenario('test_cached_target_corrupted', async (t) => {
  await t.repository({}, abc);
  await freshRefresh(t);
  t.expect(await t.download(['a.txt']), { code: 0, requests: [...UNCHANGED, t.T('a.txt')] });
  const [name] = t.expectTargets(['content a\n']);
  fs.writeFileSync(path.join(t.targetDir, name), 'content X\n');
  t.expect(await t.download(['a.txt']), { code: 0, requests: [...UNCHANGED, t.T('a.txt')] });
  const [again] = t.expectTargets(['content a\n']);
  t.check(again === name, `the target moved from ${name} to ${again}`);
});

const updated = scenario('test_target_updated_keeps_file_name', async (t) => {
  const repo = await t.repository({}, abc);
  await freshRefresh(t);
  t.expect(await t.download(['a.txt']), { code: 0, requests: [...UNCHANGED, t.T('a.txt')] });
  const [name] = t.expectTargets(['content a\n']);
  repo.addTarget('a.txt', 'content a, version 2\n');
  repo.commit();
  t.expect(await t.download(['a.txt']), {
    code: 0,
    requests: [...UNCHANGED, M('2.snapshot.json'), M('2.targets.json'), t.T('a.txt')],
  });
  const [again] = t.expectTargets(['content a, version 2\n']);
  t.check(again === name, `the new version is at ${again}, the old one was at ${name}`);
});

// No file may appear in the target dir when the download fails.
const CONTENT = 'the real content\n';
const FAILURES = [
  {
    name: 'hash_mismatch',
    serve: (t) => {
      for (const u of t.repo.targetUrls('file.txt')) t.repo.files.set(u, Buffer.from('the fake content\n'));
    },
  },
  {
    name: 'one_hash_of_two_wrong',
    add: { hashAlgs: ['sha256'], extraHashes: { sha512: 'ab'.repeat(64) } },
  },
  { name: 'unknown_hash_algorithm', add: { extraHashes: { 'sha3-1024x': 'abcd' } }, requestOptional: true },
  { name: 'shorter_than_declared', add: { length: CONTENT.length + 10 } },
  { name: 'longer_than_declared', add: { length: CONTENT.length - 1 } },
  {
    name: 'not_on_server',
    serve: (t) => {
      for (const u of t.repo.targetUrls('file.txt')) t.repo.files.delete(u);
    },
  },
  {
    name: 'server_error',
    serve: (t) => {
      for (const u of t.repo.targetUrls('file.txt')) t.server.hook(u, status(500));
    },
  },
  { name: 'not_in_metadata', target: 'other.txt', noRequest: true },
];

const failures = table('test_target_download_failures', FAILURES, async (t, c) => {
  await t.repository({}, (r) => r.addTarget('file.txt', CONTENT, c.add ?? {}));
  c.serve?.(t);
  await initClient(t);
  const target = c.noRequest ? [] : c.requestOptional ? [optional(t.T('file.txt'))] : [t.T('file.txt')];
  t.expect(await t.download([c.target ?? 'file.txt']), {
    code: 1,
    requests: [...FRESH, ...target],
    local: ALL1,
    targets: [],
  });
});

// The body goes on past the declared length: the client stops reading.
const tooLong = scenario('test_artifact_length_exceeds_declared', async (t) => {
  await t.repository({}, (r) => r.addTarget('file.txt', CONTENT));
  const [url] = t.repo.targetUrls('file.txt');
  const h = t.server.hook(url, endless({ prefix: Buffer.from(CONTENT) }));
  await initClient(t);
  t.expect(await t.download(['file.txt']), { code: 1, requests: [...FRESH, url], targets: [] });
  t.check(!h.state.completed, 'the client read the endless body to its end instead of aborting it');
});

export default [...layouts, multiple, stops, cached, corrupted, updated, ...failures, tooLong];
