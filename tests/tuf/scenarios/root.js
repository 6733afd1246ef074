// Root rotation: each new root is signed by a threshold of the previous
// root's keys and of its own, has version N+1; at most 256 new roots per refresh.
import { ALL1, M, UNCHANGED, freshRefresh, initClient, scenario, table } from './common.js';

// Root v1 has root key A, threshold 1. Each step publishes the next root
// version with root keys `keys`, `threshold`, signed by `sigs`; `final` is
// the root version the client must end with (all steps valid: the last one).
const ROTATIONS = [
  { name: 'rotated_key', steps: [{ keys: 'B', sigs: 'AB' }], final: 2 },
  {
    name: 'several_rotations',
    steps: [
      { keys: 'B', sigs: 'AB' },
      { keys: 'C', sigs: 'BC' },
      { keys: 'C', sigs: 'C' },
    ],
    final: 4,
  },
  { name: 'not_signed_by_previous_root', steps: [{ keys: 'B', sigs: 'B' }], final: 1 },
  { name: 'not_signed_by_own_keys', steps: [{ keys: 'B', sigs: 'A' }], final: 1 },
  { name: 'threshold_raised_met', steps: [{ keys: 'ABC', threshold: 2, sigs: 'AC' }], final: 2 },
  { name: 'threshold_raised_unmet', steps: [{ keys: 'ABC', threshold: 2, sigs: 'A' }], final: 1 },
  {
    name: 'previous_threshold_unmet',
    steps: [
      { keys: 'AB', threshold: 2, sigs: 'AB' },
      { keys: 'AC', threshold: 2, sigs: 'AC' },
    ],
    final: 2,
  },
  {
    name: 'threshold_lowered_needs_previous_threshold',
    steps: [
      { keys: 'AB', threshold: 2, sigs: 'AB' },
      { keys: 'AB', threshold: 1, sigs: 'B' },
    ],
    final: 2,
  },
  {
    name: 'stops_at_first_invalid_version',
    steps: [
      { keys: 'B', sigs: 'AB' },
      { keys: 'C', sigs: 'C' },
      { keys: 'C', sigs: 'C' },
    ],
    final: 2,
  },
  { name: 'version_skipped', steps: [{ keys: 'A', sigs: 'A', version: 3 }], final: 1 },
  { name: 'version_repeated', steps: [{ keys: 'A', sigs: 'A', version: 1 }], final: 1 },
  { name: 'root_threshold_zero', steps: [{ keys: 'B', threshold: 0, sigs: 'A' }], final: 1 },
  {
    name: 'timestamp_threshold_zero',
    steps: [
      {
        keys: 'A',
        sigs: 'A',
        edit: (s) => {
          s.roles.timestamp.threshold = 0;
        },
      },
    ],
    final: 1,
  },
  {
    name: 'role_without_keys_listed',
    steps: [
      {
        keys: 'A',
        sigs: 'A',
        edit: (s) => {
          delete s.roles.snapshot;
        },
      },
    ],
    final: 1,
  },
];

const rotations = table('test_root_rotation', ROTATIONS, async (t, c) => {
  const repo = await t.repository();
  const keys = { A: repo.signers.get('root')[0] };
  for (const step of c.steps) {
    for (const letter of step.keys + step.sigs) keys[letter] ??= repo.newSigner();
    repo.removeKeys('root');
    for (const letter of step.keys) repo.addKey('root', keys[letter]);
    repo.setThreshold('root', step.threshold ?? 1);
    repo.root.version += 1;
    const version = step.version;
    repo.publish('root', {
      signers: [...step.sigs].map((l) => keys[l]),
      editSigned:
        version !== undefined || step.edit
          ? (s) => {
              if (version !== undefined) s.version = version;
              step.edit?.(s);
            }
          : undefined,
    });
  }
  const last = c.steps.length + 1;
  const ok = c.final === last;
  const roots = [];
  for (let v = 2; v <= Math.min(c.final + 1, last + 1); v++) roots.push(M(`${v}.root.json`));
  await initClient(t);
  t.expect(await t.refresh(), {
    code: ok ? 0 : 1,
    requests: ok ? [...roots, M('timestamp.json'), M('1.snapshot.json'), M('1.targets.json')] : roots,
    local: ok ? { ...ALL1, root: c.final } : { root: c.final },
  });
});

// New keys for a top-level role in root v2: the role's metadata must be
// signed by the new keys; a copy signed by the old ones is refused.
const NON_ROOT = ['timestamp', 'snapshot', 'targets'].flatMap((role) => [
  { name: `${role}_resigned`, role, resign: true },
  { name: `${role}_stale`, role, resign: false },
]);

const nonRoot = table('test_non_root_rotations', NON_ROOT, async (t, c) => {
  const repo = await t.repository();
  await freshRefresh(t);
  repo.rotateKeys(c.role);
  repo.bump('root');
  const roots = [M('2.root.json'), M('3.root.json'), M('timestamp.json')];
  if (c.resign) {
    if (c.role === 'timestamp') repo.updateTimestamp();
    if (c.role === 'snapshot') repo.updateSnapshot();
    if (c.role === 'targets') repo.commit();
    const requests = {
      timestamp: roots,
      snapshot: [...roots, M('2.snapshot.json')],
      targets: [...roots, M('2.snapshot.json'), M('2.targets.json')],
    }[c.role];
    const local = {
      timestamp: { ...ALL1, root: 2, timestamp: 2 },
      snapshot: { ...ALL1, root: 2, timestamp: 2, snapshot: 2 },
      targets: { root: 2, timestamp: 2, snapshot: 2, targets: 2 },
    }[c.role];
    t.expect(await t.refresh(), { code: 0, requests, local });
  } else {
    // The local copy no longer verifies: it may be kept or deleted.
    const requests = {
      timestamp: roots,
      snapshot: [...roots, M('1.snapshot.json')],
      targets: [...roots, M('1.targets.json')],
    }[c.role];
    t.expect(await t.refresh(), { code: 1, requests, local: { ...ALL1, root: 2, [c.role]: [1, null] } });
  }
});

// 300 root versions are available; the client takes at most 256 new ones
// (2 .. 257) and goes on with version 257.
const maxRotations = scenario('test_max_root_rotations', async (t) => {
  const repo = await t.repository({}, (r) => r.addTarget('file.txt', 'x'));
  await freshRefresh(t);
  for (let v = 2; v <= 300; v++) repo.bump('root');
  const roots = [];
  for (let v = 2; v <= 257; v++) roots.push(M(`${v}.root.json`));
  t.expect(await t.refresh(), {
    code: 0,
    requests: [...roots, M('timestamp.json')],
    local: { ...ALL1, root: 257 },
  });
  // The next refresh goes on from 257.
  const more = [];
  for (let v = 258; v <= 301; v++) more.push(M(`${v}.root.json`));
  t.expect(await t.refresh(), { code: 0, requests: [...more, M('timestamp.json')], local: { ...ALL1, root: 300 } });
});

// 403 ends the root loop like 404; any other error status fails the refresh
// at once, without a retry.
const ROOT_STATUS = [
  { name: '403', status: 403, ok: true },
  { name: '500', status: 500, ok: false },
  { name: '503', status: 503, ok: false },
];

const rootStatus = table('test_root_fetch_status', ROOT_STATUS, async (t, c) => {
  const repo = await t.repository();
  await freshRefresh(t);
  const { status } = await import('../lib/server.js');
  t.server.hook(M('2.root.json'), status(c.status));
  repo.updateTimestamp();
  t.expect(await t.refresh(), {
    code: c.ok ? 0 : 1,
    requests: c.ok ? UNCHANGED : [M('2.root.json')],
    local: { ...ALL1, timestamp: c.ok ? 2 : 1 },
  });
});

export default [...rotations, ...nonRoot, maxRotations, ...rootStatus];
