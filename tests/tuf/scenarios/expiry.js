// Expiry: of new metadata (dates in the past) and of local metadata as the
// client's clock moves on (libfaketime). Expired local metadata still guards
// against rollback.
import { ALL1, DAY, FRESH, M, UNCHANGED, freshRefresh, initClient, optional, table } from './common.js';

const past = (repo) => repo.now - DAY;

// Dates in the past, clock not moved.
const EXPIRED = [
  {
    name: 'final_root',
    setup: (repo) => {
      repo.setExpires('root', past(repo));
      repo.bump('root');
    },
    // An expired final root is persisted, then the refresh stops.
    code: 1,
    requests: [M('2.root.json'), M('3.root.json'), optional(M('timestamp.json'))],
    local: { root: 2 },
  },
  {
    name: 'intermediate_root',
    setup: (repo) => {
      repo.setExpires('root', past(repo));
      repo.bump('root');
      repo.setExpires('root', repo.now + 100 * DAY);
      repo.bump('root');
    },
    code: 0,
    requests: [M('2.root.json'), M('3.root.json'), M('4.root.json'), ...FRESH.slice(1)],
    local: { ...ALL1, root: 3 },
  },
  {
    name: 'timestamp',
    setup: (repo) => {
      repo.setExpires('timestamp', past(repo));
      repo.publish('timestamp');
    },
    code: 1,
    requests: FRESH.slice(0, 2),
    local: { root: 1 },
  },
  {
    name: 'snapshot',
    setup: (repo) => {
      repo.setExpires('snapshot', past(repo));
      repo.publish('snapshot');
    },
    code: 1,
    requests: FRESH.slice(0, 3),
    local: { root: 1, timestamp: 1 },
  },
  {
    name: 'targets',
    setup: (repo) => {
      repo.setExpires('targets', past(repo));
      repo.publish('targets');
    },
    code: 1,
    requests: FRESH,
    local: { root: 1, timestamp: 1, snapshot: 1 },
  },
];

const expired = table('test_expired_metadata', EXPIRED, async (t, c) => {
  const repo = await t.repository();
  c.setup(repo);
  await initClient(t);
  t.expect(await t.refresh(), { code: c.code, requests: c.requests, local: c.local });
});

// The client refreshes once at the repository's "now" (everything valid),
// then `change` runs and it refreshes again `days` later.
const soon = (repo) => repo.now + DAY;
const LOCAL = [
  {
    name: 'local_root_expired_new_root_valid',
    setup: (r) => r.setExpires('root', r.now + 10 * DAY),
    change: (repo) => {
      repo.setExpires('root', repo.now + 365 * DAY);
      repo.bump('root');
    },
    days: 30,
    code: 0,
    requests: [M('2.root.json'), M('3.root.json'), M('timestamp.json')],
    local: { ...ALL1, root: 2 },
  },
  {
    name: 'root_expired_by_clock',
    setup: (r) => r.setExpires('root', r.now + 10 * DAY),
    days: 30,
    code: 1,
    requests: [M('2.root.json'), optional(M('timestamp.json'))],
    local: ALL1,
  },
  {
    name: 'local_timestamp_expired_new_one_valid',
    setup: (r) => r.setExpires('timestamp', soon(r)),
    change: (repo) => {
      repo.setExpires('timestamp', repo.now + 365 * DAY);
      repo.updateTimestamp();
    },
    days: 7,
    code: 0,
    requests: UNCHANGED,
    local: { ...ALL1, timestamp: 2 },
  },
  {
    name: 'timestamp_expired_server_stale',
    setup: (r) => r.setExpires('timestamp', soon(r)),
    days: 7,
    code: 1,
    // The kept (equal-version) timestamp is expired: stop, or fail at the
    // snapshot as the reference clients do.
    requests: [...UNCHANGED, optional(M('1.snapshot.json'))],
    local: ALL1,
  },
  {
    name: 'local_snapshot_expired_new_one_valid',
    setup: (r) => r.setExpires('snapshot', soon(r)),
    change: (repo) => {
      repo.setExpires('snapshot', repo.now + 365 * DAY);
      repo.updateSnapshot();
    },
    days: 7,
    code: 0,
    requests: [...UNCHANGED, M('2.snapshot.json')],
    local: { ...ALL1, timestamp: 2, snapshot: 2 },
  },
  {
    name: 'snapshot_expired_server_stale',
    setup: (r) => r.setExpires('snapshot', soon(r)),
    days: 7,
    code: 1,
    requests: [...UNCHANGED, M('1.snapshot.json')],
    local: ALL1,
  },
  {
    name: 'local_targets_expired_new_one_valid',
    setup: (r) => r.setExpires('targets', soon(r)),
    change: (repo) => {
      repo.setExpires('targets', repo.now + 365 * DAY);
      repo.commit();
    },
    days: 7,
    code: 0,
    requests: [...UNCHANGED, M('2.snapshot.json'), M('2.targets.json')],
    local: { root: 1, timestamp: 2, snapshot: 2, targets: 2 },
  },
  {
    name: 'targets_expired_server_stale',
    setup: (r) => r.setExpires('targets', soon(r)),
    days: 7,
    code: 1,
    requests: [...UNCHANGED, M('1.targets.json')],
    local: ALL1,
  },
];

const local = table('test_expired_local_metadata', LOCAL, async (t, c) => {
  const repo = await t.repository({}, c.setup);
  await freshRefresh(t);
  c.change?.(repo);
  t.expect(await t.refresh({ time: repo.now + c.days * DAY }), { code: c.code, requests: c.requests, local: c.local });
});

// An expired local timestamp or snapshot still holds back older versions.
const ROLLBACK = [
  {
    name: 'timestamp',
    run: async (t, repo) => {
      repo.setExpires('timestamp', repo.now + 30 * DAY);
      repo.updateTimestamp();
      const older = repo.bytes('timestamp', 2);
      repo.setExpires('timestamp', soon(repo));
      repo.updateTimestamp();
      await initClient(t);
      t.expect(await t.refresh(), { code: 0, requests: FRESH, local: { ...ALL1, timestamp: 3 } });
      repo.files.set(M('timestamp.json'), older);
      t.expect(await t.refresh({ time: repo.now + 7 * DAY }), {
        code: 1,
        requests: UNCHANGED,
        local: { ...ALL1, timestamp: 3 },
      });
    },
  },
  {
    name: 'snapshot',
    run: async (t, repo) => {
      repo.setExpires('snapshot', soon(repo));
      repo.commit();
      const v2 = { root: 1, timestamp: 2, snapshot: 2, targets: 2 };
      await initClient(t);
      t.expect(await t.refresh(), {
        code: 0,
        requests: [...UNCHANGED, M('2.snapshot.json'), M('2.targets.json')],
        local: v2,
      });
      repo.setExpires('snapshot', repo.now + 365 * DAY);
      repo.targets.version = 1;
      repo.updateSnapshot();
      t.expect(await t.refresh({ time: repo.now + 7 * DAY }), {
        code: 1,
        requests: [...UNCHANGED, M('3.snapshot.json')],
        local: { ...v2, timestamp: 3 },
      });
    },
  },
];

const rollback = table('test_rollback_with_expired_local_metadata', ROLLBACK, async (t, c) => {
  const repo = await t.repository();
  await c.run(t, repo);
});

export default [...expired, ...local, ...rollback];
