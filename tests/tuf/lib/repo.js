// An in-memory TUF repository with consistent snapshots, built on
// @tufjs/models. It holds the current model of every role, signs and
// publishes metadata on request, and keeps every published file as bytes
// under the URL path a client asks for:
//
//   /metadata/N.root.json  /metadata/timestamp.json  /metadata/V.snapshot.json
//   /metadata/V.targets.json  /metadata/V.<quoted role>.json
//   /targets/<dir>/<hash>.<basename>   (one copy per listed hash)
//
// Scenarios attack a client by editing the signed JSON before signing, the
// signed envelope after signing, or the bytes after serialising; edits may
// break every rule of the format (the models are only used for valid input).
// Not thread-safe; one scenario owns one Repository.
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import { Metadata, MetaFile, Root, Signature, Snapshot, TargetFile, Targets, Timestamp } from '@tufjs/models';
import { canonicalize } from './canonical.js';
import { Signer } from './keys.js';

const require = createRequire(import.meta.url);
const { DelegatedRole, SuccinctRoles } = require('@tufjs/models/dist/role.js');
const { Delegations } = require('@tufjs/models/dist/delegations.js');

export const DAY = 24 * 3600 * 1000;
export const TOP_LEVEL = ['root', 'timestamp', 'snapshot', 'targets'];

export function isoSeconds(ms) {
  return new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

// Percent-encodes everything but ALPHA / DIGIT / "-" / "." / "_" / "~" (the
// quoting of a role name in its metadata URL).
export function quoteSegment(s) {
  return encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

function decodeSegment(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

// The canonical form of a request path: query dropped, dot segments resolved,
// each segment decoded and re-quoted with quoteSegment, so that equivalent
// spellings of one URL compare equal while "%2F" stays distinct from "/".
export function normalizePath(raw) {
  let p = raw;
  const q = p.search(/[?#]/);
  if (q >= 0) p = p.slice(0, q);
  const out = [];
  for (const seg of p.split('/').slice(1)) {
    if (seg === '.') continue;
    if (seg === '..') {
      out.pop();
      continue;
    }
    out.push(quoteSegment(decodeSegment(seg)));
  }
  return '/' + out.join('/');
}

// Where a consistent-snapshot repository serves target `path` under `hash`.
export function targetUrlPath(path, hash) {
  const i = path.lastIndexOf('/');
  const rel = path.slice(0, i + 1) + hash + '.' + path.slice(i + 1);
  return normalizePath('/targets/' + rel.split('/').map(quoteSegment).join('/'));
}

export function metadataFileName(role, version) {
  if (role === 'timestamp') return 'timestamp.json';
  return `${version}.${quoteSegment(role)}.json`;
}

function digest(alg, bytes) {
  return crypto.createHash(alg).update(bytes).digest('hex');
}

export class Repository {
  // `serialize` turns a signed envelope into the served text (default:
  // JSON.stringify with an indent of 1, which is not canonical JSON).
  constructor({ keyType = 'ed25519', now = Date.now(), lifetimeDays = 365, hashes = false, serialize } = {}) {
    this.keyType = keyType;
    this.serialize = serialize ?? ((envelope) => JSON.stringify(envelope, null, 1));
    this.now = now;
    this.hashes = hashes; // list length and sha256 in snapshot and timestamp meta
    this.expires = isoSeconds(now + lifetimeDays * DAY);
    this.signers = new Map(); // role name -> [Signer]
    this.keyring = new Map(); // keyid -> Signer, every key ever made
    this.edits = new Map(); // role name -> [edit of the signed JSON]
    this.files = new Map(); // normalised URL path -> Buffer
    this.history = new Map(); // role name -> Map(version -> Buffer)
    this.rootKeyids = new Map(); // published root version -> keyids of its root role
    this.targetsByHash = new Map();
    this.delegated = new Map(); // role name -> Targets
    this.root = new Root({ version: 1, expires: this.expires, consistentSnapshot: true });
    for (const role of TOP_LEVEL) this.addKey(role, this.newSigner());
    this.timestamp = new Timestamp({ version: 1, expires: this.expires, snapshotMeta: new MetaFile({ version: 1 }) });
    this.snapshot = new Snapshot({
      version: 1,
      expires: this.expires,
      meta: { 'targets.json': new MetaFile({ version: 1 }) },
    });
    this.targets = new Targets({ version: 1, expires: this.expires });
  }

  model(role) {
    if (TOP_LEVEL.includes(role)) return this[role];
    const m = this.delegated.get(role);
    if (!m) throw new Error(`no role ${role}`);
    return m;
  }

  // ---- keys ---------------------------------------------------------------

  newSigner(type = this.keyType, opts = {}) {
    return this.register(new Signer(type, opts));
  }

  // Makes `signer` known, so that it signs the root version after the last one
  // that listed it.
  register(signer) {
    this.keyring.set(signer.keyid, signer);
    return signer;
  }

  // Adds a key to a top-level role in root (the caller publishes root).
  addKey(role, signer) {
    this.root.addKey(signer.key, role);
    this.signers.set(role, [...(this.signers.get(role) ?? []), signer]);
  }

  removeKeys(role) {
    const gone = this.root.roles[role].keyIDs;
    this.root.roles[role].keyIDs = [];
    for (const keyid of gone) {
      if (!Object.values(this.root.roles).some((r) => r.keyIDs.includes(keyid))) delete this.root.keys[keyid];
    }
    this.signers.set(role, []);
  }

  // Replaces the keys of a top-level role by `count` new ones.
  rotateKeys(role, count = 1) {
    this.removeKeys(role);
    const fresh = [];
    for (let i = 0; i < count; i++) fresh.push(this.newSigner());
    for (const s of fresh) this.addKey(role, s);
    return fresh;
  }

  setThreshold(role, threshold) {
    this.root.roles[role].threshold = threshold;
  }

  // The keys that sign `role` by default. A new root is signed by its own
  // root keys and by those of the root version before it.
  signersFor(role) {
    if (role !== 'root') return this.signers.get(role) ?? [];
    const all = new Map();
    const previous = this.rootKeyids.get(this.root.version - 1) ?? [];
    for (const s of this.signers.get('root')) all.set(s.keyid, s);
    for (const keyid of previous) {
      const s = this.keyring.get(keyid);
      if (s) all.set(keyid, s);
    }
    return [...all.values()];
  }

  // ---- delegations ----------------------------------------------------------

  // `delegator` delegates `name` (created on first use) for `paths` or
  // `pathHashPrefixes`. The delegation lists `signers` (default: the role's
  // own keys), so a second delegator can name other keys for the same role.
  delegate(delegator, name, { paths, pathHashPrefixes, terminating = false, threshold = 1, signers, keyType } = {}) {
    if (!this.delegated.has(name)) {
      this.delegated.set(name, new Targets({ version: 1, expires: this.expires }));
      this.signers.set(name, signers ?? [this.newSigner(keyType)]);
    }
    const listed = signers ?? this.signers.get(name);
    const parent = this.model(delegator);
    parent.delegations ??= new Delegations({ keys: {}, roles: {} });
    for (const s of listed) parent.delegations.keys[s.keyid] = s.key;
    parent.delegations.roles[name] = new DelegatedRole({
      name,
      keyIDs: listed.map((s) => s.keyid),
      threshold,
      terminating,
      paths: pathHashPrefixes ? undefined : (paths ?? ['*']),
      pathHashPrefixes,
    });
    return listed;
  }

  // Hash-bin delegation from `delegator` to 2^bitLength roles sharing one key.
  delegateSuccinct(delegator, { bitLength, namePrefix, keyType }) {
    const signer = this.newSigner(keyType);
    const succinct = new SuccinctRoles({ keyIDs: [signer.keyid], threshold: 1, bitLength, namePrefix });
    this.model(delegator).delegations = new Delegations({
      keys: { [signer.keyid]: signer.key },
      succinctRoles: succinct,
    });
    for (const bin of succinct.getRoles()) {
      this.delegated.set(bin, new Targets({ version: 1, expires: this.expires }));
      this.signers.set(bin, [signer]);
    }
    return succinct;
  }

  // ---- targets --------------------------------------------------------------

  addTarget(path, content, { role = 'targets', hashAlgs = ['sha256'], extraHashes = {}, length, custom } = {}) {
    const bytes = Buffer.from(content);
    const hashes = {};
    for (const alg of hashAlgs) hashes[alg] = digest(alg, bytes);
    Object.assign(hashes, extraHashes);
    const info = new TargetFile({
      path,
      length: length ?? bytes.length,
      hashes,
      unrecognizedFields: custom ? { custom } : {},
    });
    this.model(role).targets[path] = info;
    for (const h of Object.values(hashes)) {
      this.files.set(targetUrlPath(path, h), bytes);
      this.targetsByHash.set(h, bytes);
    }
    return info;
  }

  // Every URL path under which target `path` of `role` is served.
  targetUrls(path, role = 'targets') {
    const info = this.model(role).targets[path];
    if (!info) throw new Error(`no target ${path} in ${role}`);
    return Object.values(info.hashes).map((h) => targetUrlPath(path, h));
  }

  // A target found by the hash that starts the last segment of `urlPath`,
  // whatever the rest of the URL (for target names that have no single
  // correct URL spelling).
  targetByHashedName(urlPath) {
    const last = decodeSegment(urlPath.slice(urlPath.lastIndexOf('/') + 1));
    const m = /^([0-9a-f]{64}|[0-9a-f]{128})\./.exec(last);
    return m ? this.targetsByHash.get(m[1]) : undefined;
  }

  // ---- publishing ---------------------------------------------------------

  // Signs and publishes the current model of `role` at its current version.
  //   signers       who signs (default signersFor(role))
  //   editSigned    fn(signed JSON) -> new JSON or undefined; applied with the
  //                 persistent edits from edit(); the result is signed over its
  //                 canonical form (floats allowed with allowFloats)
  //   editEnvelope  fn({signatures, signed}) after signing
  //   editBytes     fn(Buffer) -> Buffer after serialising
  publish(role, { signers, editSigned, editEnvelope, editBytes, allowFloats = false } = {}) {
    const model = this.model(role);
    const edits = [...(this.edits.get(role) ?? [])];
    if (editSigned) edits.push(editSigned);
    signers ??= this.signersFor(role);
    let envelope;
    if (edits.length === 0) {
      const md = new Metadata(model);
      for (const s of signers) md.sign((bytes) => new Signature({ keyID: s.keyid, sig: s.sign(bytes) }));
      envelope = md.toJSON();
    } else {
      let signed = JSON.parse(JSON.stringify(model.toJSON()));
      for (const e of edits) {
        const r = e(signed);
        if (r !== undefined) signed = r;
      }
      const data = canonicalize(signed, { allowFloats });
      envelope = { signatures: signers.map((s) => ({ keyid: s.keyid, sig: s.sign(data) })), signed };
    }
    if (editEnvelope) {
      const r = editEnvelope(envelope);
      if (r !== undefined) envelope = r;
    }
    let bytes = Buffer.from(this.serialize(envelope), 'utf8');
    if (editBytes) bytes = Buffer.from(editBytes(bytes) ?? bytes);
    this.store(role, model.version, bytes);
    return bytes;
  }

  // Serves `bytes` as version `version` of `role` (also recorded in history).
  store(role, version, bytes) {
    if (!this.history.has(role)) this.history.set(role, new Map());
    this.history.get(role).set(version, bytes);
    this.files.set('/metadata/' + metadataFileName(role, version), bytes);
    if (role === 'root') {
      this.rootKeyids.set(version, [...this.root.roles.root.keyIDs]);
    }
  }

  // A persistent edit of the signed JSON of `role`, applied on every publish.
  edit(role, fn) {
    this.edits.set(role, [...(this.edits.get(role) ?? []), fn]);
  }

  // Bumps the version of `role` and publishes it.
  bump(role, opts) {
    this.model(role).version += 1;
    return this.publish(role, opts);
  }

  metaFileFor(role) {
    const version = this.model(role).version;
    if (!this.hashes) return new MetaFile({ version });
    const bytes = this.bytes(role, version);
    return new MetaFile({ version, length: bytes.length, hashes: { sha256: digest('sha256', bytes) } });
  }

  // Lists every targets role at its current version in snapshot, bumps and
  // publishes snapshot, then timestamp (unless timestamp: false). `tweak`
  // may change the map of MetaFile entries before signing.
  updateSnapshot({ bump = true, timestamp = true, tweak, ...opts } = {}) {
    const meta = { 'targets.json': this.metaFileFor('targets') };
    for (const name of this.delegated.keys()) meta[`${name}.json`] = this.metaFileFor(name);
    if (tweak) tweak(meta);
    this.snapshot.meta = meta;
    if (bump) this.snapshot.version += 1;
    this.publish('snapshot', opts);
    if (timestamp) this.updateTimestamp({ bump });
  }

  // Lists snapshot at its current version in timestamp, bumps and publishes
  // timestamp. `tweak` may change the snapshot MetaFile before signing.
  updateTimestamp({ bump = true, tweak, ...opts } = {}) {
    const meta = this.metaFileFor('snapshot');
    if (tweak) tweak(meta);
    this.timestamp.snapshotMeta = meta;
    if (bump) this.timestamp.version += 1;
    this.publish('timestamp', opts);
  }

  // A new version of a targets role, then snapshot and timestamp.
  commit(role = 'targets', opts) {
    this.bump(role, opts);
    this.updateSnapshot();
  }

  // Version 1 of everything.
  publishInitial() {
    this.publish('root');
    this.publish('targets');
    for (const name of this.delegated.keys()) this.publish(name);
    this.updateSnapshot({ bump: false });
  }

  // Publishes `role` with an unrecognised field padding it to exactly `size` bytes.
  publishPadded(role, size, opts = {}) {
    const pad = (n) => (s) => {
      if (opts.editSigned) s = opts.editSigned(s) ?? s;
      s['x-padding'] = 'p'.repeat(n);
    };
    const first = this.publish(role, { ...opts, editSigned: pad(1) });
    const n = 1 + size - first.length;
    if (n < 1) throw new Error(`${role} is already longer than ${size} bytes`);
    const bytes = this.publish(role, { ...opts, editSigned: pad(n) });
    if (bytes.length !== size) throw new Error(`padding ${role} to ${size} gave ${bytes.length}`);
    return bytes;
  }

  setExpires(role, ms) {
    this.model(role).expires = isoSeconds(ms);
  }

  bytes(role, version) {
    const b = this.history.get(role)?.get(version ?? this.model(role).version);
    if (!b) throw new Error(`${role} v${version} was never published`);
    return b;
  }

  // "timestamp v2" for bytes published by this repository, for messages.
  describe(bytes) {
    for (const [role, versions] of this.history) {
      for (const [v, b] of versions) if (b.equals(bytes)) return `${role} v${v}`;
    }
    return `unpublished bytes (${bytes.length} bytes)`;
  }
}
