// Delegated targets: path patterns, hash prefixes, terminating delegations,
// the pre-order search with its visited set and limit of 32 delegated roles,
// succinct hash bins, checks on delegated metadata, re-verification of a
// cached role against the delegator on the current path.
import crypto from 'node:crypto';
import {
  ALL1,
  FRESH,
  M,
  UNCHANGED,
  corrupt,
  freshRefresh,
  initClient,
  optional,
  scenario,
  table,
  withRole1,
} from './common.js';

const sha256 = (s) => crypto.createHash('sha256').update(s).digest('hex');

// targets delegates "role1" for [pattern]; role1 lists `target`.
const PATTERNS = [
  ['*', 'file.txt', true],
  ['*', 'dir/file.txt', false],
  ['dir/*', 'dir/file.txt', true],
  ['dir/*', 'dir/sub/file.txt', false],
  ['*/*', 'dir/file.txt', true],
  ['dir/*/*.txt', 'dir/sub/file.txt', true],
  ['*.txt', 'file.txt', true],
  ['*.txt', 'file.bin', false],
  ['file?.txt', 'file1.txt', true],
  ['file?.txt', 'file12.txt', false],
  ['file[0-9].txt', 'file5.txt', true],
  ['file[0-9].txt', 'filea.txt', false],
  ['file[!0-9].txt', 'filea.txt', true],
  ['*.TXT', 'file.txt', false],
  ['file.txt', 'file.txt', true],
  ['dir/', 'dir/file.txt', false],
  ['*', '.hidden', true],
  ['{a,b}.txt', 'a.txt', false],
];

const pathMatching = table(
  'test_delegation_path_matching',
  PATTERNS.map(([pattern, target, match]) => ({ name: `${pattern} vs ${target}`, pattern, target, match })),
  async (t, c) => {
    await t.repository({}, (r) => {
      r.delegate('targets', 'role1', { paths: [c.pattern] });
      r.addTarget(c.target, 'delegated\n', { role: 'role1' });
    });
    await initClient(t);
    t.expect(await t.download([c.target]), {
      code: c.match ? 0 : 1,
      requests: c.match ? [...FRESH, M('1.role1.json'), t.T(c.target, 'role1')] : FRESH,
      local: c.match ? { ...ALL1, delegated: { role1: 1 } } : ALL1,
      targets: c.match ? ['delegated\n'] : [],
    });
  },
);

const H = sha256('file.txt');
const flip = (hex) => (hex[0] === '0' ? '1' : '0') + hex.slice(1);
const PREFIXES = [
  { name: 'one_digit', prefixes: [H.slice(0, 1)], match: true },
  { name: 'two_digits', prefixes: [H.slice(0, 2)], match: true },
  { name: 'eight_digits', prefixes: [H.slice(0, 8)], match: true },
  { name: 'whole_hash', prefixes: [H], match: true },
  { name: 'other_prefix', prefixes: [flip(H.slice(0, 2))], match: false },
  { name: 'second_of_two', prefixes: [flip(H.slice(0, 3)), H.slice(0, 3)], match: true },
  { name: 'none', prefixes: [], match: false },
];

const hashPrefixes = table('test_path_hash_prefixes', PREFIXES, async (t, c) => {
  await t.repository({}, (r) => {
    r.delegate('targets', 'role1', { pathHashPrefixes: c.prefixes });
    r.addTarget('file.txt', 'delegated\n', { role: 'role1' });
  });
  await initClient(t);
  t.expect(await t.download(['file.txt']), {
    code: c.match ? 0 : 1,
    requests: c.match ? [...FRESH, M('1.role1.json'), t.T('file.txt', 'role1')] : FRESH,
    targets: c.match ? ['delegated\n'] : [],
  });
});

// Delegation graphs. `edges` in creation order: every child has paths ["*"]
// unless `paths` says otherwise; `terminating` lists terminating delegations
// (by child name); `holders` maps a role to the content of file.txt in it.
// `visits` is the exact order in which the client must fetch roles;
// `found` names the role whose file.txt is downloaded (none: exit 1).
const chain = (n) => Array.from({ length: n }, (_, i) => `d${String(i + 1).padStart(2, '0')}`);
const D = chain(40);
const GRAPHS = [
  {
    name: 'preorder',
    edges: [
      ['targets', ['A', 'B']],
      ['A', ['C', 'D']],
    ],
    holders: { B: 'in B' },
    visits: ['A', 'C', 'D', 'B'],
    found: 'B',
  },
  {
    name: 'first_match_wins',
    edges: [
      ['targets', ['A', 'B']],
      ['A', ['C', 'D']],
    ],
    holders: { C: 'in C', B: 'in B' },
    visits: ['A', 'C'],
    found: 'C',
  },
  {
    name: 'listed_order_not_sorted',
    edges: [['targets', ['zeta', 'alpha', 'mu']]],
    holders: { alpha: 'in alpha', mu: 'in mu' },
    visits: ['zeta', 'alpha'],
    found: 'alpha',
  },
  {
    name: 'unmatched_paths_skipped',
    edges: [['targets', ['A', 'B']]],
    paths: { A: ['other/*'] },
    holders: { B: 'in B' },
    visits: ['B'],
    found: 'B',
  },
  {
    name: 'terminating_stops_search',
    edges: [['targets', ['A', 'B']]],
    terminating: ['A'],
    holders: { B: 'in B' },
    visits: ['A'],
  },
  {
    name: 'non_matching_terminating_ignored',
    edges: [['targets', ['A', 'B']]],
    terminating: ['A'],
    paths: { A: ['other/*'] },
    holders: { B: 'in B' },
    visits: ['B'],
    found: 'B',
  },
  {
    name: 'nested_terminating_stops_everything',
    edges: [
      ['targets', ['A', 'B']],
      ['A', ['C', 'D']],
    ],
    terminating: ['C'],
    holders: { B: 'in B', D: 'in D' },
    visits: ['A', 'C'],
  },
  {
    name: 'terminating_role_holds_target',
    edges: [['targets', ['A', 'B']]],
    terminating: ['A'],
    holders: { A: 'in A', B: 'in B' },
    visits: ['A'],
    found: 'A',
  },
  {
    name: 'cycle',
    edges: [
      ['targets', ['A']],
      ['A', ['B']],
      ['B', ['A']],
    ],
    holders: {},
    visits: ['A', 'B'],
  },
  {
    name: 'self_delegation',
    edges: [
      ['targets', ['A']],
      ['A', ['A', 'B']],
    ],
    holders: { B: 'in B' },
    visits: ['A', 'B'],
    found: 'B',
  },
  {
    name: 'diamond_visited_once',
    edges: [
      ['targets', ['A', 'B']],
      ['A', ['C']],
      ['B', ['C']],
    ],
    holders: {},
    visits: ['A', 'C', 'B'],
  },
  {
    name: 'max_delegations_chain_found',
    edges: [['targets', [D[0]]], ...D.slice(0, -1).map((d, i) => [d, [D[i + 1]]])],
    holders: { [D[31]]: 'in d32' },
    visits: D.slice(0, 32),
    found: D[31],
  },
  {
    name: 'max_delegations_chain_exceeded',
    edges: [['targets', [D[0]]], ...D.slice(0, -1).map((d, i) => [d, [D[i + 1]]])],
    holders: { [D[32]]: 'in d33' },
    visits: D.slice(0, 32),
  },
  {
    name: 'max_delegations_wide_exceeded',
    edges: [['targets', D]],
    holders: { [D[32]]: 'in d33' },
    visits: D.slice(0, 32),
  },
];

const graphs = table('test_graph_traversal', GRAPHS, async (t, c) => {
  await t.repository({}, (r) => {
    for (const [parent, children] of c.edges) {
      for (const child of children) {
        r.delegate(parent, child, {
          paths: c.paths?.[child] ?? ['*'],
          terminating: (c.terminating ?? []).includes(child),
        });
      }
    }
    for (const [role, content] of Object.entries(c.holders)) r.addTarget('file.txt', content, { role });
  });
  await initClient(t);
  const delegated = Object.fromEntries(c.visits.map((v) => [v, 1]));
  t.expect(await t.download(['file.txt']), {
    code: c.found ? 0 : 1,
    requests: [...FRESH, ...c.visits.map((v) => M(`1.${v}.json`)), ...(c.found ? [t.T('file.txt', c.found)] : [])],
    local: { ...ALL1, delegated },
    targets: c.found ? [c.holders[c.found]] : [],
  });
});

// Hash-bin delegation: the client computes the bin of the target path and
// fetches that bin only.
const SUCCINCT = [
  { name: 'bit_length_1', bitLength: 1 },
  { name: 'bit_length_3', bitLength: 3 },
  { name: 'bit_length_8', bitLength: 8 },
  { name: 'target_in_wrong_bin', bitLength: 3, wrongBin: true },
];

const succinct = table('test_succinct_roles', SUCCINCT, async (t, c) => {
  let bin;
  await t.repository({}, (r) => {
    const roles = r.delegateSuccinct('targets', { bitLength: c.bitLength, namePrefix: 'bin' });
    bin = roles.getRoleForTarget('file.txt');
    const all = [...roles.getRoles()];
    const holder = c.wrongBin ? all[(all.indexOf(bin) + 1) % all.length] : bin;
    r.addTarget('file.txt', 'in a bin\n', { role: holder });
  });
  await initClient(t);
  t.expect(await t.download(['file.txt']), {
    code: c.wrongBin ? 1 : 0,
    requests: [...FRESH, M(`1.${bin}.json`), ...(c.wrongBin ? [] : [t.T('file.txt', bin)])],
    local: { ...ALL1, delegated: { [bin]: 1 } },
    targets: c.wrongBin ? [] : ['in a bin\n'],
  });
});

// Delegated metadata gets every check top-level targets gets.
const DELEGATED_CHECKS = [
  { name: 'unsigned', publish: { signers: [] } },
  { name: 'signed_by_delegator_key', publish: (r) => ({ signers: r.signers.get('targets') }) },
  {
    name: 'signature_invalid',
    publish: {
      editEnvelope: (env) => {
        env.signatures[0].sig = corrupt(env.signatures[0].sig);
      },
    },
  },
  { name: 'threshold_unmet', threshold: 2 },
  { name: 'expired', expired: true },
  {
    name: 'version_mismatch',
    publish: {
      editSigned: (s) => {
        s.version = 2;
      },
    },
  },
  { name: 'not_in_snapshot', unlisted: true },
];

const delegatedChecks = table('test_delegated_metadata_checks', DELEGATED_CHECKS, async (t, c) => {
  const repo = await t.repository({ hashes: true }, (r) => {
    const signers = c.threshold ? [r.newSigner(), r.newSigner()] : undefined;
    r.delegate('targets', 'role1', { threshold: c.threshold ?? 1, signers });
    r.addTarget('file.txt', 'delegated\n', { role: 'role1' });
    if (c.expired) r.setExpires('role1', r.now - 86400000);
  });
  if (c.threshold) repo.publish('role1', { signers: [repo.signers.get('role1')[0]] });
  if (c.publish) repo.publish('role1', typeof c.publish === 'function' ? c.publish(repo) : c.publish);
  repo.updateSnapshot({
    bump: false,
    tweak: c.unlisted
      ? (meta) => {
          delete meta['role1.json'];
        }
      : undefined,
  });
  await initClient(t);
  t.expect(await t.download(['file.txt']), {
    code: 1,
    requests: c.unlisted ? FRESH : [...FRESH, M('1.role1.json')],
    local: ALL1,
    targets: [],
  });
});

// A delegation with threshold 0 and an unsigned role: either the targets
// metadata holding it is refused, or the role is.
const thresholdZero = scenario('test_delegation_threshold_zero', async (t) => {
  const repo = await t.repository({}, (r) => {
    withRole1(r);
    r.targets.delegations.roles.role1.threshold = 0;
  });
  repo.publish('role1', { signers: [] });
  await initClient(t);
  const r = await t.download(['file.txt']);
  if (r.requests.length === FRESH.length) {
    t.expect(r, { code: 1, requests: FRESH, local: { root: 1, timestamp: 1, snapshot: 1 }, targets: [] });
  } else {
    t.expect(r, { code: 1, requests: [...FRESH, M('1.role1.json')], local: ALL1, targets: [] });
  }
});

// Role C is delegated by A (key k1) and by B (key k2) but signed with k1
// only. Reached through B, C must be verified against k2 and refused, also
// when it is already cached from the path through A.
function cacheRepo(r) {
  r.delegate('targets', 'A', { paths: ['a/*'] });
  r.delegate('targets', 'B', { paths: ['b/*'] });
  r.delegate('A', 'C', { paths: ['*/*'] });
  r.delegate('B', 'C', { paths: ['*/*'], signers: [r.newSigner()] });
  r.addTarget('a/x.txt', 'x\n', { role: 'C' });
  r.addTarget('b/y.txt', 'y\n', { role: 'C' });
}

const CACHE_CASES = [
  {
    name: 'same_run',
    run: async (t) => {
      t.expect(await t.download(['a/x.txt', 'b/y.txt']), {
        code: 1,
        requests: [...FRESH, M('1.A.json'), M('1.C.json'), t.T('a/x.txt', 'C'), M('1.B.json'), optional(M('1.C.json'))],
        targets: ['x\n'],
      });
    },
  },
  {
    name: 'next_run',
    run: async (t) => {
      t.expect(await t.download(['a/x.txt']), {
        code: 0,
        requests: [...FRESH, M('1.A.json'), M('1.C.json'), t.T('a/x.txt', 'C')],
        local: { ...ALL1, delegated: { A: 1, C: 1 } },
        targets: ['x\n'],
      });
      t.expect(await t.download(['b/y.txt']), {
        code: 1,
        requests: [...UNCHANGED, M('1.B.json'), M('1.C.json')],
        local: { ...ALL1, delegated: { A: 1, B: 1, C: 1 } },
        targets: ['x\n'],
      });
    },
  },
];

const cache = table('test_delegated_role_cache_reverified', CACHE_CASES, async (t, c) => {
  await t.repository({}, cacheRepo);
  await initClient(t);
  await c.run(t);
});

// A delegated role changes between runs: the new version is fetched, the
// local one is reused while it is current.
const update = scenario('test_delegated_role_update', async (t) => {
  const repo = await t.repository({}, (r) => {
    r.delegate('targets', 'role1');
    r.addTarget('file.txt', 'v1\n', { role: 'role1' });
  });
  await freshRefresh(t);
  t.expect(await t.download(['file.txt']), {
    code: 0,
    requests: [...UNCHANGED, M('1.role1.json'), t.T('file.txt', 'role1')],
    targets: ['v1\n'],
  });
  repo.addTarget('file.txt', 'v2\n', { role: 'role1' });
  repo.commit('role1');
  t.expect(await t.download(['file.txt']), {
    code: 0,
    requests: [...UNCHANGED, M('2.snapshot.json'), M('2.role1.json'), t.T('file.txt', 'role1')],
    local: { ...ALL1, timestamp: 2, snapshot: 2, delegated: { role1: 2 } },
    targets: ['v2\n'],
  });
});

export default [
  ...pathMatching,
  ...hashPrefixes,
  ...graphs,
  ...succinct,
  ...delegatedChecks,
  thresholdZero,
  ...cache,
  update,
];
