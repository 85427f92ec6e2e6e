// Export, reveal refusals, update check, panic wipe and the deletion of all local data through the real
// window, on a fixture home with the plan installed and the real keyring.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fixtureHome } from './fixture_home.mjs';
import { appVersion, invoke, launch } from './harness.mjs';

test('export, update check, panic wipe and delete-everything answer through the bridge', async () => {
  const { home, host, models, stop } = await fixtureHome({ installed: true, update: '0.2.0' });
  const { browser, close } = await launch(home);
  try {
    const started = await invoke(browser, 'start_inference_engine');
    assert.equal(started.value?.running, true, started.value);

    // Export through the save dialog, answered by the test.
    const chosen = path.join(models.downloads, 'notes.md');
    await invoke(browser, '__test_answer_dialog', { path: chosen });
    const exported = await invoke(browser, 'export_chat_file', { suggestedFilename: 'Trip plan: day 1', content: '# Trip\n\nwörld\n' });
    assert.deepEqual(exported, { ok: true, value: chosen });
    assert.equal(readFileSync(chosen, 'utf8'), '# Trip\n\nwörld\n');
    assert.deepEqual((await invoke(browser, '__test_last_dialog')).value, {
      kind: 'save',
      title: 'Export Chat as Markdown',
      filters: [{ name: 'Markdown', extensions: ['md'] }],
      folder: models.downloads,
      fileName: 'Trip-plan_-day-1.md',
    });
    const outside = path.join(home.HOME, 'elsewhere.md');
    writeFileSync(outside, 'x');
    for (const [filePath, error] of [
      [outside, 'Refusing to reveal file outside user export directories.'],
      [models.fixtures.chat, 'Only exported Markdown files can be revealed.'],
    ]) {
      assert.deepEqual(await invoke(browser, 'reveal_exported_file', { filePath }), { ok: false, type: 'string', value: error });
    }

    // The signed release on the loopback host.
    const update = await invoke(browser, 'check_signed_update');
    assert.equal(update.ok, true, update.value);
    assert.equal(update.value.version, '0.2.0');
    assert.equal(update.value.currentVersion, appVersion);
    assert.ok(host.requests().some((r) => r.includes('/stillwend/latest.json')));

    // The installed vision model, then the panic wipe: the healthy engine comes back with it.
    const vision = await invoke(browser, 'select_certified_model', { modelId: models.vision.id });
    assert.equal(vision.value?.sidecar?.visionReady, true, vision.value);
    const wiped = await invoke(browser, 'panic_wipe_runtime');
    assert.equal(wiped.ok, true, wiped.value);
    assert.equal(wiped.value.running, true);
    assert.equal(wiped.value.modelId, models.vision.id);
    assert.equal(wiped.value.visionReady, true);

    // Deleting everything: models, catalog and the vault key go; the exported file stays.
    const sealed = await invoke(browser, 'vault_encrypt_batch', { items: ['before the deletion'] });
    assert.equal(sealed.ok, true, sealed.value);
    assert.deepEqual(await invoke(browser, 'delete_all_local_data'), { ok: true, value: null });
    for (const dir of ['models', 'catalog', 'privacy']) assert.equal(existsSync(path.join(models.appData, dir)), false, dir);
    assert.equal(existsSync(chosen), true);
    assert.deepEqual(await invoke(browser, 'vault_decrypt_batch', { items: sealed.value }), {
      ok: false,
      type: 'string',
      value: 'Local chat encryption key not found in OS Keychain (may have been retired).',
    });
    const status = await invoke(browser, 'get_app_status');
    assert.equal(status.value.sidecar.running, false);
    assert.equal(status.value.modelReadiness.primaryReady, false);
  } finally {
    await close();
    await stop();
  }
});
