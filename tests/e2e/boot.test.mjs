// The boot screen in the real window: a fresh machine downloads its planned model (with a pause and a
// resume), the engine starts by itself, and the disclaimer gate opens the chat.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { fixtureHome } from './fixture_home.mjs';
import { appVersion, artifactsDir, invoke, launch } from './harness.mjs';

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

// Waits on a state of the page. The bound is generous: the machine may be loaded many times over, and a
// state that never comes still fails, only later.
export async function waitFor(browser, fn, what, timeout = 120000, ...args) {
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
  await button.waitForClickable({ timeout: 120000, timeoutMsg: `no clickable button "${words}"` });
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
    assert.equal(await textOf(browser, '[data-detail="updates"]'), `v${appVersion} · No release manifest published on releases.stillwend.app yet.`);
    // This build has no digests for the voice files: the voice row says so instead of offering them.
    assert.equal(status.voice.unpublishedFile, 'distil-medium-en.safetensors');
    assert.equal(await textOf(browser, '[data-row="voice"] [data-state="no-digest"]'),
      'This build has no published SHA-256 digest for distil-medium-en.safetensors, so it cannot be downloaded or verified.');
    assert.equal(await badge(browser, 'voice'), 'No Published Digest');
    assert.equal(await buttonState(browser, 'Pre-Download'), null);
    await screenshots(browser, 'boot-fresh');

    // Privacy Shield before any model is installed: Air-Gap Mode and the network log are at hand.
    await clickButton(browser, 'Privacy Shield');
    await waitFor(browser, () => document.querySelector('dialog[data-dialog="privacy"]')?.open === true, 'the privacy dialog');
    await waitFor(browser, () => document.querySelector('dialog[data-dialog="privacy"] [data-switch="privacy-airgap"] button')?.disabled === false,
      'the Air-Gap switch');
    await screenshots(browser, 'boot-privacy', 'dialog[data-dialog="privacy"] .sw-dialog-body');
    await (await browser.$('button[aria-label="Close Privacy Shield"]')).click();
    await waitFor(browser, () => document.querySelector('dialog[data-dialog="privacy"]')?.open !== true, 'the privacy dialog to close');

    // The download, slowed down so that it can be paused part way.
    relay.state.bytesPerSec = 250_000; // slow enough that the screenshots below never outlast it
    await clickButton(browser, 'Download Compact Model');
    const label = `Downloading ${models.plan.displayName}`;
    await waitFor(browser, (l) => document.querySelector('[data-progress-label="model"]')?.textContent === l
      && document.querySelector('.boot-progress-transfer') !== null, 'download progress', 120000, label);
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
      'the loaded model', 120000);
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
    // The chat screen asks for updates by itself six seconds after it opens.
    const updateChecks = () => host.requests().filter((r) => r.includes('/stillwend/latest.json')).length;
    const checksBeforeChat = updateChecks();
    assert.equal(await browser.execute(() => localStorage.getItem('quillet_local_ai_disclaimer_accepted_v1')), 'accepted');
  } finally {
    await close();
    await relay.close();
    await stop();
  }
});

const dialogOpen = (browser, name) => waitFor(browser,
  (n) => document.querySelector(`dialog[data-dialog="${n}"]`)?.open === true, `the ${name} dialog`, 120000, name);
const dialogClosed = (browser, name) => waitFor(browser,
  (n) => document.querySelector(`dialog[data-dialog="${n}"]`)?.open !== true, `the ${name} dialog to close`, 120000, name);

async function clickSelector(browser, selector) {
  const el = await browser.$(selector);
  await el.waitForClickable({ timeout: 120000, timeoutMsg: `nothing clickable at ${selector}` });
  await el.click();
}

test('update dialog, models dialog and Air-Gap Mode from the privacy dialog', async () => {
  const { home, host, models, stop } = await fixtureHome({ installed: true, update: '0.2.0' });
  const relay = await slowableRelay(host.port);
  home.STILLWEND_TEST_CONNECT_TO = home.STILLWEND_TEST_CONNECT_TO.replace(/=\d+/g, `=${relay.port}`);
  const { browser, close } = await launch(home);
  try {
    // The announced signed update: the row offers it and the install dialog shows it (cancelled here).
    await waitFor(browser, () => document.querySelector('[data-badge="updates"]')?.textContent === 'Update Available (Optional)',
      'the update row');
    assert.equal(await textOf(browser, '[data-detail="updates"]'),
      'Optional update v0.2.0 available — install now or continue opening Stillwend.');
    // The installed model is loaded without a click. Waiting for it first leaves the rows settled, so
    // the click below is not aimed at a button that moves while the model row changes.
    await waitFor(browser, () => document.querySelector('[data-badge="model"]')?.textContent === 'SHA-256 Verified · Loaded',
      'the loaded model', 240000);
    await clickButton(browser, 'Verify & Update to v0.2.0');
    await waitFor(browser, () => document.querySelector('dialog.update-dialog')?.open === true, 'the update dialog');
    assert.equal(await textOf(browser, '#update-dialog-title'), 'Install Stillwend v0.2.0');
    await screenshots(browser, 'update-dialog', 'dialog.update-dialog');
    await clickButton(browser, 'Cancel');
    await waitFor(browser, () => document.querySelector('dialog.update-dialog')?.open !== true, 'the update dialog to close');

    // The checkbox and the open button lead to the chat.
    await (await browser.$('.boot-agree input')).click();
    await clickButton(browser, 'Open Stillwend (Beta)');
    await waitFor(browser, () => document.querySelector('[data-screen="boot"]') === null, 'the chat');
    // The chat screen's own check, six seconds after it opens, reads the boot screen's: one request a start.
    const updateChecks = () => host.requests().filter((r) => r.includes('/stillwend/latest.json')).length;
    const checksBeforeChat = updateChecks();
    assert.equal(checksBeforeChat, 1, host.requests().join('; '));

    // The models this machine can use first, each group in catalog order: the loaded model, the
    // installed one, then the locked ones.
    const catalog = (await invoke(browser, 'get_model_catalog')).value;
    const usable = (m) => m.installed || m.compatible;
    const listed = [...catalog.models.filter(usable), ...catalog.models.filter((m) => !usable(m))];
    await clickSelector(browser, '//button[normalize-space(.)="Models"]');
    await dialogOpen(browser, 'models');
    await waitFor(browser, () => document.querySelectorAll('dialog[data-dialog="models"] [data-model]').length > 0, 'the cards');
    const cards = await browser.execute(() => Array.from(document.querySelectorAll('dialog[data-dialog="models"] [data-model]'))
      .map((c) => ({ id: c.dataset.model, name: c.querySelector('h3').textContent, action: c.querySelector('.model-card-action').textContent.trim() })));
    assert.deepEqual(cards.map((c) => c.id), listed.map((m) => m.entry.id));
    assert.deepEqual(cards.map((c) => c.name), listed.map((m) => m.entry.displayName));
    const active = catalog.models.find((m) => m.active);
    assert.equal(cards.find((c) => c.id === active.entry.id).action, 'Loaded');
    assert.equal(cards.find((c) => c.id === models.vision.id).action, 'Use Model');
    assert.ok(cards.some((c) => /^Needs (GPU|\d+ GB\+( GPU)?)$/.test(c.action)), JSON.stringify(cards));

    // Deleting takes one click and leaves the model downloadable.
    await clickSelector(browser, `button[aria-label="Delete ${models.vision.displayName}"]`);
    await waitFor(browser, (t) => document.querySelector('dialog[data-dialog="models"] [role="status"]')?.textContent === t,
      'the removal notice', 120000, `Removed ${models.vision.displayName} from local storage.`);
    assert.equal(await textOf(browser, `[data-model="${models.vision.id}"] .model-card-action`), 'Download');
    const after = (await invoke(browser, 'get_model_catalog')).value;
    assert.equal(after.models.find((m) => m.entry.id === models.vision.id).installed, false);
    await screenshots(browser, 'models-dialog', 'dialog[data-dialog="models"] .sw-dialog-body');

    // A download of the dialog holds it open (Escape does nothing), pauses into "Resume" and completes.
    const card = `//li[@data-model="${models.vision.id}"]`;
    relay.state.bytesPerSec = 150_000; // slow enough that the screenshots below never outlast it
    await clickSelector(browser, `${card}//button[normalize-space(.)="Download"]`);
    await waitFor(browser, () => /^Downloading .+ — \d+\.\d%$/.test(document.querySelector('.model-download-label')?.textContent ?? ''),
      'the download bar');
    await browser.keys('Escape');
    assert.equal(await browser.execute(() => document.querySelector('dialog[data-dialog="models"]').open), true);
    assert.equal(await browser.execute(() => document.querySelector('button[aria-label="Close Certified Models Drawer"]').disabled), true);
    await screenshots(browser, 'models-downloading', 'dialog[data-dialog="models"] .sw-dialog-body');
    await clickSelector(browser, '//div[@class="model-download"]//button[normalize-space(.)="Pause"]');
    await waitFor(browser, () => document.querySelector('dialog[data-dialog="models"] [role="status"]')?.textContent
      === 'Download paused — click Resume anytime.', 'the pause notice');
    // The catalog is reloaded after the notice: the card then tells of the saved part.
    const partial = await waitFor(browser, (id) => document.querySelector(`[data-model="${id}"] .model-card-partial`)?.textContent,
      'the saved part', 120000, models.vision.id);
    assert.match(partial, /^Paused download on disk \(\d+\.\d+ GB saved — resumable\)$/);
    relay.state.bytesPerSec = Infinity;
    await clickSelector(browser, `${card}//button[normalize-space(.)="Resume"]`);
    await waitFor(browser, () => document.querySelector('dialog[data-dialog="models"] [role="status"]')?.textContent
      === 'Model downloaded and SHA-256 verified! Click Use Model to activate it.', 'the finished download', 120000);
    assert.equal(await textOf(browser, `[data-model="${models.vision.id}"] .model-card-action`), 'Use Model');
    await clickSelector(browser, `button[aria-label="Delete ${models.vision.displayName}"]`);
    await waitFor(browser, (id) => document.querySelector(`[data-model="${id}"] .model-card-action`)?.textContent.trim() === 'Download',
      'the second removal', 120000, models.vision.id);
    await clickSelector(browser, 'button[aria-label="Close Certified Models Drawer"]');
    await dialogClosed(browser, 'models');

    // From here on nothing may reach the release host. The chat screen's own check comes first (on a
    // quick machine the steps above take less than its six seconds): its banner shows the update the
    // boot screen's check found, and it asked the host nothing.
    await waitFor(browser, () => document.querySelector('.update-banner') !== null, "the chat screen's update banner");
    assert.equal(updateChecks(), checksBeforeChat, host.requests().join('; '));
    host.clearRequests();
    await clickSelector(browser, 'button.privacy-button');
    await dialogOpen(browser, 'privacy');
    const airGap = '[data-switch="privacy-airgap"] button[role="switch"]';
    assert.equal(await browser.execute((s) => document.querySelector(s).getAttribute('aria-checked'), airGap), 'false');
    await clickSelector(browser, airGap);
    await waitFor(browser, (s) => document.querySelector(s).getAttribute('aria-checked') === 'true', 'Air-Gap Mode on', 120000, airGap);
    assert.equal((await invoke(browser, 'get_privacy_status')).value.airGapEnabled, true);
    await screenshots(browser, 'privacy-dialog', 'dialog[data-dialog="privacy"] .sw-dialog-body');
    await clickSelector(browser, 'button[aria-label="Close Privacy Shield"]');
    await dialogClosed(browser, 'privacy');

    // A download is refused with the core's own sentence.
    await clickSelector(browser, '//button[normalize-space(.)="Models"]');
    await dialogOpen(browser, 'models');
    await clickSelector(browser, `//li[@data-model="${models.vision.id}"]//button[normalize-space(.)="Download"]`);
    const refusal = await waitFor(browser, () => document.querySelector('dialog[data-dialog="models"] [role="alert"]')?.textContent,
      'the refusal');
    assert.match(refusal, /^Air-Gap Mode is enabled — blocked outbound connection to releases\.stillwend\.app \(.+\)\. Disable Air-Gap Mode in Privacy Shield to continue\.$/);
    const direct = await invoke(browser, 'download_certified_model', { modelId: models.vision.id, includeDraft: true });
    assert.deepEqual(direct, { ok: false, type: 'string', value: refusal });
    await clickSelector(browser, 'button[aria-label="Close Certified Models Drawer"]');
    await dialogClosed(browser, 'models');

    // The boot screen of the next showing: the update row is offline and nothing was sent.
    await browser.refresh();
    await waitFor(browser, () => document.querySelector('[data-badge="updates"]')?.textContent === 'Offline Ready', 'the offline row');
    assert.equal(await textOf(browser, '[data-detail="updates"]'), `v${appVersion} · Air-Gap Mode active (0 outbound requests made).`);
    assert.match(await textOf(browser, '.boot-airgap'), /^Air-Gap Mode is enabled\./);
    await screenshots(browser, 'boot-airgap');

    // Switching it off here claims nothing about updates: no check was made.
    await clickButton(browser, 'Disable Air-Gap Mode');
    await waitFor(browser, () => document.querySelector('.boot-airgap') === null, 'the banner to go');
    assert.equal(await textOf(browser, '[data-detail="updates"]'),
      `v${appVersion} · Air-Gap Mode disabled — model downloads and updates can proceed.`);
    assert.notEqual(await badge(browser, 'updates'), 'Up to Date');
    assert.deepEqual(host.requests(), []);
    assert.equal(host.connections(), 0);
  } finally {
    await close();
    await relay.close();
    await stop();
  }
});

// The GPU path: a machine whose probe counts a GPU (Mesa's software Vulkan device, allowed through the
// test hooks) shows the device and its memory on the hardware row, loads its plan with the automatic fit,
// and shows where the model went, as the status says.
// The boot screen's byte sizes (ui/src/boot/format.ts).
function formatBytes(value) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (i < units.length - 1 && value >= 1024 ** (i + 1)) i += 1;
  const scaled = value / 1024 ** i;
  return `${scaled >= 100 ? scaled.toFixed(0) : scaled.toFixed(2)} ${units[i]}`;
}

test('a machine with a GPU: the hardware row names it and says where the loaded model runs', { timeout: 300000 }, async () => {
  const { home, stop } = await fixtureHome({ installed: true, gpu: true });
  const { browser, close } = await launch(home);
  try {
    await waitFor(browser, () => document.querySelector('[data-badge="model"]')?.textContent === 'SHA-256 Verified · Loaded',
      'the engine to load the plan');
    const status = (await invoke(browser, 'get_app_status')).value;
    const hw = status.hardware;
    assert.equal(hw.hasGpuAcceleration, true);
    assert.equal(hw.gpuSummary, 'Hardware GPU (/dev/dri or NVIDIA)');
    assert.match(hw.gpuDevice.name, /llvmpipe/);
    assert.ok(hw.gpuDevice.memoryBytes > 0);
    assert.equal(await textOf(browser, '[data-detail="hardware"]'),
      `${hw.totalRamGb} GB RAM · ${hw.physicalCpuCores} cores · Hardware GPU (/dev/dri or NVIDIA)`);
    assert.equal(await textOf(browser, '[data-detail="gpu"]'), `GPU: ${hw.gpuDevice.name} · ${formatBytes(hw.gpuDevice.memoryBytes)}`);
    // The fit's choice: the fixture's layers and its output layer, none of them on this device when the
    // plan's head-room is no less than its memory (the software device has 2 GiB), the context asked for.
    const o = status.sidecar.offload;
    assert.equal(o.totalLayers, 3);
    assert.ok(o.gpuLayers >= 0 && o.gpuLayers <= o.totalLayers, JSON.stringify(o));
    assert.ok(o.contextTokens >= 4096, JSON.stringify(o));
    const layers = o.gpuLayers === 0 ? 'no layers on the GPU (all on the CPU)'
      : o.gpuLayers === o.totalLayers ? `all ${o.totalLayers} layers on the GPU` : `${o.gpuLayers} of ${o.totalLayers} layers on the GPU`;
    assert.equal(await textOf(browser, '[data-detail="offload"]'),
      `Loaded model: ${layers} · context ${o.contextTokens.toLocaleString('en-US')} tokens`);
    await screenshots(browser, 'boot-gpu');
  } finally {
    await close();
    await stop();
  }
});
