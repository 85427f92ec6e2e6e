// A fresh home for an end-to-end test with the tiny fixture models as this machine's certified plan:
// a signed test catalog cached in the app-data directory, the test-only settings, and the loopback HTTPS
// release host (tests/servers/release_host.py) serving the catalog, the model files and, on request, a
// signed update.
//
//   const { home, host, models, stop } = await fixtureHome({ installed: true });
//   const { browser, close } = await launch(home);
//
// options:
//   installed  true (default): the plan's files and the vision model's files are in the models directory,
//              so the engine can start; false: they are only on the release host, to be downloaded.
//   gpu        true: the machine counts a GPU (Mesa's software Vulkan device, allowed through the test
//              hooks, with a render node the probe finds in a folder of the test's own), and the plans
//              are that machine's.
//   update     a version such as '0.2.0': the release host announces a signed package of that version
//              (the install replaces home's STILLWEND_TEST_INSTALL_DIR, never the build's directory);
//              '0.1.0' announces the running version (up to date). Without it the manifest is missing
//              and the check fails with the host's 404.
// models: plan (quality/fast ids, displayName, filename), vision (id, displayName, filename,
//   projectorFilename: the fixture chat model with its projector, chosen with select_certified_model),
//   fixtures (paths of the chat model, projector, draft and a non-GGUF file, chatSha256), tier,
//   appData (the application-data directory; models are in appData/models), downloads, documents,
//   script ({thinking, answer}: what the fixture chat model writes to any chat).
// host: port, root (served files: /stillwend/models/<name> is root/<name>), requests() (one
//   "host path range" line per request), connections() (connections accepted), clearRequests().
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { makeHome } from './harness.mjs';

// Set by the window tests (tests/e2e/CMakeLists.txt); by hand, found beside STILLWEND_BIN in the build folder.
const buildDir = process.env.STILLWEND_BIN ? path.dirname(process.env.STILLWEND_BIN) : undefined;
const tool = process.env.STILLWEND_E2E_FIXTURE ?? (buildDir && path.join(buildDir, 'tests/e2e/e2e_fixture'));
const cache = process.env.STILLWEND_E2E_FIXTURE_CACHE ?? (buildDir && path.join(buildDir, 'e2e-fixtures'));
const serverScript = process.env.STILLWEND_RELEASE_HOST_SCRIPT ?? fileURLToPath(new URL('../servers/release_host.py', import.meta.url));
// The fixture tool finds the llama.cpp vocabulary through its build tree (tests/support/test_paths.h),
// the one it was built in (<build>/tests/e2e/e2e_fixture) unless STILLWEND_BUILD_DIR says otherwise.
const toolEnv = tool && { ...process.env, STILLWEND_BUILD_DIR: process.env.STILLWEND_BUILD_DIR ?? path.resolve(path.dirname(tool), '..', '..') };

// What the fixture chat model writes after any ChatML prompt (tests/fixtures/README.md).
const script = { thinking: 'Let me think.', answer: 'Hello, wörld! The end.' };

function lines(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter((l) => l.length > 0);
}

function startHost(fx, work) {
  const log = path.join(work, 'requests.log');
  const connectionLog = path.join(work, 'connections.log');
  writeFileSync(log, '');
  writeFileSync(connectionLog, '');
  const child = spawn('python3', [serverScript, '--root', fx.root, '--cert', fx.cert, '--key', fx.key, '--log', log,
    '--connections', connectionLog], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const rl = createInterface({ input: child.stdout });
    const timer = setTimeout(() => { child.kill('SIGTERM'); reject(new Error('the release host did not start')); }, 15000);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`the release host ended (${code})`)); });
    rl.once('line', (line) => {
      clearTimeout(timer);
      const m = /^PORT (\d+)$/.exec(line);
      if (!m) { child.kill('SIGTERM'); reject(new Error(`the release host said: ${line}`)); return; }
      child.removeAllListeners('exit');
      resolve({
        child,
        port: Number(m[1]),
        root: fx.root,
        requests: () => lines(log),
        connections: () => lines(connectionLog).length,
        clearRequests: () => { writeFileSync(log, ''); writeFileSync(connectionLog, ''); },
      });
    });
  });
}

export async function fixtureHome({ installed = true, update, gpu = false } = {}) {
  if (!tool || !cache || !serverScript) {
    throw new Error('STILLWEND_BIN (or STILLWEND_E2E_FIXTURE and STILLWEND_E2E_FIXTURE_CACHE) must be set');
  }
  const home = makeHome();
  // The desktop's Downloads and Documents folders, as a user's session has them.
  for (const d of ['Downloads', 'Documents']) mkdirSync(path.join(home.HOME, d));
  writeFileSync(path.join(home.XDG_CONFIG_HOME, 'user-dirs.dirs'),
    'XDG_DOWNLOAD_DIR="$HOME/Downloads"\nXDG_DOCUMENTS_DIR="$HOME/Documents"\n');
  const work = path.join(home.HOME, 'e2e-fixture');
  const appData = path.join(home.XDG_DATA_HOME, 'com.tavimoor.desktop');
  const args = ['--work', work, '--app-data', appData, '--cache', cache];
  if (installed) args.push('--installed');
  if (update) args.push('--update', update);
  if (gpu) args.push('--gpu');
  let fx;
  try {
    fx = JSON.parse(execFileSync(tool, args, { encoding: 'utf8', env: toolEnv, stdio: ['ignore', 'pipe', 'inherit'] }));
  } catch (e) {
    rmSync(home.HOME, { recursive: true, force: true });
    throw e;
  }
  const host = await startHost(fx, work);
  Object.assign(home, {
    STILLWEND_TEST_CONNECT_TO: `${fx.releaseHost}=${host.port},${fx.mirrorHost}=${host.port}`,
    STILLWEND_TEST_CA_FILE: fx.caFile,
    STILLWEND_TEST_CATALOG_PUBLIC_KEY: fx.catalogPublicKey,
    STILLWEND_TEST_BUILTIN_SHA256: fx.builtinSha256,
    STILLWEND_TEST_INSTALL_DIR: fx.installDir,
  });
  if (gpu) {
    // GL stays in software as before: only the probe is shown a render node.
    Object.assign(home, { STILLWEND_TEST_DEVICE_DIR: fx.deviceDir, STILLWEND_TEST_SOFTWARE_GPU: '1', LIBGL_ALWAYS_SOFTWARE: '1' });
  }
  const stop = async () => {
    if (host.child.exitCode === null) {
      const ended = new Promise((r) => host.child.once('exit', r));
      host.child.kill('SIGTERM');
      await ended;
    }
    // The window's helper processes may still write their caches for a moment after the app ended.
    for (let i = 0; existsSync(home.HOME); i++) {
      try {
        rmSync(home.HOME, { recursive: true, force: true, maxRetries: 5, retryDelay: 50 });
      } catch (e) {
        if (i >= 20) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  };
  const models = {
    plan: fx.plan, vision: fx.vision, fixtures: fx.fixtures, tier: fx.tier, appData, script,
    downloads: path.join(home.HOME, 'Downloads'), documents: path.join(home.HOME, 'Documents'),
  };
  const { child: _child, ...hostView } = host;
  return { home, host: hostView, models, stop };
}
