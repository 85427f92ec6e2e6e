// The chat screen on a desktop where no keyring service runs (a session bus with nothing on it and no
// service activation; run by run-e2e.sh --no-keyring): it names the cause in one sentence and points to
// Private Session, which then works without a keyring.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fixtureHome } from './fixture_home.mjs';
import { artifactsDir, launch, leaveBootScreen } from './harness.mjs';

async function shot(browser, name) {
  mkdirSync(artifactsDir, { recursive: true });
  writeFileSync(path.join(artifactsDir, name), Buffer.from(await browser.takeScreenshot(), 'base64'));
}

const T = { timeout: 120000, interval: 100 };
const NO_KEYRING = 'No keyring service (Secret Service) is running on this desktop, so chats cannot be encrypted and saved; '
  + 'use Private Session, which keeps chats in memory only and needs no keyring.';

async function banner(browser) {
  return browser.execute(() => document.querySelector('.shell-error')?.textContent ?? null);
}

test('without a keyring service the chat screen names the cause and Private Session works', async () => {
  const fx = await fixtureHome();
  const { browser, close } = await launch(fx.home);
  try {
    await leaveBootScreen(browser);

    // Loading the chats needs the vault key: the screen says why it cannot, and what to use instead.
    await browser.waitUntil(async () => (await banner(browser)) !== null, T);
    assert.equal(await banner(browser), NO_KEYRING);
    // A new chat fails for the same reason, and says so.
    const fresh = await browser.$('.sidebar-new');
    await fresh.waitForClickable(T);
    await fresh.click();
    // The attempt has ended once the button is usable again; the banner then tells its outcome.
    await fresh.waitForClickable(T);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await banner(browser), NO_KEYRING);
    await shot(browser, 'screens-no-keyring.png');

    // The privacy dialog's storage card says the chats are not saved, rather than still starting.
    await (await browser.$('.footer-cell')).click();
    const storage = () => browser.execute(() => document.querySelector('[data-card="storage"] .privacy-card-main')?.textContent ?? null);
    await browser.waitUntil(async () => (await storage()) === 'Not Saved · No Keyring Service', T);
    await shot(browser, 'screens-no-keyring-privacy.png');
    await (await browser.$('button[aria-label="Close Privacy Shield"]')).click();

    // Private Session needs no keyring: the message input is there.
    const priv = await browser.$('.sidebar-private');
    await priv.waitForClickable(T);
    await priv.click();
    await (await browser.$('textarea[aria-label="Message input"]')).waitForExist(T);
    assert.equal(await banner(browser), null);
  } finally {
    await close();
    await fx.stop();
  }
});
