'use strict';

// An S3 server for the backend tests: s3rver with one bucket and one key pair,
// on 127.0.0.1. Two things are added in front of s3rver, which accepts any
// signature of version 4 and stores streamed uploads as they come over the
// wire:
// - every request must carry a valid AWS signature (version 4) made with the
//   one key pair, so a client holding a wrong or no secret is refused;
// - bodies sent as "aws-chunked" (streaming uploads, which clients use over
//   plain HTTP) are decoded before s3rver stores them, as S3 does.
//
//   node server.js --directory DIR --bucket NAME [--port N]
//
// The key pair comes from the environment, S3_SERVER_ACCESS_KEY_ID and
// S3_SERVER_SECRET_ACCESS_KEY, never from the command line. Port 0 (the
// default) takes a free port. Once listening the server prints one line,
// "listening 127.0.0.1:PORT", and it runs until it is killed. Refused
// requests are reported on standard error, without the secret.

const crypto = require('crypto');
const { Transform } = require('stream');
const S3rver = require('s3rver');
const AWSAccount = require('s3rver/lib/models/account');
const S3Error = require('s3rver/lib/models/error');

function parse_args(argv) {
  const args = { port: 0 };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`${name} needs a value`);
    if (name === '--directory') args.directory = value;
    else if (name === '--bucket') args.bucket = value;
    else if (name === '--port') args.port = Number(value);
    else throw new Error(`unknown option ${name}`);
  }
  if (!args.directory || !args.bucket) throw new Error('--directory and --bucket are required');
  return args;
}

// RFC 3986 encoding, as SigV4 canonical forms use it.
function uri_encode(text) {
  return encodeURIComponent(text).replace(
    /[!'()*]/g,
    (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase(),
  );
}

function sha256_hex(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

function hmac(key, data) {
  return crypto.createHmac('sha256', key).update(data).digest();
}

// The signature that `secret` gives the request, following AWS Signature
// Version 4 for a request signed in its Authorization header.
function expected_signature(req, secret, credential, signed_headers) {
  const [, date, region, service, terminal] = credential.split('/');
  const url = new URL(req.url, 'http://placeholder');
  const path = url.pathname
    .split('/')
    .map((segment) => uri_encode(decodeURIComponent(segment)))
    .join('/');
  const query = [...url.searchParams.entries()]
    .map(([k, v]) => [uri_encode(k), uri_encode(v)])
    .sort((a, b) => (a[0] === b[0] ? (a[1] < b[1] ? -1 : 1) : a[0] < b[0] ? -1 : 1))
    .map(([k, v]) => `${k}=${v}`)
    .join('&');
  const names = signed_headers.split(';');
  const headers = names
    .map((name) => `${name}:${String(req.headers[name] ?? '').trim().replace(/\s+/g, ' ')}\n`)
    .join('');
  const canonical = [
    req.method,
    path,
    query,
    headers,
    signed_headers,
    req.headers['x-amz-content-sha256'],
  ].join('\n');
  const scope = [date, region, service, terminal].join('/');
  const to_sign = ['AWS4-HMAC-SHA256', req.headers['x-amz-date'], scope, sha256_hex(canonical)].join(
    '\n',
  );
  let key = hmac('AWS4' + secret, date);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, terminal);
  return hmac(key, to_sign).toString('hex');
}

function check_signature(req, access_key_id, secret) {
  const header = req.headers.authorization;
  if (!header) throw new S3Error('AccessDenied', 'Access Denied');
  const match =
    /^AWS4-HMAC-SHA256\s+Credential=([^,\s]+),\s*SignedHeaders=([^,\s]+),\s*Signature=([0-9a-f]+)$/.exec(
      header,
    );
  if (!match) throw new S3Error('AccessDenied', 'Only AWS Signature Version 4 is accepted');
  const [, credential, signed_headers, signature] = match;
  if (credential.split('/')[0] !== access_key_id) {
    throw new S3Error(
      'InvalidAccessKeyId',
      'The AWS Access Key Id you provided does not exist in our records.',
    );
  }
  const wanted = expected_signature(req, secret, credential, signed_headers);
  if (wanted.length !== signature.length ||
      !crypto.timingSafeEqual(Buffer.from(wanted), Buffer.from(signature))) {
    throw new S3Error(
      'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided.',
    );
  }
}

// Decodes an "aws-chunked" body: chunks of "<hex size>[;extensions]\r\n<data>\r\n",
// ended by a chunk of size 0 and optional trailer lines, which are dropped.
class ChunkDecoder extends Transform {
  constructor() {
    super();
    this.pending = Buffer.alloc(0);
    this.state = 'size'; // 'size' line, chunk 'data', the 'crlf' after it, or 'trailer'
    this.left = 0; // bytes of the current chunk's data still to come
  }

  _transform(data, _encoding, callback) {
    this.pending = Buffer.concat([this.pending, data]);
    try {
      this.consume();
      callback();
    } catch (err) {
      callback(err);
    }
  }

  consume() {
    for (;;) {
      if (this.state === 'trailer') {
        this.pending = Buffer.alloc(0);
        return;
      }
      if (this.state === 'data') {
        if (this.pending.length === 0) return;
        const take = Math.min(this.left, this.pending.length);
        this.push(this.pending.subarray(0, take));
        this.pending = this.pending.subarray(take);
        this.left -= take;
        if (this.left === 0) this.state = 'crlf';
        continue;
      }
      if (this.state === 'crlf') {
        if (this.pending.length < 2) return;
        if (this.pending.subarray(0, 2).toString() !== '\r\n') {
          throw new Error('malformed aws-chunked body');
        }
        this.pending = this.pending.subarray(2);
        this.state = 'size';
        continue;
      }
      const end = this.pending.indexOf('\r\n');
      if (end < 0) return;
      const size = parseInt(this.pending.subarray(0, end).toString().split(';')[0], 16);
      if (Number.isNaN(size)) throw new Error('malformed aws-chunked body');
      this.pending = this.pending.subarray(end + 2);
      this.left = size;
      this.state = size === 0 ? 'trailer' : 'data';
    }
  }

  _flush(callback) {
    callback(this.state === 'trailer' ? null : new Error('aws-chunked body ended early'));
  }
}

async function main() {
  const args = parse_args(process.argv.slice(2));
  const access_key_id = process.env.S3_SERVER_ACCESS_KEY_ID;
  const secret = process.env.S3_SERVER_SECRET_ACCESS_KEY;
  if (!access_key_id || !secret) {
    throw new Error('S3_SERVER_ACCESS_KEY_ID and S3_SERVER_SECRET_ACCESS_KEY must be set');
  }
  // s3rver knows one built-in key pair; only ours is to open the bucket.
  AWSAccount.DUMMY_ACCOUNT.revokeAccessKey('S3RVER');
  AWSAccount.DUMMY_ACCOUNT.createKeyPair(access_key_id, secret);

  const server = new S3rver({
    address: '127.0.0.1',
    port: args.port,
    directory: args.directory,
    silent: true,
    vhostBuckets: false,
    configureBuckets: [{ name: args.bucket }],
  });
  server.middleware.unshift(async (ctx, next) => {
    try {
      check_signature(ctx.req, access_key_id, secret);
    } catch (err) {
      process.stderr.write(`refused ${ctx.method} ${ctx.path}: ${err.code || err.message}\n`);
      throw err;
    }
    const sha = ctx.get('x-amz-content-sha256');
    if (sha.startsWith('STREAMING-')) {
      const decoded = ctx.get('x-amz-decoded-content-length');
      const decoder = new ChunkDecoder();
      ctx.req.on('error', (err) => decoder.destroy(err));
      ctx.req = ctx.req.pipe(decoder);
      ctx.req.headers = ctx.request.headers; // s3rver reads a few fields beside the stream
      ctx.request.headers['content-length'] = decoded;
      const encodings = ctx
        .get('content-encoding')
        .split(',')
        .map((e) => e.trim())
        .filter((e) => e && e !== 'aws-chunked');
      if (encodings.length) ctx.request.headers['content-encoding'] = encodings.join(', ');
      else delete ctx.request.headers['content-encoding'];
    }
    return next();
  });
  const { address, port } = await server.run();
  process.stdout.write(`listening ${address}:${port}\n`);
}

main().catch((err) => {
  process.stderr.write(`s3 test server: ${err.message}\n`);
  process.exit(1);
});
