#!/usr/bin/env node
// A conformance client on tuf-js's Updater, speaking the same command line as
// tools/tuf-conformance-client:
//
//   tufjs_client.mjs --metadata-dir DIR init TRUSTED_ROOT
//   tufjs_client.mjs --metadata-url URL --metadata-dir DIR refresh
//   tufjs_client.mjs --metadata-url URL --metadata-dir DIR --target-name T [--target-name T ...]
//                    --target-dir TDIR --target-base-url URL download
//
// Exit status 0 on success, 1 on any failure. tuf-js runs with its defaults,
// except that TUF_CLIENT_LOW_SPEED_SECONDS (if set) becomes its fetch timeout.
// The harness calls run() in its own process (lib/harness.js) instead of
// starting a node for each step, unless the step needs a faked clock.
// It validates the harness; its known deviations are listed in
// tufjs_expected_failures.mjs.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { Metadata } from '@tufjs/models';
import { Updater } from 'tuf-js';

class UsageError extends Error {}

function parseArgs(argv) {
  const opts = { targetNames: [] };
  let i = 0;
  while (i < argv.length && argv[i].startsWith('--')) {
    const flag = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new UsageError(`${flag} needs a value`);
    switch (flag) {
      case '--metadata-dir':
        opts.metadataDir = value;
        break;
      case '--metadata-url':
        opts.metadataUrl = value;
        break;
      case '--target-name':
        opts.targetNames.push(value);
        break;
      case '--target-dir':
        opts.targetDir = value;
        break;
      case '--target-base-url':
        opts.targetBaseUrl = value;
        break;
      default:
        throw new UsageError(`unknown option ${flag}`);
    }
    i += 2;
  }
  opts.command = argv[i];
  opts.args = argv.slice(i + 1);
  if (!opts.metadataDir) throw new UsageError('--metadata-dir is required');
  return opts;
}

function config(env) {
  const seconds = Number(env.TUF_CLIENT_LOW_SPEED_SECONDS);
  return Number.isFinite(seconds) && seconds > 0 ? { fetchTimeout: seconds * 1000 } : {};
}

function init(opts) {
  if (opts.args.length !== 1) throw new UsageError('init takes the path of the trusted root');
  const bytes = fs.readFileSync(opts.args[0]);
  const root = Metadata.fromJSON('root', JSON.parse(bytes.toString('utf8')));
  root.verifyDelegate('root', root);
  fs.mkdirSync(opts.metadataDir, { recursive: true });
  fs.writeFileSync(path.join(opts.metadataDir, 'root.json'), bytes);
}

async function refresh(opts, env) {
  if (!opts.metadataUrl) throw new UsageError('--metadata-url is required');
  const updater = new Updater({
    metadataDir: opts.metadataDir,
    metadataBaseUrl: opts.metadataUrl,
    config: config(env),
  });
  await updater.refresh();
}

async function download(opts, env) {
  if (!opts.metadataUrl || !opts.targetDir || !opts.targetBaseUrl || opts.targetNames.length === 0) {
    throw new UsageError('download needs --metadata-url, --target-name, --target-dir and --target-base-url');
  }
  const updater = new Updater({
    metadataDir: opts.metadataDir,
    metadataBaseUrl: opts.metadataUrl,
    targetDir: opts.targetDir,
    targetBaseUrl: opts.targetBaseUrl,
    config: config(env),
  });
  for (const name of opts.targetNames) {
    const info = await updater.getTargetInfo(name);
    if (!info) throw new Error(`target ${JSON.stringify(name)} not found`);
    if (!(await updater.findCachedTarget(info))) await updater.downloadTarget(info);
  }
}

// One run of the client: `argv` as on its command line, `env` as its
// environment. Resolves to the exit status and what the client says on
// standard error; never rejects.
export async function run(argv, env) {
  try {
    const opts = parseArgs(argv);
    switch (opts.command) {
      case 'init':
        init(opts);
        break;
      case 'refresh':
        await refresh(opts, env);
        break;
      case 'download':
        await download(opts, env);
        break;
      default:
        throw new UsageError(`unknown command ${opts.command}`);
    }
    return { code: 0, stderr: '' };
  } catch (err) {
    return { code: 1, stderr: `tufjs_client: ${err?.message ?? err}\n` };
  }
}

// Started as a program.
if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) {
  const { code, stderr } = await run(process.argv.slice(2), process.env);
  process.stderr.write(stderr);
  process.exit(code);
}
