// A locked keyring in the real window, in a D-Bus session of its own (run-e2e.sh with this file alone):
// the keyring's unlock prompt that Retry opens stays open, and no other test may share that keyring.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fixtureHome } from './fixture_home.mjs';
import { artifactsDir, launch } from './harness.mjs';

const T = { timeout: 30000, interval: 50 };

async function shot(browser, name) {
  mkdirSync(artifactsDir, { recursive: true });
  writeFileSync(path.join(artifactsDir, name), Buffer.from(await browser.takeScreenshot(), 'base64'));
}

const texts = (browser, selector) =>
  browser.execute((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), selector);


// The test keyring of run-e2e.sh (a throwaway password for a throwaway keyring).
const TEST_KEYRING_PASSWORD = 'throwaway-e2e-keyring';
const gdbus = (...args) => execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', ...args], { encoding: 'utf8' });
const lockKeyring = () => gdbus('--object-path', '/org/freedesktop/secrets', '--method', 'org.freedesktop.Secret.Service.Lock',
  "['/org/freedesktop/secrets/aliases/default']");
const keyringLocked = () => gdbus('--object-path', '/org/freedesktop/secrets/aliases/default', '--method',
  'org.freedesktop.DBus.Properties.Get', 'org.freedesktop.Secret.Collection', 'Locked').includes('true');
const unlockKeyring = () => execFileSync('gnome-keyring-daemon', ['--unlock'], { input: TEST_KEYRING_PASSWORD, stdio: ['pipe', 'ignore', 'ignore'] });

test('a locked keyring: the screen says so, names Private Session, and Retry asks the keyring to unlock', { timeout: 300000 }, async () => {
  const { home, stop } = await fixtureHome({ installed: true });
  lockKeyring();
  assert.equal(keyringLocked(), true);
  const { browser, close } = await launch(home);
  try {
    const open = await browser.$('button.boot-open');
    await open.waitForExist(T);
    await browser.waitUntil(async () => {
      const agree = await browser.$('.boot-agree input');
      if ((await agree.isExisting()) && !(await agree.isSelected())) await agree.click();
      return open.isEnabled();
    }, { timeout: 90000, interval: 250 });
    await open.click();
    await browser.waitUntil(async () => (await texts(browser, '.shell-error')).length > 0, T);
    assert.deepEqual(await texts(browser, '.shell-error'), ['Could not load local encrypted chats: the OS keyring is locked. '
      + 'Retry asks the keyring to unlock (it shows its own password prompt), or use Private Session, which keeps chats in '
      + 'memory only and needs no keyring.']);
    assert.ok(await browser.$('button=Use Private Session').isExisting());
    // The storage card says what is the matter instead of "Initializing Keychain...".
    await (await browser.$('.footer-cell')).click();
    await browser.waitUntil(async () => (await texts(browser, '[data-card="storage"] .privacy-card-main'))[0] === 'Keyring Locked · Chats Not Saved', T);
    await shot(browser, 'screens-keyring-locked-privacy.png');
    await (await browser.$('button[aria-label="Close Privacy Shield"]')).click();
    await shot(browser, 'screens-keyring-locked.png');

    // Retry asks the keyring to unlock: the keyring shows its own password prompt (on this test's X
    // display, where no one answers it) and the screen waits for it, saying so.
    await (await browser.$('button=Retry Loading Chats')).click();
    await browser.waitUntil(() => browser.$('button=Waiting for the Keyring to Unlock...').isExisting(), T);
    await shot(browser, 'screens-keyring-unlock-asked.png');
    // Private Session still works meanwhile.
    await (await browser.$('button=Use Private Session')).click();
    await (await browser.$('textarea[aria-label="Message input"]')).waitForExist(T);
  } finally {
    if (keyringLocked()) unlockKeyring();
    await close();
    await stop();
  }
});
