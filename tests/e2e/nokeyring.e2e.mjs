// The chat screen on a desktop where no keyring service runs (a session bus with nothing on it and no
// service activation; run by run-e2e.sh --no-keyring): it names the cause in one sentence and points to
// Private Session, which then works without a keyring.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fixtureHome } from './fixture_home.mjs';
import { launch, leaveBootScreen } from './harness.mjs';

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
