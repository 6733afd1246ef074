// scripts/pack-release: the archive's entries are relative, in byte order,
// owned by 0:0 without names, with normalised modes and the given time; the
// same tree packs to the same bytes; mistakes end with status 1.
//
//   node pack_release.mjs --pack-release SCRIPT

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { parseArgs } from 'node:util';
import zlib from 'node:zlib';

import { run, scratchDir } from './common.mjs';

const { values: options } = parseArgs({ options: { 'pack-release': { type: 'string' } } });
const packRelease = options['pack-release'];
assert.ok(packRelease, 'need --pack-release');

const work = scratchDir('morvane-pack-');
after(() => fs.rmSync(work, { recursive: true, force: true }));

// The entries of an uncompressed tar archive (ustar and GNU headers).
function tarEntries(tar) {
  const field = (header, start, length) => {
    const text = header.subarray(start, start + length).toString('latin1');
    return text.slice(0, (text.indexOf('\0') + 1 || length + 1) - 1);
  };
  const octal = (header, start, length) => parseInt(field(header, start, length).trim(), 8);
  const entries = [];
  for (let offset = 0; offset + 512 <= tar.length;) {
    const header = tar.subarray(offset, offset + 512);
    if (header.every((b) => b === 0)) break;
    const size = octal(header, 124, 12);
    entries.push({
      name: field(header, 0, 100),
      mode: octal(header, 100, 8) & 0o7777,
      uid: octal(header, 108, 8),
      gid: octal(header, 116, 8),
      mtime: octal(header, 136, 12),
      type: field(header, 156, 1),
      link: field(header, 157, 100),
      uname: field(header, 265, 32),
      gname: field(header, 297, 32),
    });
    offset += 512 + Math.ceil(size / 512) * 512;
  }
  return entries;
}

function makeTree(dir) {
  fs.mkdirSync(path.join(dir, 'app', 'lib'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'root.json'), '{}\n', { mode: 0o600 });
  fs.writeFileSync(path.join(dir, 'main'), 'program\n', { mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'B-upper'), 'sorts before lower case\n');
  fs.writeFileSync(path.join(dir, 'app', 'z'), 'z\n');
  fs.writeFileSync(path.join(dir, 'app', 'Y'), 'Y\n');
  fs.writeFileSync(path.join(dir, 'app', 'lib', 'x'), 'x\n');
  fs.symlinkSync('../root.json', path.join(dir, 'app', 'root-link'));
}

test('entries are relative, sorted, anonymous and dated as asked', () => {
  const tree = path.join(work, 'tree');
  makeTree(tree);
  const archive = path.join(work, 'Morvane-7.1.tar.gz');
  run(packRelease, [tree, archive, '--mtime', '1700000000']);

  const gz = fs.readFileSync(archive);
  assert.equal(gz[3] & 0x08, 0, 'no file name in the gzip header');
  assert.equal(gz.readUInt32LE(4), 0, 'no time in the gzip header');
  const entries = tarEntries(zlib.gunzipSync(gz));
  assert.deepEqual(entries.map((e) => [e.name, e.type, e.mode.toString(8), e.link]), [
    ['B-upper', '0', '644', ''],
    ['app/', '5', '755', ''],
    ['app/Y', '0', '644', ''],
    ['app/lib/', '5', '755', ''],
    ['app/lib/x', '0', '644', ''],
    ['app/root-link', '2', '755', '../root.json'],  // a link's own mode is never used
    ['app/z', '0', '644', ''],
    ['main', '0', '755', ''],
    ['root.json', '0', '644', ''],
  ]);
  for (const e of entries) {
    assert.deepEqual([e.uid, e.gid, e.uname, e.gname, e.mtime], [0, 0, '', '', 1700000000], e.name);
  }
});

test('the same tree packs to the same bytes', () => {
  const tree = path.join(work, 'again');
  makeTree(tree);
  const one = path.join(work, 'one.tar.gz');
  const two = path.join(work, 'two.tar.gz');
  run(packRelease, [tree, one, '--mtime', '0']);
  fs.utimesSync(path.join(tree, 'main'), new Date(), new Date(2001, 1, 1));
  fs.chmodSync(path.join(tree, 'root.json'), 0o664);
  run(packRelease, [tree, two, '--mtime', '0']);
  assert.deepEqual(fs.readFileSync(one), fs.readFileSync(two));
});

test('mistakes end with status 1 and a message', () => {
  const file = path.join(work, 'a-file');
  fs.writeFileSync(file, '');
  fs.mkdirSync(path.join(work, 'empty'));
  const cases = [
    [[file, path.join(work, 'x.tar.gz')], `pack-release: ${file} is not a directory\n`],
    [[path.join(work, 'empty'), path.join(work, 'x.tar.gz')],
     `pack-release: ${path.join(work, 'empty')} is empty\n`],
    [[work, path.join(work, 'x.zip')], `pack-release: ${path.join(work, 'x.zip')} must end in .tar.gz\n`],
    [[work, path.join(work, 'x.tar.gz'), '--mtime', 'yesterday'],
     'pack-release: --mtime needs whole seconds since 1970\n'],
    [[work], 'usage: pack-release TREE OUTPUT.tar.gz [--mtime SECONDS_SINCE_EPOCH]\n'],
  ];
  for (const [args, message] of cases) {
    let failure;
    try {
      execFileSync(packRelease, args, { stdio: 'pipe', timeout: 30_000 });
    } catch (error) {
      failure = error;
    }
    assert.ok(failure, `${args.join(' ')} fails`);
    assert.equal(failure.status, 1);
    assert.equal(failure.stderr.toString(), message);
  }
  assert.equal(fs.existsSync(path.join(work, 'x.tar.gz')), false);
});
