// The boot screen in the real window: a fresh machine downloads its planned model (with a pause and a
// resume), the engine starts by itself, and the disclaimer gate opens the chat.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { fixtureHome } from './fixture_home.mjs';
import { artifactsDir, invoke, launch } from './harness.mjs';

// A TCP relay in front of the release host whose answers can be slowed down, so a download of the tiny
// fixture model lasts long enough to be paused. TLS passes through it untouched.
async function slowableRelay(targetPort) {
  const state = { bytesPerSec: Infinity };
  const open = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    open.add(client).add(upstream);
    client.pipe(upstream);
    upstream.on('data', (chunk) => {
      client.write(chunk);
      if (Number.isFinite(state.bytesPerSec)) {
        upstream.pause();
        setTimeout(() => upstream.resume(), (chunk.length / state.bytesPerSec) * 1000);
      }
    });
    upstream.on('end', () => client.end());
    const drop = () => { client.destroy(); upstream.destroy(); open.delete(client); open.delete(upstream); };
    for (const s of [client, upstream]) { s.on('error', drop); s.on('close', drop); }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    state,
    close: () => new Promise((resolve) => { for (const s of open) s.destroy(); server.close(resolve); }),
  };
}

export async function waitFor(browser, fn, what, timeout = 30000, ...args) {
  let last;
  await browser.waitUntil(async () => {
    last = await browser.execute(fn, ...args);
    return Boolean(last);
  }, { timeout, interval: 100, timeoutMsg: `timed out waiting for ${what}` });
  return last;
}

// The text of the first element matching a selector, or null.
export function textOf(browser, selector) {
  return browser.execute((s) => document.querySelector(s)?.textContent?.trim() ?? null, selector);
}

// Clicks the button whose text starts with the given words (inside an open dialog when one is open).
export async function clickButton(browser, words) {
  const button = await browser.$(`//button[starts-with(normalize-space(.), ${JSON.stringify(words)})]`);
  await button.waitForClickable({ timeout: 20000, timeoutMsg: `no clickable button "${words}"` });
  await button.click();
}

export function buttonState(browser, words) {
  return browser.execute((w) => {
    const b = Array.from(document.querySelectorAll('button')).find((x) => x.textContent.trim().startsWith(w));
    return b ? { disabled: b.disabled } : null;
  }, words);
}

// Screenshots of the window in both themes; when the screen (or the dialog given by `scroller`) is taller
// than the window, a second one shows its end.
export async function screenshots(browser, name, scroller = null) {
  mkdirSync(artifactsDir, { recursive: true });
  const before = await browser.execute(() => document.documentElement.getAttribute('data-theme'));
  const scrollTo = (end) => browser.execute((sel, e) => {
    const el = sel ? document.querySelector(sel) : document.scrollingElement;
    el.scrollTop = e ? el.scrollHeight : 0;
    return el.scrollHeight > el.clientHeight + 1;
  }, scroller, end);
  const frame = () => browser.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  for (const theme of ['light', 'dark']) {
    await browser.execute((t) => document.documentElement.setAttribute('data-theme', t), theme);
    const tall = await scrollTo(false);
    await frame();
    await browser.saveScreenshot(path.join(artifactsDir, `${name}-${theme}.png`));
    if (tall) {
      await scrollTo(true);
      await frame();
      await browser.saveScreenshot(path.join(artifactsDir, `${name}-${theme}-end.png`));
      await scrollTo(false);
    }
  }
  await browser.execute((t) => document.documentElement.setAttribute('data-theme', t), before);
}

const badge = (browser, row) => textOf(browser, `[data-badge="${row}"]`);

test('a fresh machine downloads, pauses and resumes its model, loads it and opens the chat', async () => {
  const { home, host, models, stop } = await fixtureHome({ installed: false });
  const relay = await slowableRelay(host.port);
  home.STILLWEND_TEST_CONNECT_TO = home.STILLWEND_TEST_CONNECT_TO.replace(/=\d+/g, `=${relay.port}`);
  const { browser, close } = await launch(home);
  try {
    await waitFor(browser, () => document.querySelector('[data-screen="boot"]') !== null, 'the boot screen');
    const status = (await invoke(browser, 'get_app_status')).value;
    const hw = status.hardware;
    assert.equal(await textOf(browser, '[data-detail="hardware"]'),
      `${hw.totalRamGb} GB RAM · ${hw.physicalCpuCores} ${hw.isAppleSilicon ? 'P-cores' : 'cores'} · ${hw.gpuSummary}`);
    assert.equal(await badge(browser, 'hardware'), status.modelPlan.tierLabel);
    assert.equal(await badge(browser, 'model'), 'Download Needed');
    assert.equal((await buttonState(browser, 'Download Model Above to Open')).disabled, true);
    // No release is published on the test host: the row says so and never claims "Up to Date".
    await waitFor(browser, () => document.querySelector('[data-badge="updates"]')?.textContent !== 'Checking', 'the update check');
    assert.equal(await badge(browser, 'updates'), 'Offline Ready');
    assert.equal(await textOf(browser, '[data-detail="updates"]'), 'v0.1.0 · No release manifest published on releases.stillwend.app yet.');
    await screenshots(browser, 'boot-fresh');

    // The download, slowed down so that it can be paused part way.
    relay.state.bytesPerSec = 1_500_000;
    await clickButton(browser, 'Download Quality Model');
    const label = `Downloading ${models.plan.displayName}`;
    await waitFor(browser, (l) => document.querySelector('[data-progress-label="model"]')?.textContent === l
      && document.querySelector('.boot-progress-transfer') !== null, 'download progress', 30000, label);
    assert.match(await badge(browser, 'model'), /^\d+% Downloading$/);
    await screenshots(browser, 'boot-downloading');
    await clickButton(browser, 'Pause Download');
    const resume = await waitFor(browser, () => Array.from(document.querySelectorAll('button'))
      .map((b) => b.textContent.trim()).find((t) => t.startsWith('Resume Download (')), 'the resume button');
    assert.match(resume, /^Resume Download \(\d+(\.\d+)? (B|KB|MB) saved\)$/);
    assert.match(await textOf(browser, '[data-progress-label="model"]'), /^Paused download \(.+ saved\)$/);
    assert.equal(await textOf(browser, '[data-error="model"]'), null, 'a pause is no error');
    const paused = (await invoke(browser, 'get_app_status')).value;
    assert.ok(paused.modelReadiness.primaryPartialBytes > 0);
    await screenshots(browser, 'boot-paused');

    // Resumed at full speed: the rest is fetched with a range, verified, and the engine starts by itself.
    relay.state.bytesPerSec = Infinity;
    await clickButton(browser, 'Resume Download (');
    await waitFor(browser, () => document.querySelector('[data-badge="model"]')?.textContent === 'SHA-256 Verified · Loaded',
      'the loaded model', 60000);
    const ranged = host.requests().filter((r) => r.includes(`/stillwend/models/${models.plan.filename}`));
    assert.ok(ranged.some((r) => /bytes=[1-9]\d*-/.test(r)), ranged.join('\n'));
    const started = (await invoke(browser, 'get_app_status')).value;
    assert.equal(started.sidecar.modelId, started.modelPlan.primary.id);

    // The open button waits for the disclaimer; ticking the box is enough, and opening stores the acceptance.
    assert.equal((await buttonState(browser, 'Accept Disclaimer Above to Open')).disabled, true);
    await (await browser.$('.boot-agree input')).click();
    assert.equal((await buttonState(browser, 'Open Stillwend (Beta)')).disabled, false);
    await screenshots(browser, 'boot-ready');
    await clickButton(browser, 'Open Stillwend (Beta)');
    await waitFor(browser, () => document.querySelector('[data-screen="boot"]') === null, 'the chat');
    assert.equal(await browser.execute(() => localStorage.getItem('quillet_local_ai_disclaimer_accepted_v1')), 'accepted');
  } finally {
    await close();
    await relay.close();
    await stop();
  }
});
