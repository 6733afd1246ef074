// Timestamp, snapshot and targets versions: equal versions, rollbacks,
// version/length/hash checks against the listing role, fast-forward recovery.
import { ALL1, M, UNCHANGED, freshRefresh, initClient, sameLengthOtherBytes, scenario, table } from './common.js';

// A new timestamp with the version of the trusted one is ignored: not
// persisted, and the snapshot it points at is not fetched.
const eqVersions = scenario('test_timestamp_eq_versions_check', async (t) => {
  const repo = await t.repository();
  await freshRefresh(t);
  const original = repo.bytes('timestamp', 1);
  repo.bump('targets');
  repo.updateSnapshot({ timestamp: false });
  repo.updateTimestamp({ bump: false });
  t.expect(await t.refresh(), { code: 0, requests: UNCHANGED, local: { ...ALL1, timestamp: original } });
});

const tsRollback = scenario('test_new_timestamp_version_rollback', async (t) => {
  const repo = await t.repository();
  await freshRefresh(t);
  const v1 = repo.bytes('timestamp', 1);
  repo.updateTimestamp();
  t.expect(await t.refresh(), { code: 0, requests: UNCHANGED, local: { ...ALL1, timestamp: 2 } });
  repo.files.set(M('timestamp.json'), v1);
  t.expect(await t.refresh(), { code: 1, requests: UNCHANGED, local: { ...ALL1, timestamp: 2 } });
});

// The new timestamp lists an older snapshot: refused, and not persisted.
const tsSnapshotRollback = scenario('test_new_timestamp_snapshot_rollback', async (t) => {
  const repo = await t.repository();
  await freshRefresh(t);
  repo.commit();
  const v2 = { root: 1, timestamp: 2, snapshot: 2, targets: 2 };
  t.expect(await t.refresh(), {
    code: 0,
    requests: [...UNCHANGED, M('2.snapshot.json'), M('2.targets.json')],
    local: v2,
  });
  repo.snapshot.version = 1;
  repo.updateTimestamp();
  t.expect(await t.refresh(), { code: 1, requests: UNCHANGED, local: v2 });
});

// The new snapshot lists targets at a lower version than the trusted one.
const snapshotRollback = scenario('test_snapshot_rollback_with_local_snapshot', async (t) => {
  const repo = await t.repository();
  await initClient(t);
  repo.commit();
  const v2 = { root: 1, timestamp: 2, snapshot: 2, targets: 2 };
  t.expect(await t.refresh(), {
    code: 0,
    requests: [...UNCHANGED, M('2.snapshot.json'), M('2.targets.json')],
    local: v2,
  });
  repo.targets.version = 1;
  repo.updateSnapshot();
  t.expect(await t.refresh(), {
    code: 1,
    requests: [...UNCHANGED, M('3.snapshot.json')],
    local: { ...v2, timestamp: 3 },
  });
});

// A role listed in the trusted snapshot disappears from the new one.
const roleRemoved = scenario('test_new_snapshot_role_removed', async (t) => {
  const repo = await t.repository({}, (r) => r.delegate('targets', 'role1'));
  await freshRefresh(t);
  repo.updateSnapshot({
    tweak: (meta) => {
      delete meta['role1.json'];
    },
  });
  t.expect(await t.refresh(), {
    code: 1,
    requests: [...UNCHANGED, M('2.snapshot.json')],
    local: { ...ALL1, timestamp: 2 },
  });
});

// A snapshot that does not list targets.json: targets cannot be fetched.
// Such a snapshot may be refused itself or kept.
const targetsUnlisted = scenario('test_targets_not_in_snapshot', async (t) => {
  const repo = await t.repository();
  repo.updateSnapshot({
    bump: false,
    tweak: (meta) => {
      delete meta['targets.json'];
    },
  });
  await initClient(t);
  t.expect(await t.refresh(), {
    code: 1,
    requests: [M('2.root.json'), M('timestamp.json'), M('1.snapshot.json')],
    local: { root: 1, timestamp: 1, snapshot: [1, null] },
  });
});

// Version, length and hashes of a new snapshot, targets or delegated role
// against the entry of the role that lists it.
const TAMPER = {
  // served bytes differ, same length
  hash_mismatch: { served: sameLengthOtherBytes },
  // listed with a length only; served with one byte more
  length_mismatch: {
    tweak: (mf) => {
      mf.hashes = undefined;
    },
    served: (b) => Buffer.concat([b, Buffer.from(' ')]),
  },
  // a second, unknown hash algorithm beside a correct sha256
  unknown_hash_algorithm: {
    tweak: (mf) => {
      mf.hashes = { ...mf.hashes, 'sha3-1024x': '00' };
    },
  },
  // the file at V.<role>.json says version V+1
  version_mismatch: {
    edit: (s) => {
      s.version += 1;
    },
  },
};

const META_CASES = ['snapshot', 'targets', 'delegated'].flatMap((role) =>
  Object.entries(TAMPER).map(([kind, tamper]) => ({ name: `${role}_${kind}`, role, tamper })),
);

const metaChecks = META_CASES.map((c) => ({
  name: `test_new_${c.role}_${c.name.slice(c.role.length + 1)}`,
  run: async (t) => {
    const repo = await t.repository({ hashes: true }, (r) => {
      r.delegate('targets', 'role1');
      r.addTarget('file.txt', 'delegated\n', { role: 'role1' });
    });
    await freshRefresh(t);
    const role = c.role === 'delegated' ? 'role1' : c.role;
    const { edit, tweak, served } = c.tamper;
    repo.bump(role, { editSigned: edit });
    const file = M(`2.${role}.json`);
    if (served) repo.files.set(file, served(repo.bytes(role, 2)));
    if (role === 'snapshot') {
      repo.updateTimestamp({ tweak });
    } else {
      repo.updateSnapshot({
        tweak: tweak
          ? (meta) => {
              tweak(meta[`${role}.json`]);
            }
          : undefined,
      });
    }
    if (role === 'snapshot') {
      t.expect(await t.refresh(), { code: 1, requests: [...UNCHANGED, file], local: { ...ALL1, timestamp: 2 } });
    } else if (role === 'targets') {
      t.expect(await t.refresh(), {
        code: 1,
        requests: [...UNCHANGED, M('2.snapshot.json'), file],
        local: { ...ALL1, timestamp: 2, snapshot: 2 },
      });
    } else {
      t.expect(await t.download(['file.txt']), {
        code: 1,
        requests: [...UNCHANGED, M('2.snapshot.json'), file],
        local: { ...ALL1, timestamp: 2, snapshot: 2 },
        targets: [],
      });
    }
  },
}));

// After a key rotation, a role whose version went from 100 down to 1 is
// accepted: the local copy no longer verifies, so it cannot hold it back.
const FAST_FORWARD = [
  {
    name: 'timestamp',
    forward: (repo) => {
      repo.timestamp.version = 99;
      repo.updateTimestamp();
    },
    first: UNCHANGED,
    recover: (repo) => {
      repo.rotateKeys('timestamp');
      repo.bump('root');
      repo.timestamp.version = 0;
      repo.updateTimestamp();
    },
    requests: [M('2.root.json'), M('3.root.json'), M('timestamp.json')],
    local: { ...ALL1, root: 2 },
  },
  {
    name: 'snapshot',
    forward: (repo) => {
      repo.snapshot.version = 99;
      repo.updateSnapshot();
    },
    first: [...UNCHANGED, M('100.snapshot.json')],
    recover: (repo) => {
      repo.rotateKeys('snapshot');
      repo.rotateKeys('timestamp');
      repo.bump('root');
      repo.snapshot.version = 0;
      repo.updateSnapshot();
    },
    requests: [M('2.root.json'), M('3.root.json'), M('timestamp.json'), M('1.snapshot.json')],
    local: { ...ALL1, root: 2, timestamp: 3 },
  },
  {
    name: 'targets',
    forward: (repo) => {
      repo.targets.version = 99;
      repo.commit();
    },
    first: [...UNCHANGED, M('2.snapshot.json'), M('100.targets.json')],
    recover: (repo) => {
      repo.rotateKeys('snapshot');
      repo.bump('root');
      repo.targets.version = 0;
      repo.commit();
    },
    requests: [M('2.root.json'), M('3.root.json'), M('timestamp.json'), M('3.snapshot.json'), M('1.targets.json')],
    local: { root: 2, timestamp: 3, snapshot: 3, targets: 1 },
  },
];

const fastForward = table('test_fast_forward_recovery', FAST_FORWARD, async (t, c) => {
  const repo = await t.repository();
  await freshRefresh(t);
  c.forward(repo);
  const r = await t.refresh();
  t.expectCode(r, 0);
  t.expectRequests(r, c.first);
  c.recover(repo);
  t.expect(await t.refresh(), { code: 0, requests: c.requests, local: c.local });
});

export default [
  eqVersions,
  tsRollback,
  tsSnapshotRollback,
  snapshotRollback,
  roleRemoved,
  targetsUnlisted,
  ...metaChecks,
  ...fastForward,
];
