// Secrets stay inside the real application: while it creates, fetches and deletes the vault key in the
// session's keyring, every readable /proc/*/cmdline and /proc/*/environ (the app, its web processes,
// the keyring daemon, the bus, the driver) is sampled, and the app's standard error is collected. No
// vault key (hex, base64, base64url, raw bytes) and no keyring password may appear in any of them.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { invoke, makeHome } from './harness.mjs';

// Distinct contents of the sampled files, each with the first place it was seen.
const seen = new Map();
const comms = new Set();
function sample() {
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let comm = '';
    try { comm = readFileSync(`/proc/${pid}/comm`, 'latin1').trim(); } catch { continue; }
    for (const file of ['cmdline', 'environ']) {
      try {
        const blob = readFileSync(`/proc/${pid}/${file}`, 'latin1');
        if (!seen.has(blob)) seen.set(blob, `${pid} (${comm}) ${file}`);
        comms.add(comm);
      } catch { /* gone, or not ours to read */ }
    }
  }
}

// The vault key the keyring holds now (its stored form is lowercase hex), or null.
function storedKey() {
  try {
    const hex = execFileSync('secret-tool', ['lookup', 'service', 'com.tavimoor.desktop.vault', 'account', 'chat-db-aes256-v1'],
      { encoding: 'latin1' }).trim();
    return hex || null;
  } catch { return null; }
}

function formsOf(hex) {
  const raw = Buffer.from(hex, 'hex');
  return {
    hex, 'upper hex': hex.toUpperCase(),
    base64: raw.toString('base64').replace(/=+$/, ''), base64url: raw.toString('base64url'),
    'raw bytes': raw.toString('latin1'),
  };
}

// The app's standard error: the driver starts the app, which writes into the driver's. harness.mjs's
// launch() lets the driver share ours; this one keeps what driver and app write.
const require = createRequire(path.join(process.env.STILLWEND_UI_DIR, 'package.json'));
const { remote } = await import(pathToFileURL(require.resolve('webdriverio')).href);

async function launchKeepingStderr(home) {
  const output = [];
  const port = await new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => { const p = srv.address().port; srv.close(() => resolve(p)); });
  });
  const env = { ...process.env, ...home, STILLWEND_TEST_HOOKS: '1' };
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  driver.stdout.on('data', (d) => output.push(d.toString('latin1')));
  driver.stderr.on('data', (d) => output.push(d.toString('latin1')));
  for (;;) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (up) break;
    assert.equal(driver.exitCode, null, 'WebKitWebDriver ended early');
    await new Promise((r) => setTimeout(r, 50));
  }
  const browser = await remote({
    hostname: '127.0.0.1', port, path: '/', logLevel: 'warn', connectionRetryCount: 0,
    capabilities: {
      'wdio:enforceWebDriverClassic': true,
      'webkitgtk:browserOptions': { binary: process.env.STILLWEND_BIN, args: ['--automation'] },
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
  };
  return { browser, close, output };
}

test('no vault key or keyring password on any command line, environment or standard error', async () => {
  const timer = setInterval(sample, 5);
  const keys = new Set();
  let output = [];
  try {
    // A settings file that cannot be read makes the app say so on standard error: proof that what it
    // writes there is collected.
    const home = makeHome();
    const privacyDir = path.join(home.XDG_DATA_HOME, 'com.tavimoor.desktop', 'privacy');
    mkdirSync(privacyDir, { recursive: true });
    writeFileSync(path.join(privacyDir, 'settings.json'), 'not json');
    const app = await launchKeepingStderr(home);
    output = app.output;
    try {
      for (let round = 0; round < 2; round++) {
        // Created (or fetched) at start-up and by the first seal; then deleted by delete-everything.
        const sealed = await invoke(app.browser, 'vault_encrypt_batch', { items: [`scan round ${round}`] });
        assert.equal(sealed.ok, true, JSON.stringify(sealed));
        const opened = await invoke(app.browser, 'vault_decrypt_batch', { items: sealed.value });
        assert.deepEqual(opened.value, [`scan round ${round}`]);
        const key = storedKey();
        assert.ok(key, 'the keyring holds the vault key');
        keys.add(key);
        const wiped = await invoke(app.browser, 'delete_all_local_data');
        assert.equal(wiped.ok, true, JSON.stringify(wiped));
        assert.equal(storedKey(), null);
      }
    } finally {
      await app.close();
    }
  } finally {
    clearInterval(timer);
    sample();
  }
  assert.equal(keys.size, 2);
  for (const c of ['stillwend', 'gnome-keyring-d', 'dbus-daemon', 'WebKitWebDriver'])
    assert.ok(comms.has(c), `sampled ${c}`);

  const needles = { 'e2e keyring password': 'throwaway-e2e-keyring' };
  for (const k of keys) for (const [form, v] of Object.entries(formsOf(k))) needles[`vault key ${form}`] = v;
  const errText = output.join('');
  assert.match(errText, /The privacy settings file could not be read/);
  const hits = [];
  for (const [what, needle] of Object.entries(needles)) {
    for (const [blob, where] of seen) if (blob.includes(needle)) hits.push(`${what} in ${where}`);
    if (errText.includes(needle)) hits.push(`${what} in standard error`);
  }
  console.log(`[scan] ${seen.size} distinct command lines and environments, ${errText.length} bytes of standard error, ${hits.length} hits`);
  assert.deepEqual(hits, []);
});
