// The model commands through the real window, on a machine with no model installed.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { test } from 'node:test';
import { fixtureHome } from './fixture_home.mjs';
import { invoke, launch, makeHome } from './harness.mjs';

test('model selection, mode switch, deletion and projector download answer through the bridge', async () => {
  const home = makeHome();
  const { browser, close } = await launch(home);
  try {
    assert.deepEqual(await invoke(browser, 'select_certified_model', { modelId: 'no-such-model' }),
      { ok: false, type: 'string', value: "Unknown certified model id 'no-such-model'." });
    assert.deepEqual(await invoke(browser, 'delete_installed_model', { modelId: 'no-such-model' }),
      { ok: false, type: 'string', value: "Unknown certified model id 'no-such-model'." });

    // Nothing is downloaded: the switch succeeds and the engine stays empty.
    const fast = await invoke(browser, 'switch_model_mode', { mode: 'fast' });
    assert.equal(fast.ok, true);
    assert.equal(fast.value.modelMode, 'fast');
    assert.equal(fast.value.modelReadiness.primaryReady, false);
    assert.equal(fast.value.sidecar.running, false);

    // The fast plan is text-only: refused before any connection.
    const projector = await invoke(browser, 'download_vision_projector');
    assert.equal(projector.ok, false);
    assert.match(projector.value, /is a text-only model\. Switch to Qwen3\.5 9B, Gemma 4, or Inkling 2 Mini for offline vision\.$/);
    const privacy = await invoke(browser, 'get_privacy_status');
    assert.equal(privacy.value.auditLog.length, 0);

    // Deleting a model that was never installed is no error.
    const catalog = await invoke(browser, 'get_model_catalog');
    const id = catalog.value.models[0].entry.id;
    const deleted = await invoke(browser, 'delete_installed_model', { modelId: id });
    assert.equal(deleted.ok, true);
    assert.equal(deleted.value.models[0].installed, false);
  } finally {
    await close();
    rmSync(home.HOME, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
});

test('the fixture plan downloads from the release host, starts, and its vision model gains the projector', async () => {
  const { home, host, models, stop } = await fixtureHome({ installed: false });
  const { browser, close } = await launch(home);
  try {
    const downloaded = await invoke(browser, 'start_model_download', { includeDraft: true });
    assert.equal(downloaded.ok, true, downloaded.value);
    assert.ok(host.requests().some((r) => r.includes(`/stillwend/models/${models.plan.filename}`)), host.requests().join('\n'));
    assert.ok(host.connections() > 0);
    const started = await invoke(browser, 'start_inference_engine');
    assert.equal(started.ok, true, started.value);
    assert.equal(started.value.running, true);
    assert.ok([models.plan.quality, models.plan.fast].includes(started.value.modelId), started.value.modelId);

    // The vision model (the chat fixture under its own name) is downloaded, selected, then given its projector.
    const vision = await invoke(browser, 'download_certified_model', { modelId: models.vision.id, includeDraft: false });
    assert.equal(vision.ok, true, vision.value);
    const selected = await invoke(browser, 'select_certified_model', { modelId: models.vision.id });
    assert.equal(selected.ok, true, selected.value);
    assert.equal(selected.value.sidecar.visionReady, false);
    const projector = await invoke(browser, 'download_vision_projector');
    assert.equal(projector.ok, true, projector.value);
    assert.equal(projector.value.sidecar.modelId, models.vision.id);
    assert.equal(projector.value.sidecar.visionReady, true);
    assert.ok(host.requests().some((r) => r.includes(`/stillwend/models/${models.vision.projectorFilename}`)));
  } finally {
    await close();
    await stop();
  }
});
