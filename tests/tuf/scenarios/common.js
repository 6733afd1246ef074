// Shared pieces of the scenarios.
import { M } from '../lib/harness.js';

export { M, optional } from '../lib/harness.js';
export { DAY, quoteSegment } from '../lib/repo.js';

// The requests of a first refresh against a repository at version 1 of everything.
export const FRESH = [M('2.root.json'), M('timestamp.json'), M('1.snapshot.json'), M('1.targets.json')];
// A refresh that finds nothing new.
export const UNCHANGED = [M('2.root.json'), M('timestamp.json')];
export const ALL1 = { root: 1, timestamp: 1, snapshot: 1, targets: 1 };

export function scenario(name, run) {
  return { name, run };
}

// One scenario per case: `${base}[${case.name}]`.
export function table(base, cases, run) {
  return cases.map((c) => scenario(`${base}[${c.name}]`, (t) => run(t, c)));
}

export async function initClient(t) {
  t.expect(await t.init(), { code: 0, requests: [], local: { root: 1 } });
}

// init, then a first refresh that must succeed.
export async function freshRefresh(t) {
  await initClient(t);
  t.expect(await t.refresh(), { code: 0, requests: FRESH, local: ALL1 });
}

// A copy of `bytes` with one whitespace character moved: same length, same
// JSON, same signatures, other hashes.
export function sameLengthOtherBytes(bytes) {
  const s = bytes.toString('utf8');
  const i = s.indexOf('\n ');
  if (i < 0) throw new Error('no whitespace to move');
  return Buffer.from(s.slice(0, i) + ' \n' + s.slice(i + 2), 'utf8');
}

// The same signature hex with its first digit changed.
export function corrupt(sigHex) {
  return (sigHex[0] === '0' ? '1' : '0') + sigHex.slice(1);
}

// A delegated role "role1" (all paths) holding file.txt.
export function withRole1(r) {
  r.delegate('targets', 'role1');
  r.addTarget('file.txt', 'delegated\n', { role: 'role1' });
}

// Where a fresh client must stop when the first new version of `role` is
// bad (root: version 2; role1 is reached by downloading file.txt).
export const STOPS_AT = {
  root: { file: '2.root.json', requests: [M('2.root.json')], local: { root: 1 } },
  timestamp: { file: 'timestamp.json', requests: FRESH.slice(0, 2), local: { root: 1 } },
  snapshot: { file: '1.snapshot.json', requests: FRESH.slice(0, 3), local: { root: 1, timestamp: 1 } },
  targets: { file: '1.targets.json', requests: FRESH, local: { root: 1, timestamp: 1, snapshot: 1 } },
  role1: { file: '1.role1.json', requests: [...FRESH, M('1.role1.json')], local: ALL1 },
};

// Publishes the first new version of `role` with publish options `opts`.
export function publishBad(repo, role, opts) {
  if (role === 'root') repo.bump('root', opts);
  else repo.publish(role, opts);
}

// init, then the run that must fail at `role`.
export async function expectStopAt(t, role) {
  await initClient(t);
  const { requests, local } = STOPS_AT[role];
  if (role === 'role1') {
    t.expect(await t.download(['file.txt']), { code: 1, requests, local, targets: [] });
  } else {
    t.expect(await t.refresh(), { code: 1, requests, local });
  }
}
