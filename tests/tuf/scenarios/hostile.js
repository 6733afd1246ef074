// Hostile servers: bodies beyond the size limits (exactly at the limit is
// fine), endless bodies, drip-feeding and stalled answers, HTTP errors.
import { drip, endless, stall, status, truncated } from '../lib/server.js';
import { ALL1, FRESH, M, STOPS_AT, expectStopAt, initClient, table } from './common.js';

// Default limits when no length is listed for the file.
const LIMITS = { root: 512000, timestamp: 16384, snapshot: 2000000, targets: 5000000 };

const SUCCESS = {
  root: { requests: [M('2.root.json'), M('3.root.json'), ...FRESH.slice(1)], local: { ...ALL1, root: 2 } },
  timestamp: { requests: FRESH, local: ALL1 },
  snapshot: { requests: FRESH, local: ALL1 },
  targets: { requests: FRESH, local: ALL1 },
};

const limits = table(
  'test_metadata_length_limits',
  Object.keys(LIMITS).flatMap((role) => [
    { name: `${role}_at_limit`, role, size: LIMITS[role], ok: true },
    { name: `${role}_over_limit`, role, size: LIMITS[role] + 1, ok: false },
  ]),
  async (t, c) => {
    const repo = await t.repository();
    if (c.role === 'root') repo.root.version += 1;
    repo.publishPadded(c.role, c.size);
    if (c.ok) {
      await initClient(t);
      t.expect(await t.refresh(), { code: 0, ...SUCCESS[c.role] });
    } else {
      await expectStopAt(t, c.role);
    }
  },
);

// An endless body in place of the first new version of a role: the client
// aborts it at the limit (or at the length its listing role gives).
const ENDLESS = [
  { name: 'root', role: 'root' },
  { name: 'timestamp', role: 'timestamp' },
  { name: 'snapshot', role: 'snapshot' },
  { name: 'snapshot_beyond_declared_length', role: 'snapshot', hashes: true },
  { name: 'targets', role: 'targets' },
  { name: 'targets_beyond_declared_length', role: 'targets', hashes: true },
];

const endlessBodies = table('test_endless_metadata', ENDLESS, async (t, c) => {
  const repo = await t.repository({ hashes: c.hashes });
  const file = STOPS_AT[c.role].file;
  if (c.role === 'root') repo.bump('root');
  const h = t.server.hook(M(file), endless({ prefix: repo.files.get(M(file)) }));
  await expectStopAt(t, c.role);
  t.check(!h.state.completed, 'the client read the endless body to its end instead of aborting it');
});

// Slow answers are cut off by the client's low-speed timeout.
const SLOW = [
  { name: 'root_drip', role: 'root', how: 'drip' },
  { name: 'timestamp_drip', role: 'timestamp', how: 'drip' },
  { name: 'timestamp_no_answer', role: 'timestamp', how: 'stall' },
  { name: 'snapshot_drip', role: 'snapshot', how: 'drip' },
  { name: 'targets_drip', role: 'targets', how: 'drip' },
  { name: 'target_drip', role: 'target', how: 'drip' },
];

const slow = table('test_slow_server', SLOW, async (t, c) => {
  const repo = await t.repository({}, (r) => r.addTarget('file.txt', 'x'.repeat(2000)));
  if (c.role === 'target') {
    const [url] = repo.targetUrls('file.txt');
    t.server.hook(url, drip(repo.files.get(url)));
    await initClient(t);
    t.expect(await t.download(['file.txt']), { code: 1, requests: [...FRESH, url], local: ALL1, targets: [] });
    return;
  }
  if (c.role === 'root') repo.bump('root');
  const file = M(STOPS_AT[c.role].file);
  t.server.hook(file, c.how === 'drip' ? drip(repo.files.get(file)) : stall());
  await expectStopAt(t, c.role);
});

// Error answers end the refresh at once: no retry, no other request.
const HTTP_ERRORS = [
  { name: 'timestamp_404', role: 'timestamp', answer: () => status(404) },
  { name: 'timestamp_403', role: 'timestamp', answer: () => status(403) },
  { name: 'timestamp_500', role: 'timestamp', answer: () => status(500) },
  { name: 'snapshot_404', role: 'snapshot', answer: () => status(404) },
  { name: 'snapshot_503', role: 'snapshot', answer: () => status(503) },
  { name: 'targets_502', role: 'targets', answer: () => status(502) },
  { name: 'snapshot_connection_dropped', role: 'snapshot', answer: (b) => truncated(b, b.length >> 1) },
  { name: 'delegated_404', role: 'role1', answer: () => status(404) },
];

const httpErrors = table('test_http_errors', HTTP_ERRORS, async (t, c) => {
  const repo = await t.repository({}, (r) => {
    r.delegate('targets', 'role1');
    r.addTarget('file.txt', 'delegated\n', { role: 'role1' });
  });
  const file = M(STOPS_AT[c.role].file);
  t.server.hook(file, c.answer(repo.files.get(file)));
  await expectStopAt(t, c.role);
});

export default [...limits, ...endlessBodies, ...slow, ...httpErrors];
