// Key types and schemes, keyids, thresholds counted over distinct keys,
// unsigned or wrongly signed top-level metadata.
import { Key } from '@tufjs/models';
import { ALL1, FRESH, M, corrupt, expectStopAt, initClient, publishBad, table } from './common.js';

// The whole fresh flow with keys of one kind everywhere (or mixed kinds).
const KEYTYPES = [
  { name: 'ecdsa-sha2-nistp256_keytype', keyType: 'ecdsa-sha2-nistp256' },
  { name: 'rsa_max_salt_length', keyType: 'rsa-maxsalt' },
  {
    name: 'mixed',
    keyType: 'ed25519',
    roles: { root: 'rsa', timestamp: 'ecdsa', snapshot: 'rsa-maxsalt', targets: 'ecdsa-sha2-nistp256' },
    delegated: 'ecdsa',
  },
];

const keytypes = table('test_keytype_and_scheme', KEYTYPES, async (t, c) => {
  await t.repository({ keyType: c.keyType }, (r) => {
    for (const [role, type] of Object.entries(c.roles ?? {})) {
      r.removeKeys(role);
      r.addKey(role, r.newSigner(type));
    }
    r.delegate('targets', 'role1', { keyType: c.delegated });
    r.addTarget('file.txt', 'delegated\n', { role: 'role1' });
  });
  await initClient(t);
  t.expect(await t.download(['file.txt']), {
    code: 0,
    requests: [...FRESH, M('1.role1.json'), t.T('file.txt', 'role1')],
    local: { ...ALL1, delegated: { role1: 1 } },
    targets: ['delegated\n'],
  });
});

// What a key entry may and may not be. `setup` shapes the repository
// before version 1 is published; the first refresh then passes or fails at
// timestamp.
const KEY_CASES = [
  {
    name: 'arbitrary_keyids_with_keyid_hash_algorithms',
    ok: true,
    setup: (r) => {
      const extra = { keyid_hash_algorithms: ['sha256', 'sha512'] };
      for (const role of ['root', 'timestamp', 'snapshot', 'targets']) {
        r.removeKeys(role);
        r.addKey(role, r.newSigner(undefined, { keyid: `${role}-key`, extra }));
      }
    },
  },
  {
    name: 'unknown_keytype_extra_key_ignored',
    ok: true,
    setup: (r) => {
      r.root.addKey(
        Key.fromJSON('made-up-key', { keytype: 'made-up', scheme: 'made-up', keyval: { public: 'abcd' } }),
        'timestamp',
      );
    },
  },
  {
    name: 'unknown_scheme_only_key',
    ok: false,
    setup: (r) => {
      const s = r.signers.get('timestamp')[0];
      r.root.keys[s.keyid] = Key.fromJSON(s.keyid, { ...s.publicJSON(), scheme: 'ed25519-made-up' });
    },
  },
  {
    name: 'scheme_of_other_keytype',
    ok: false,
    setup: (r) => {
      const s = r.signers.get('timestamp')[0];
      r.root.keys[s.keyid] = Key.fromJSON(s.keyid, { ...s.publicJSON(), scheme: 'ecdsa-sha2-nistp256' });
    },
  },
  {
    name: 'public_key_of_other_signer',
    ok: false,
    setup: (r) => {
      const s = r.signers.get('timestamp')[0];
      r.root.keys[s.keyid] = Key.fromJSON(s.keyid, r.newSigner().publicJSON());
    },
  },
];

const keyCases = table('test_key_handling', KEY_CASES, async (t, c) => {
  await t.repository({}, c.setup);
  await initClient(t);
  t.expect(await t.refresh(), {
    code: c.ok ? 0 : 1,
    requests: c.ok ? FRESH : [M('2.root.json'), M('timestamp.json')],
    local: c.ok ? ALL1 : { root: 1 },
  });
});

// Thresholds count distinct keys. Each case gives the role's keys (letters;
// A is the role's existing key, A' the same public key under another keyid),
// its threshold, and the signatures (letter, or a bogus entry).
const THRESHOLDS = [
  { name: 'distinct_keys_meet_threshold', keys: ['A', 'B'], threshold: 2, sigs: ['A', 'B'], ok: true },
  { name: 'duplicate_signatures', keys: ['A', 'B'], threshold: 2, sigs: ['A', 'A'], ok: false },
  // A keyid repeated among the signatures makes the document invalid, even
  // where one of them meets the threshold.
  { name: 'duplicate_signatures_threshold_met', keys: ['A'], threshold: 1, sigs: ['A', 'A'], ok: false },
  // A root listing one keyid twice in a role may also be refused outright.
  { name: 'keyid_listed_twice', keys: ['A', 'A'], threshold: 2, sigs: ['A'], ok: false, mayRefuseRoot: true },
  { name: 'same_key_under_two_keyids', keys: ['A', "A'"], threshold: 2, sigs: ['A', "A'"], ok: false },
  { name: 'bogus_extra_signature', keys: ['A'], threshold: 1, sigs: ['A', 'unknown-keyid'], ok: true },
  { name: 'empty_extra_signature', keys: ['A', 'B'], threshold: 1, sigs: ['A', 'B:empty'], ok: true },
  { name: 'invalid_extra_signature', keys: ['A', 'B'], threshold: 1, sigs: ['A', 'B:corrupt'], ok: true },
];

const THRESHOLD_CASES = ['root', 'timestamp'].flatMap((role) =>
  THRESHOLDS.map((c) => ({ ...c, role, name: `${role}-${c.name}` })),
);

// Sets `role` in root to the case's keys and threshold; returns the publish
// options that sign `role` as the case says.
function thresholdSetup(repo, c) {
  const A = repo.signers.get(c.role)[0];
  const letters = { A, B: repo.newSigner(), "A'": repo.register(A.alias(`${A.keyid.slice(0, 60)}beef`)) };
  repo.removeKeys(c.role);
  for (const l of new Set(c.keys)) repo.addKey(c.role, letters[l]);
  repo.setThreshold(c.role, c.threshold);
  const editRoot = (s) => {
    s.roles[c.role].keyids = c.keys.map((l) => letters[l].keyid);
  };
  const signers = [...new Set(c.sigs.filter((x) => letters[x]))].map((l) => letters[l]);
  const editEnvelope = (env) => {
    const byKeyid = Object.fromEntries(env.signatures.map((s) => [s.keyid, s]));
    env.signatures = c.sigs.map((x) => {
      if (letters[x]) return { ...byKeyid[letters[x].keyid] };
      if (x === 'unknown-keyid') return { keyid: 'f'.repeat(64), sig: 'abcd' };
      const [l, how] = x.split(':');
      const real = letters[l].sign(Buffer.from('not the signed bytes'));
      return { keyid: letters[l].keyid, sig: how === 'empty' ? '' : corrupt(real) };
    });
  };
  return { editRoot, signers, editEnvelope };
}

const thresholds = table('test_threshold_duplicate_keys', THRESHOLD_CASES, async (t, c) => {
  let how;
  const repo = await t.repository({}, (r) => {
    if (c.role === 'timestamp') {
      how = thresholdSetup(r, c);
      r.edit('root', how.editRoot);
    }
  });
  if (c.role === 'timestamp') {
    repo.publish('timestamp', { signers: how.signers, editEnvelope: how.editEnvelope });
    const r = await t.init();
    if (c.mayRefuseRoot && r.code === 1) {
      t.expect(await t.refresh(), { code: 1, requests: [], local: {} });
      return;
    }
    t.expect(r, { code: 0, requests: [], local: { root: 1 } });
    t.expect(await t.refresh(), {
      code: c.ok ? 0 : 1,
      requests: c.ok ? FRESH : [M('2.root.json'), M('timestamp.json')],
      local: c.ok ? ALL1 : { root: 1 },
    });
    return;
  }
  how = thresholdSetup(repo, c);
  repo.root.version = 2;
  // The old root (key A, threshold 1) signs too.
  repo.publish('root', { signers: how.signers, editSigned: how.editRoot, editEnvelope: how.editEnvelope });
  await initClient(t);
  t.expect(await t.refresh(), {
    code: c.ok ? 0 : 1,
    requests: c.ok
      ? [M('2.root.json'), M('3.root.json'), M('timestamp.json'), M('1.snapshot.json'), M('1.targets.json')]
      : [M('2.root.json')],
    local: c.ok ? { ...ALL1, root: 2 } : { root: 1 },
  });
});

// Top-level metadata without a valid signature by its role's keys.
const SIGNING = {
  no_signatures: () => ({ signers: [] }),
  other_role_key: (repo, role) => ({ signers: repo.signers.get(role === 'timestamp' ? 'snapshot' : 'timestamp') }),
  corrupted_signature: () => ({
    editEnvelope: (env) => {
      for (const s of env.signatures) s.sig = corrupt(s.sig);
    },
  }),
};
const UNSIGNED_CASES = ['root', 'timestamp', 'snapshot', 'targets'].flatMap((role) =>
  Object.keys(SIGNING).map((how) => ({ name: `${role}-${how}`, role, how })),
);

const unsigned = table('test_unsigned_metadata', UNSIGNED_CASES, async (t, c) => {
  const repo = await t.repository();
  publishBad(repo, c.role, SIGNING[c.how](repo, c.role));
  await expectStopAt(t, c.role);
});

export default [...keytypes, ...keyCases, ...thresholds, ...unsigned];
