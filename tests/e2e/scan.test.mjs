// Secrets stay inside the real application: while it creates, fetches and deletes the vault key in the
// session's keyring, every readable /proc/*/cmdline and /proc/*/environ (the app, its web processes,
// the keyring daemon, the bus, the driver) is sampled, and the app's standard error is collected. No
// vault key (hex, base64, base64url, raw bytes) and no keyring password may appear in any of them.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invoke, launch, makeHome } from './harness.mjs';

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
    const app = await launch(home, undefined, { keepOutput: true });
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
