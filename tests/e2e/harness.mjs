// Starts the real application under WebKitWebDriver with a private HOME and XDG folders.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const uiDir = process.env.STILLWEND_UI_DIR;
const appBinary = process.env.STILLWEND_BIN;
if (!uiDir || !appBinary) throw new Error('STILLWEND_UI_DIR and STILLWEND_BIN must be set');
const require = createRequire(path.join(uiDir, 'package.json'));
const { remote } = await import(pathToFileURL(require.resolve('webdriverio')).href);

// The project's version as CMakeLists.txt states it: every place the application shows its version
// must show this one.
export const appVersion = (() => {
  const cmake = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8');
  const m = /^project\(stillwend VERSION (\d+\.\d+\.\d+)/m.exec(cmake);
  if (!m) throw new Error('CMakeLists.txt names no project version');
  return m[1];
})();

export const artifactsDir = process.env.STILLWEND_ARTIFACTS ?? path.join(os.tmpdir(), 'stillwend-artifacts');

// A fresh home with its own data, config and cache folders.
export function makeHome() {
  const home = mkdtempSync(path.join(os.tmpdir(), 'stillwend-e2e-'));
  const dirs = {
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  return dirs;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child) {
  for (;;) {
    if (child.exitCode !== null) throw new Error('WebKitWebDriver ended early');
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The backtraces of every core file in `dir` (gdb in batch mode), printed and saved to the artefacts
// folder; the cores themselves are removed. Empty when nothing crashed.
export function crashReport(dir, binary = appBinary) {
  let report = '';
  for (const name of readdirSync(dir).filter((n) => n.startsWith('core'))) {
    const core = path.join(dir, name);
    let text;
    try {
      text = execFileSync('gdb', ['-batch', '-nx', '-ex', 'set pagination off', '-ex', 'info threads', '-ex', 'bt',
        '-ex', 'thread apply all bt 8', binary, core], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 64 << 20 });
    } catch (e) {
      text = `gdb could not read ${name}: ${e.message}\n${e.stdout ?? ''}`;
    }
    rmSync(core, { force: true });
    report += `---- crash of the application (${name}) ----\n${text}\n`;
  }
  if (report) {
    process.stderr.write(report);
    mkdirSync(artifactsDir, { recursive: true });
    writeFileSync(path.join(artifactsDir, `crash-${Date.now()}.txt`), report);
  }
  return report;
}

function findFiles(dir, name, out = []) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) findFiles(p, name, out);
    else if (entry.name.startsWith(name)) out.push(p);
  }
  return out;
}

// chat_history.db of a home with its journal, WAL and SHM: every file that can hold its bytes.
export function databaseFiles(home) {
  return findFiles(home.HOME, 'chat_history.db').filter((p) => statSync(p).isFile());
}

// Launches the app for automation (`binary`: another build, for benchmarks); resolves when its page has
// the bridge object. The application runs in a folder of its own with core dumps on (test builds only), so
// a crash leaves its backtrace: close() prints it, crashReport() gives it at any time. The driver starts
// the app, which writes into the driver's standard output and error: they are this process's, or with
// `keepOutput` collected in `output` (a list of chunks) instead.
export async function launch(home, binary = appBinary, { keepOutput = false } = {}) {
  const port = await freePort();
  const crashDir = mkdtempSync(path.join(os.tmpdir(), 'stillwend-crash-'));
  // No GL shader cache: the web process of a closed window may still be writing it while a test removes
  // its home.
  const env = { ...process.env, ...home, STILLWEND_TEST_HOOKS: '1', STILLWEND_TEST_CORE_DUMPS: '1', MESA_SHADER_CACHE_DISABLE: 'true' };
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'],
    { env, cwd: crashDir, stdio: ['ignore', keepOutput ? 'pipe' : 'inherit', keepOutput ? 'pipe' : 'inherit'] });
  const output = [];
  if (keepOutput) for (const stream of [driver.stdout, driver.stderr]) stream.on('data', (d) => output.push(d.toString('latin1')));
  await waitForPort(port, driver);
  const browser = await remote({
    hostname: '127.0.0.1',
    port,
    path: '/',
    logLevel: 'warn',
    connectionRetryCount: 0,
    capabilities: {
      'wdio:enforceWebDriverClassic': true,
      'webkitgtk:browserOptions': { binary, args: ['--automation'] },
    },
  });
  await browser.waitUntil(
    () => browser.execute(() => document.readyState === 'complete' && '__STILLWEND__' in window),
    { timeout: 120000, interval: 100, timeoutMsg: 'the page never loaded with the bridge' },
  );
  const close = async () => {
    try { await browser.closeWindow(); } catch { /* the app is already gone */ }
    try { await browser.deleteSession(); } catch { /* ditto */ }
    driver.kill('SIGTERM');
    await new Promise((r) => (driver.exitCode !== null ? r() : driver.once('exit', r)));
    crashReport(crashDir, binary);
    rmSync(crashDir, { recursive: true, force: true });
  };
  // The application's own process (WebKitWebDriver's child running the binary), for tests that kill it.
  // A binary rebuilt meanwhile leaves the running one's link as "PATH (deleted)": it still runs.
  const appPid = () => {
    for (const entry of readdirSync(`/proc/${driver.pid}/task`)) {
      const children = readFileSync(`/proc/${driver.pid}/task/${entry}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
      for (const pid of children) {
        try {
          if (readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, '') === realpathSync(binary)) return Number(pid);
        } catch { /* gone meanwhile */ }
      }
    }
    return null;
  };
  return { browser, close, appPid, output, crashReport: () => crashReport(crashDir, binary) };
}

// Runs `bridge.invoke(cmd, args)` in the page: {ok, value, type} with the rejection's type kept.
export function invoke(browser, cmd, args = {}) {
  return browser.executeAsync((c, a, done) => {
    window.__STILLWEND__.invoke(c, a).then(
      (value) => done({ ok: true, value }),
      (error) => done({ ok: false, value: typeof error === 'string' ? error : String(error), type: typeof error }),
    );
  }, cmd, args);
}

// Waits on the boot screen until its open button can be pressed: accepts the disclaimer once and waits
// for the engine; returns the button. (Benchmarks pass longer limits and a shorter interval.)
export async function bootScreenReady(browser, { appear = 120000, ready = 90000, interval = 250 } = {}) {
  const open = await browser.$('button.boot-open');
  await open.waitForExist({ timeout: appear, interval: 50 });
  // The boot screen asks for the disclaimer until it was accepted once; the engine loads meanwhile.
  await browser.waitUntil(async () => {
    const agree = await browser.$('.boot-agree input');
    if ((await agree.isExisting()) && !(await agree.isSelected())) {
      await agree.scrollIntoView();
      await agree.click();
    }
    return open.isEnabled();
  }, { timeout: ready, interval });
  return open;
}

// Leaves the boot screen: accepts the disclaimer once, waits for the engine, presses the open button.
export async function leaveBootScreen(browser) {
  const open = await bootScreenReady(browser);
  await open.scrollIntoView();
  await open.click();
}

// From the boot screen into the chat.
export async function enterChat(browser) {
  await leaveBootScreen(browser);
  await browser.waitUntil(async () => {
    if (await browser.$('textarea[aria-label="Message input"]').isExisting()) return true;
    // The throwaway keyring daemon can answer its first request late; the screen offers a retry.
    const retry = await browser.$('button=Retry Loading Chats');
    if (await retry.isExisting()) await retry.click();
    return false;
  }, { timeout: 120000, interval: 500 });
}
