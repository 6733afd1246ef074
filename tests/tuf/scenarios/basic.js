// The main path in each key type, the trusted root at init, and local root tampering.
import fs from 'node:fs';
import path from 'node:path';
import { ALL1, FRESH, M, UNCHANGED, corrupt, freshRefresh, scenario, table } from './common.js';

const basic = ['ed25519', 'ecdsa', 'rsa'].map((keyType) =>
  scenario(`test_basic_init_and_refresh[${keyType}]`, async (t) => {
    const repo = await t.repository({ keyType }, (r) => {
      r.delegate('targets', 'role1', { paths: ['files/*'] });
      r.addTarget('files/a.txt', 'content of a\n', { role: 'role1' });
      r.addTarget('top.txt', 'top-level target\n');
    });
    await freshRefresh(t);
    // Nothing new: local snapshot and targets are reused.
    t.expect(await t.refresh(), { code: 0, requests: UNCHANGED, local: ALL1 });
    // A new timestamp alone.
    repo.updateTimestamp();
    t.expect(await t.refresh(), { code: 0, requests: UNCHANGED, local: { ...ALL1, timestamp: 2 } });
    // New targets metadata.
    repo.addTarget('new.txt', 'new\n');
    repo.commit();
    const v2 = { root: 1, timestamp: 3, snapshot: 2, targets: 2 };
    t.expect(await t.refresh(), {
      code: 0,
      requests: [...UNCHANGED, M('2.snapshot.json'), M('2.targets.json')],
      local: v2,
    });
    // A delegated role is fetched only when a target search needs it.
    t.expect(await t.download(['files/a.txt', 'new.txt']), {
      code: 0,
      requests: [...UNCHANGED, M('1.role1.json'), t.T('files/a.txt', 'role1'), t.T('new.txt')],
      local: { ...v2, delegated: { role1: 1 } },
      targets: ['content of a\n', 'new\n'],
    });
    // Root key rotation: version 2 signed by the old and the new key.
    repo.rotateKeys('root');
    repo.bump('root');
    t.expect(await t.refresh(), {
      code: 0,
      requests: [M('2.root.json'), M('3.root.json'), M('timestamp.json')],
      local: { ...v2, root: 2, delegated: { role1: 1 } },
    });
  }),
);

// init must refuse a root that is not metadata signed by its own threshold;
// nothing is requested, nothing is written, and a later refresh fails
// without a request.
const INITIAL_ROOTS = [
  { name: 'not_json', make: () => Buffer.from('this is not json\n') },
  { name: 'json_array', make: () => Buffer.from('[]') },
  { name: 'wrong_type', make: (repo) => repo.bytes('timestamp', 1) },
  { name: 'unsigned', make: (repo) => repo.publish('root', { signers: [] }) },
  {
    name: 'signature_invalid',
    make: (repo) =>
      repo.publish('root', {
        editEnvelope: (env) => {
          env.signatures[0].sig = corrupt(env.signatures[0].sig);
        },
      }),
  },
  {
    name: 'signed_by_unlisted_key',
    make: (repo) => repo.publish('root', { signers: [repo.newSigner()] }),
  },
  {
    name: 'below_own_threshold',
    make: (repo) => {
      const first = repo.signers.get('root')[0];
      repo.addKey('root', repo.newSigner());
      repo.setThreshold('root', 2);
      return repo.publish('root', { signers: [first] });
    },
  },
  {
    name: 'one_signature_repeated',
    make: (repo) => {
      const first = repo.signers.get('root')[0];
      repo.addKey('root', repo.newSigner());
      repo.setThreshold('root', 2);
      return repo.publish('root', {
        signers: [first],
        editEnvelope: (env) => {
          env.signatures.push({ ...env.signatures[0] });
        },
      });
    },
  },
  {
    name: 'threshold_zero',
    make: (repo) =>
      repo.publish('root', {
        signers: [],
        editSigned: (s) => {
          s.roles.root.threshold = 0;
        },
      }),
  },
];

const initial = table('test_invalid_initial_root', INITIAL_ROOTS, async (t, c) => {
  const repo = await t.repository();
  const bytes = c.make(repo);
  t.expect(await t.init(bytes), { code: 1, requests: [], local: {} });
  t.expect(await t.refresh(), { code: 1, requests: [], local: {} });
});

// An expired root is still a valid starting point for init.
const expiredInitial = scenario('test_expired_initial_root_init', async (t) => {
  const repo = await t.repository();
  repo.setExpires('root', repo.now - 2 * 86400000);
  const bytes = repo.publish('root');
  t.expect(await t.init(bytes), { code: 0, requests: [], local: { root: bytes } });
});

// The trusted root in the metadata dir is checked before any request.
const LOCAL_ROOTS = [
  { name: 'garbage', make: () => Buffer.from('{"signed": ') },
  { name: 'signed_by_other_key', make: (repo) => repo.publish('root', { signers: [repo.newSigner()] }) },
  {
    name: 'edited_after_signing',
    make: (repo) =>
      repo.publish('root', {
        editEnvelope: (env) => {
          env.signed.expires = '2099-01-01T00:00:00Z';
        },
      }),
  },
];

const localRoot = table('test_local_root_tampered', LOCAL_ROOTS, async (t, c) => {
  const repo = await t.repository();
  await freshRefresh(t);
  const bytes = c.make(repo);
  fs.writeFileSync(path.join(t.metadataDir, 'root.json'), bytes);
  const r = await t.refresh();
  t.expectCode(r, 1);
  t.expectRequests(r, []);
});

export default [...basic, ...initial, expiredInitial, ...localRoot];
export { FRESH };
