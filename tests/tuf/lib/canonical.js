// Canonical JSON as TUF signs it: object keys sorted by their UTF-8 bytes, no
// whitespace, only '"' and '\' escaped in strings, integers only. Returns the
// UTF-8 bytes. `allowFloats` renders non-integers the way a careless signer
// would (for documents that a client must refuse).

function canonicalString(s) {
  return '"' + s.replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"';
}

function byUtf8(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

function encode(value, allowFloats) {
  if (value === null) return 'null';
  if (value === true) return 'true';
  if (value === false) return 'false';
  if (typeof value === 'string') return canonicalString(value);
  if (typeof value === 'number') {
    if (Number.isSafeInteger(value)) return String(value);
    if (allowFloats && Number.isFinite(value)) return String(value);
    throw new TypeError(`canonical JSON has no representation for ${value}`);
  }
  if (Array.isArray(value)) {
    let out = '[';
    for (let i = 0; i < value.length; i++) out += (i ? ',' : '') + encode(value[i], allowFloats);
    return out + ']';
  }
  if (typeof value === 'object') {
    const keys = Object.keys(value)
      .filter((k) => value[k] !== undefined)
      .sort(byUtf8);
    return '{' + keys.map((k) => canonicalString(k) + ':' + encode(value[k], allowFloats)).join(',') + '}';
  }
  throw new TypeError(`canonical JSON cannot encode a ${typeof value}`);
}

export function canonicalize(value, { allowFloats = false } = {}) {
  return Buffer.from(encode(value, allowFloats), 'utf8');
}

// The golden vector our C++ canonicaliser is held to; checked at start-up so a
// broken harness cannot sign wrong bytes unnoticed.
export const GOLDEN_INPUT =
  '{"b":1,"a":"x\\"y\\\\z\\n\\t\\u0001\\u00e9\\ud83d\\ude00/","c":[true,false,null,-5,0,{}],' +
  '"\\ue000":1,"\\ud83d\\ude00":2,"B":3,"":4}';
export const GOLDEN_HEX =
  '7b22223a342c2242223a332c2261223a22785c22795c5c7a0a0901c3a9f09f98802f222c2262223a312c2263223a5b' +
  '747275652c66616c73652c6e756c6c2c2d352c302c7b7d5d2c22ee8080223a312c22f09f9880223a327d';

export function checkGoldenVector() {
  const got = canonicalize(JSON.parse(GOLDEN_INPUT)).toString('hex');
  if (got !== GOLDEN_HEX) throw new Error(`canonical JSON golden vector mismatch: ${got}`);
}
