// Signing keys of the three TUF key types, made with node:crypto, and their
// public halves as @tufjs/models Key objects.
//
//   ed25519                 keyval.public = 64 hex chars (raw public key)
//   ecdsa                   keytype "ecdsa", scheme "ecdsa-sha2-nistp256", PEM SPKI, DER signatures
//   ecdsa-sha2-nistp256     the same key with the legacy keytype name
//   rsa                     keytype "rsa", scheme "rsassa-pss-sha256", PEM SPKI, salt = digest length
//   rsa-maxsalt             as rsa, signed with the largest salt the key allows
import crypto from 'node:crypto';
import { Key } from '@tufjs/models';
import { canonicalize } from './canonical.js';

function makeKeyPair(type) {
  switch (type) {
    case 'ed25519': {
      const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
      const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
      return {
        keytype: 'ed25519',
        scheme: 'ed25519',
        public: raw.toString('hex'),
        sign: (data) => crypto.sign(null, data, privateKey),
      };
    }
    case 'ecdsa':
    case 'ecdsa-sha2-nistp256': {
      const { publicKey, privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
      return {
        keytype: type,
        scheme: 'ecdsa-sha2-nistp256',
        public: publicKey.export({ format: 'pem', type: 'spki' }),
        sign: (data) => crypto.sign('sha256', data, { key: privateKey, dsaEncoding: 'der' }),
      };
    }
    case 'rsa':
    case 'rsa-maxsalt': {
      const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
      const saltLength = type === 'rsa' ? 32 : crypto.constants.RSA_PSS_SALTLEN_MAX_SIGN;
      return {
        keytype: 'rsa',
        scheme: 'rsassa-pss-sha256',
        public: publicKey.export({ format: 'pem', type: 'spki' }),
        sign: (data) =>
          crypto.sign('sha256', data, {
            key: privateKey,
            padding: crypto.constants.RSA_PKCS1_PSS_PADDING,
            saltLength,
          }),
      };
    }
    default:
      throw new Error(`unknown key type ${type}`);
  }
}

// One signing key. `keyid` defaults to the sha256 of the canonical public key
// object; `extra` adds fields to that object (e.g. keyid_hash_algorithms).
export class Signer {
  constructor(type, { keyid, extra = {} } = {}) {
    const pair = makeKeyPair(type);
    this.type = type;
    this.keytype = pair.keytype;
    this.scheme = pair.scheme;
    this.publicValue = pair.public;
    this.extra = extra;
    this.signRaw = pair.sign;
    this.keyid = keyid ?? crypto.createHash('sha256').update(canonicalize(this.publicJSON())).digest('hex');
  }

  publicJSON() {
    return { keytype: this.keytype, scheme: this.scheme, keyval: { public: this.publicValue }, ...this.extra };
  }

  // The public key as @tufjs/models represents it.
  get key() {
    return Key.fromJSON(this.keyid, this.publicJSON());
  }

  // The same key material listed under another keyid.
  alias(keyid) {
    const other = Object.create(Signer.prototype);
    Object.assign(other, this, { keyid });
    return other;
  }

  // Hex signature over `data` (bytes).
  sign(data) {
    return this.signRaw(data).toString('hex');
  }
}
