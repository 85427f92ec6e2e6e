// The appliance dialog through the real window: pairing with the loopback test appliance by its one-time
// code, the header's state, a re-verification that succeeds and one the appliance spoils, and unpairing.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { fixtureHome } from './fixture_home.mjs';
import { enterChat, launch } from './harness.mjs';

const T = { timeout: 120000, interval: 100 };
const CODE = 'amber river stone cloud seven lamp';
const applianceScript = fileURLToPath(new URL('../servers/spark_appliance.py', import.meta.url));

// Starts the test appliance; its one-time code goes on standard input, never on the command line.
function startAppliance(code) {
  const child = spawn('python3', [applianceScript], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.end(`${code}\n`);
  const lines = createInterface({ input: child.stdout });
  const port = new Promise((resolve, reject) => {
    child.once('exit', (rc) => reject(new Error(`test appliance ended (${rc})`)));
    lines.once('line', (line) => (line.startsWith('PORT ') ? resolve(Number(line.slice(5))) : reject(new Error(line))));
  });
  const stop = () => new Promise((r) => {
    if (child.exitCode !== null) return r();
    child.once('exit', r);
    child.kill('SIGTERM');
  });
  return { port, stop };
}

async function control(port, change) {
  const res = await fetch(`http://127.0.0.1:${port}/_control`, { method: 'POST', body: JSON.stringify(change) });
  assert.equal(res.ok, true);
}

const inDialog = async (browser, selector) => (await browser.$('dialog[data-dialog="spark"]')).$(selector);
const textOf = (browser, selector) =>
  browser.execute((s) => document.querySelector(`dialog[data-dialog="spark"] ${s}`)?.textContent ?? null, selector);
const headerSpark = (browser) =>
  browser.execute(() => [...document.querySelectorAll('.chat-header .header-button')].map((b) => b.textContent.trim())
    .find((t) => t.startsWith('Spark')) ?? null);

test('pairs the real window with the test appliance, verifies it and unpairs it', async () => {
  const { home, models, stop } = await fixtureHome({ installed: true });
  const appliance = startAppliance(CODE);
  let app;
  try {
    const port = await appliance.port;
    app = await launch(home);
    const { browser } = app;
    await enterChat(browser);
    assert.equal(await headerSpark(browser), 'Spark');
    await (await (await browser.$('.chat-header')).$('button*=Spark')).click();
    const address = await inDialog(browser, 'input[name="baseUrl"]');
    await address.waitForEnabled(T);
    assert.equal(await textOf(browser, '[data-fp="laptop"]'), 'Created on first pair');
    await address.setValue(`http://127.0.0.1:${port}`);
    await (await inDialog(browser, 'input[name="pairingCode"]')).setValue(`  ${CODE} `);
    await (await inDialog(browser, 'button[type="submit"]')).click();
    await browser.waitUntil(async () => (await textOf(browser, '[role="status"]')) !== null
      || (await textOf(browser, '[role="alert"]')) !== null, T);
    assert.equal(await textOf(browser, '[role="alert"]'), null);
    assert.equal(await textOf(browser, '[role="status"]'),
      'Paired via mutual HMAC challenge-response and verified Ed25519 attestation. E2EE routing is active.');
    assert.match(await textOf(browser, '[data-spark="card"]'), /^Loopback Spark2 nodesReachableZero-RetentionSHA-256 Verified/);
    assert.match(await textOf(browser, '[data-fp="appliance"]'), /^[0-9A-F]{4}(-[0-9A-F]{4}){3}$/);
    assert.match(await textOf(browser, '[data-fp="desktop"]'), /^[0-9A-F-]+$/);
    assert.equal(await headerSpark(browser), 'Spark E2EE');
    // The one-time code is not kept in the pairing file.
    const pairing = path.join(models.appData, 'spark', 'appliance.json');
    assert.equal(existsSync(pairing), true);
    assert.equal(readFileSync(pairing, 'utf8').includes('amber'), false);

    await (await inDialog(browser, 'button=Re-Verify')).click();
    await browser.waitUntil(async () => (await textOf(browser, '[role="status"]')) === 'Live challenge-nonce Ed25519 attestation & pinned keys verified.', T);

    await control(port, { badSignature: true });
    await (await inDialog(browser, 'button=Re-Verify')).click();
    await browser.waitUntil(async () => (await textOf(browser, '[role="alert"]')) !== null, T);
    await browser.waitUntil(async () => (await textOf(browser, '[data-badge="reach"]')) === 'Not Verified Yet', T);
    await control(port, { reset: true });

    await (await inDialog(browser, 'button=Unpair')).click();
    await (await inDialog(browser, 'button=Confirm Unpair')).click();
    await browser.waitUntil(async () => (await textOf(browser, '[role="status"]')) === 'Unpaired Spark appliance. All inference runs locally on this device.', T);
    assert.equal(await (await inDialog(browser, 'input[name="baseUrl"]')).getValue(), `http://127.0.0.1:${port}`);
    assert.equal(await headerSpark(browser), 'Spark');
    await (await inDialog(browser, 'button[aria-label="Close Private Spark Backend"]')).click();
    await browser.waitUntil(async () => !(await browser.execute(() => document.querySelector('dialog[data-dialog="spark"]')?.open)), T);
  } finally {
    await app?.close();
    await appliance.stop();
    await stop();
  }
});
