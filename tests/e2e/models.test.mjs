// The model commands through the real window, on a machine with no model installed.
import assert from 'node:assert/strict';
import { test } from 'node:test';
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
  }
});
