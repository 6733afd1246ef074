// The metadata format: signatures over canonical JSON with unknown fields,
// exact bytes stored whatever the serialisation, header fields, floats, and
// well-formed JSON that breaks the schema (refused with exit 1, never a crash).
import { GOLDEN_INPUT } from '../lib/canonical.js';
import {
  ALL1,
  FRESH,
  M,
  UNCHANGED,
  expectStopAt,
  initClient,
  publishBad,
  scenario,
  table,
  withRole1,
} from './common.js';

// Unknown fields at every level are signed with the rest and kept.
const unrecognized = scenario('test_unrecognized_fields', async (t) => {
  await t.repository({}, (r) => {
    withRole1(r);
    r.addTarget('top.txt', 'top\n', { custom: { changes: ['ä first', 'second 😀'], 'x-flag': true } });
    r.edit('root', (s) => {
      s['x-root'] = { nested: [1, 'two', null, true, { deep: -3 }] };
      for (const k of Object.values(s.keys)) k['x-key-note'] = 'quote " backslash \\ tab \t';
      for (const role of Object.values(s.roles)) role['x-role'] = 0;
    });
    r.edit('timestamp', (s) => {
      s['x-timestamp'] = 'line\nfeed and \u0001 control';
      s.meta['snapshot.json']['x-meta'] = {};
    });
    r.edit('snapshot', (s) => {
      for (const m of Object.values(s.meta)) m['x-entry'] = [];
    });
    r.edit('targets', (s) => {
      s.targets['top.txt']['x-file'] = 5;
      s.delegations['x-delegations'] = 'd';
      for (const role of s.delegations.roles) role['x-delegated-role'] = false;
    });
    r.edit('role1', (s) => {
      s['x-role1'] = '/';
    });
  });
  await initClient(t);
  t.expect(await t.download(['file.txt', 'top.txt']), {
    code: 0,
    requests: [...FRESH, M('1.role1.json'), t.T('file.txt', 'role1'), t.T('top.txt')],
    local: { ...ALL1, delegated: { role1: 1 } },
    targets: ['delegated\n', 'top\n'],
  });
  t.expect(await t.refresh(), { code: 0, requests: UNCHANGED, local: { ...ALL1, delegated: { role1: 1 } } });
});

// Keys sort by their UTF-8 bytes: U+E000 before U+1F600 (UTF-16 order would
// put the emoji first). The golden vector travels along as an unknown field.
const utf8Order = scenario('test_canonical_json_utf8_key_order', async (t) => {
  await t.repository({}, (r) => {
    r.edit('timestamp', (s) => {
      s['x-order'] = { '\ue000': 1, '\u{1F600}': 2, B: 3, a: 4, '': 5 };
      s['x-golden'] = JSON.parse(GOLDEN_INPUT);
    });
  });
  await initClient(t);
  t.expect(await t.refresh(), { code: 0, requests: FRESH, local: ALL1 });
});

// The server's JSON layout is not canonical in other ways: tabs, reversed key
// order, escaped characters. Signatures still verify; the bytes are kept as received.
function reversed(v) {
  if (Array.isArray(v)) return v.map(reversed);
  if (v && typeof v === 'object')
    return Object.fromEntries(
      Object.entries(v)
        .reverse()
        .map(([k, x]) => [k, reversed(x)]),
    );
  return v;
}

const layout = scenario('test_non_canonical_serialization', async (t) => {
  const serialize = (env) =>
    '\r\n' +
    JSON.stringify(reversed(env), null, '\t')
      .replace(/"_type"/g, '"\\u005ftype"')
      .replace(/"\/"/g, '"\\/"') +
    '\n\n';
  await t.repository({ serialize }, withRole1);
  await initClient(t);
  t.expect(await t.download(['file.txt']), {
    code: 0,
    requests: [...FRESH, M('1.role1.json'), t.T('file.txt', 'role1')],
    local: { ...ALL1, delegated: { role1: 1 } },
    targets: ['delegated\n'],
  });
});

// Floats have no canonical form: metadata holding one is refused, even when
// signed over a rendering of it.
const FLOATS = [
  {
    name: 'unknown_field_float',
    opts: {
      allowFloats: true,
      editSigned: (s) => {
        s['x-float'] = 1.5;
      },
    },
  },
  {
    name: 'version_written_as_float',
    opts: { editBytes: (b) => Buffer.from(b.toString().replace(/"version": 1,/, '"version": 1.0,')) },
  },
  {
    name: 'length_written_with_exponent',
    hashes: true,
    opts: { editBytes: (b) => Buffer.from(b.toString().replace(/"length": (\d+)/, (m, n) => `"length": ${n}e0`)) },
  },
];

const floats = table('test_float_in_metadata', FLOATS, async (t, c) => {
  const repo = await t.repository({ hashes: c.hashes });
  publishBad(repo, 'timestamp', c.opts);
  await expectStopAt(t, 'timestamp');
});

// Header fields of the timestamp (signed correctly).
const later = (repo) => repo.expires.slice(0, 19);
const HEADERS = [
  { name: 'spec_version_1_0', ok: true, edit: (s) => void (s.spec_version = '1.0') },
  { name: 'spec_version_newer_minor', ok: true, edit: (s) => void (s.spec_version = '1.99.0') },
  { name: 'spec_version_major_2', edit: (s) => void (s.spec_version = '2.0.0') },
  { name: 'spec_version_not_a_version', edit: (s) => void (s.spec_version = 'one') },
  { name: 'spec_version_missing', edit: (s) => void delete s.spec_version },
  { name: 'version_zero', edit: (s) => void (s.version = 0) },
  { name: 'version_negative', edit: (s) => void (s.version = -1) },
  { name: 'version_string', edit: (s) => void (s.version = '1') },
  { name: 'expires_without_z', edit: (s, r) => void (s.expires = later(r)) },
  { name: 'expires_with_fraction', edit: (s, r) => void (s.expires = `${later(r)}.000Z`) },
  { name: 'expires_with_offset', edit: (s, r) => void (s.expires = `${later(r)}+00:00`) },
  { name: 'expires_date_only', edit: (s, r) => void (s.expires = later(r).slice(0, 10)) },
  { name: 'expires_not_a_date', edit: (s) => void (s.expires = 'tomorrow') },
  { name: 'expires_number', edit: (s) => void (s.expires = 4102444800) },
  { name: 'expires_missing', edit: (s) => void delete s.expires },
];

const headers = table('test_metadata_header_fields', HEADERS, async (t, c) => {
  const repo = await t.repository();
  if (c.ok) {
    repo.edit('timestamp', (s) => c.edit(s, repo));
    repo.publish('timestamp');
    await initClient(t);
    t.expect(await t.refresh(), { code: 0, requests: FRESH, local: ALL1 });
    return;
  }
  publishBad(repo, 'timestamp', { editSigned: (s) => c.edit(s, repo) });
  await expectStopAt(t, 'timestamp');
});

// _type must name the role the file is fetched as.
const TYPES = { root: 'targets', timestamp: 'snapshot', snapshot: 'timestamp', targets: 'snapshot', role1: 'root' };
const typeMismatch = table(
  'test_role_type_mismatch',
  Object.entries(TYPES).map(([role, type]) => ({ name: `${role}_as_${type}`, role, type })),
  async (t, c) => {
    const repo = await t.repository({}, withRole1);
    publishBad(repo, c.role, { editSigned: (s) => void (s._type = c.type) });
    await expectStopAt(t, c.role);
  },
);

// Well-formed JSON (or not) that breaks the schema, in place of the first new
// version of a role. `raw` replaces the served bytes; `edit` changes the
// signed part before correct signing.
const nest = (n) => '['.repeat(n) + ']'.repeat(n);
const MALFORMED = [
  { role: 'timestamp', name: 'not_json', raw: () => 'garbage' },
  { role: 'timestamp', name: 'empty_body', raw: () => '' },
  { role: 'timestamp', name: 'truncated', raw: (b) => b.subarray(0, b.length >> 1) },
  { role: 'timestamp', name: 'json_null', raw: () => 'null' },
  { role: 'timestamp', name: 'json_string', raw: () => '"timestamp"' },
  { role: 'timestamp', name: 'json_array', raw: () => '[]' },
  { role: 'timestamp', name: 'signed_missing', raw: () => '{"signatures": []}' },
  { role: 'timestamp', name: 'signed_not_object', raw: () => '{"signed": 5, "signatures": []}' },
  { role: 'timestamp', name: 'signatures_object', env: (e) => void (e.signatures = {}) },
  { role: 'timestamp', name: 'signature_entry_not_object', env: (e) => void (e.signatures = [5]) },
  {
    role: 'timestamp',
    name: 'signature_fields_wrong_types',
    env: (e) => void (e.signatures = [{ keyid: 5, sig: null }]),
  },
  { role: 'timestamp', name: 'deeply_nested_document', raw: () => nest(8000) },
  {
    role: 'timestamp',
    name: 'invalid_utf8',
    edit: (s) => void (s['x-text'] = 'XXXX'),
    bytes: (b) => Buffer.from(b.toString().replace('XXXX', '\u0000XXX')).map((x) => (x === 0 ? 0xff : x)),
  },
  { role: 'timestamp', name: 'meta_array', edit: (s) => void (s.meta = []) },
  { role: 'timestamp', name: 'meta_without_snapshot', edit: (s) => void (s.meta = {}) },
  { role: 'timestamp', name: 'snapshot_version_string', edit: (s) => void (s.meta['snapshot.json'].version = '1') },
  { role: 'timestamp', name: 'snapshot_length_negative', edit: (s) => void (s.meta['snapshot.json'].length = -1) },
  { role: 'timestamp', name: 'snapshot_hashes_string', edit: (s) => void (s.meta['snapshot.json'].hashes = 'abc') },
  { role: 'root', name: 'deeply_nested_document', raw: () => nest(200000) },
  { role: 'root', name: 'keys_array', edit: (s) => void (s.keys = []) },
  { role: 'root', name: 'role_keyids_string', edit: (s) => void (s.roles.timestamp.keyids = 'abc') },
  { role: 'root', name: 'threshold_string', edit: (s) => void (s.roles.snapshot.threshold = '1') },
  { role: 'root', name: 'key_entry_not_object', edit: (s) => void (s.keys[Object.keys(s.keys)[0]] = 5) },
  { role: 'snapshot', name: 'meta_entry_not_object', edit: (s) => void (s.meta['targets.json'] = 1) },
  { role: 'snapshot', name: 'meta_missing', edit: (s) => void delete s.meta },
  { role: 'targets', name: 'targets_array', edit: (s) => void (s.targets = []) },
  { role: 'targets', name: 'target_length_string', edit: (s) => void (s.targets['top.txt'].length = '4') },
  { role: 'targets', name: 'delegations_roles_object', edit: (s) => void (s.delegations.roles = {}) },
  { role: 'targets', name: 'delegated_role_without_name', edit: (s) => void delete s.delegations.roles[0].name },
  { role: 'targets', name: 'delegation_keyid_unknown_type', edit: (s) => void (s.delegations.keys = { k: 5 }) },
  { role: 'role1', name: 'targets_string', edit: (s) => void (s.targets = 'file.txt') },
];

const malformed = table(
  'test_malformed_metadata',
  MALFORMED.map((c) => ({ ...c, name: `${c.role}-${c.name}` })),
  async (t, c) => {
    const repo = await t.repository({}, (r) => {
      withRole1(r);
      r.addTarget('top.txt', 'top\n');
    });
    publishBad(repo, c.role, {
      editSigned: c.edit,
      editEnvelope: c.env,
      editBytes: c.bytes ?? (c.raw ? (b) => Buffer.from(c.raw(b)) : undefined),
    });
    await expectStopAt(t, c.role);
  },
);

// A correctly signed timestamp with a deeply nested unknown field: a client
// may accept it or refuse it as too deep, but must not crash, and the outcome
// must be consistent.
const deepField = scenario('test_deeply_nested_signed_field', async (t) => {
  const repo = await t.repository();
  repo.publish('timestamp', { editSigned: (s) => void (s['x-deep'] = JSON.parse(nest(4000))) });
  await initClient(t);
  const r = await t.refresh();
  if (r.code === 0) t.expect(r, { requests: FRESH, local: ALL1 });
  else t.expect(r, { code: 1, requests: FRESH.slice(0, 2), local: { root: 1 } });
});

// init with a schema-breaking trusted root.
const malformedInit = table(
  'test_malformed_initial_root',
  [
    { name: 'deeply_nested_document', raw: () => nest(300000) },
    { name: 'signed_not_object', raw: () => '{"signed": [], "signatures": []}' },
    { name: 'roles_missing', edit: (s) => void delete s.roles },
  ],
  async (t, c) => {
    const repo = await t.repository();
    const bytes = c.raw ? Buffer.from(c.raw()) : repo.publish('root', { editSigned: c.edit });
    t.expect(await t.init(bytes), { code: 1, requests: [], local: {} });
  },
);

export default [
  unrecognized,
  utf8Order,
  layout,
  ...floats,
  ...headers,
  ...typeMismatch,
  ...malformed,
  deepField,
  ...malformedInit,
];
