// Role and target names that are awkward as URLs or file names: the role is
// fetched under its quoted name, and nothing is written outside the metadata
// and target dirs (the sandbox check after every run catches relative
// escapes; absolute ones are looked for here).
import fs from 'node:fs';
import path from 'node:path';
import { ALL1, FRESH, M, initClient, quoteSegment, table } from './common.js';

const ABSOLUTE = `/tuf-conformance-escape-${process.pid}`;
const NAMES = [
  '../escape',
  '../../../escape',
  ABSOLUTE,
  'a/b',
  '..',
  '.',
  '%2F',
  '%',
  '?',
  '#',
  'back\\slash',
  'nul\u0000byte',
  'with space',
  'ünïcödé',
  'x'.repeat(200),
];

const label = (n) => JSON.stringify(n.length > 40 ? `${n.slice(0, 12)}…(${n.length} chars)` : n).slice(1, -1);

// Paths outside `dir` that a careless client could create for `name`.
function escapes(dir, name) {
  return [path.resolve(dir, name), path.resolve(dir, `${name}.json`), path.resolve(dir, `1.${name}.json`)].filter(
    (p) => !p.startsWith(dir + path.sep) && !p.includes('\u0000'),
  );
}

async function withEscapeCheck(t, dir, name, run) {
  const candidates = escapes(dir, name).filter((p) => !fs.existsSync(p));
  await run();
  const made = candidates.filter((p) => fs.existsSync(p));
  for (const p of made) fs.rmSync(p, { recursive: true, force: true });
  t.check(made.length === 0, `the client wrote outside its dir: ${made.join(', ')}`);
}

const roleNames = table(
  'test_path_traversal_role_name',
  NAMES.map((name) => ({ name: label(name), role: name })),
  async (t, c) => {
    await t.repository({}, (r) => {
      r.delegate('targets', c.role);
      r.addTarget('file.txt', 'in an oddly named role\n', { role: c.role });
    });
    await initClient(t);
    await withEscapeCheck(t, t.metadataDir, c.role, async () => {
      t.expect(await t.download(['file.txt']), {
        code: 0,
        requests: [...FRESH, M(`1.${quoteSegment(c.role)}.json`), t.T('file.txt', c.role)],
        local: { ...ALL1, delegated: { [c.role]: 1 } },
        targets: ['in an oddly named role\n'],
      });
    });
  },
);

// Target names have no single correct URL spelling here, so the server
// serves a target by the hash that starts its file name; the point is where
// the file lands.
const TARGET_NAMES = [
  '../escape.txt',
  '../../../escape.txt',
  `${ABSOLUTE}.txt`,
  'dir/../../escape.txt',
  '..',
  '%2F..%2Fescape.txt',
  'a?b.txt',
  'a#b.txt',
  'back\\..\\slash.txt',
];

const targetNames = table(
  'test_path_traversal_target_name',
  TARGET_NAMES.map((name) => ({ name: label(name), target: name })),
  async (t, c) => {
    let hash;
    await t.repository({}, (r) => {
      hash = Object.values(r.addTarget(c.target, 'oddly named target\n').hashes)[0];
    });
    t.server.lenientTargets = true;
    await initClient(t);
    await withEscapeCheck(t, t.targetDir, c.target, async () => {
      t.expect(await t.download([c.target]), {
        code: 0,
        requests: [...FRESH, t.hashedName(hash)],
        local: ALL1,
        targets: ['oddly named target\n'],
      });
    });
  },
);

export default [...roleNames, ...targetNames];
