// The model import through the real window, with the native open dialog answered by the test.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fixtureHome } from './fixture_home.mjs';
import { invoke, launch } from './harness.mjs';

test('a certified fixture model is imported and loaded; an unknown file is refused with nothing copied', async () => {
  const { home, models, stop } = await fixtureHome({ installed: false });
  const { browser, close } = await launch(home);
  const modelsDir = path.join(models.appData, 'models');
  const listModels = () => (existsSync(modelsDir) ? readdirSync(modelsDir) : []);
  const answer = (p) => invoke(browser, '__test_answer_dialog', { path: p });
  try {
    // Cancelled: nothing happens.
    await answer(null);
    assert.deepEqual(await invoke(browser, 'import_certified_model'), { ok: true, value: null });
    assert.deepEqual((await invoke(browser, '__test_last_dialog')).value, {
      kind: 'open',
      title: 'Import Certified Stillwend Model (.gguf)',
      filters: [{ name: 'GGUF Model', extensions: ['gguf'] }],
      folder: models.downloads,
      fileName: null,
    });

    // A file whose digest no certified file has.
    const unknown = path.join(models.downloads, 'unknown.gguf');
    writeFileSync(unknown, 'not a model at all\n');
    const digest = createHash('sha256').update(readFileSync(unknown)).digest('hex');
    await answer(unknown);
    assert.deepEqual(await invoke(browser, 'import_certified_model'), {
      ok: false,
      type: 'string',
      value: `Unrecognized or uncertified .gguf file (SHA-256: ${digest.slice(0, 16)}). Only official SHA-256 certified private models can be imported.`,
    });
    assert.deepEqual(listModels(), []);

    // The fixture chat model under another name: copied under the plan's file name and loaded.
    const picked = path.join(models.downloads, 'Picked.GGUF');
    copyFileSync(models.fixtures.chat, picked);
    await answer(picked);
    const imported = await invoke(browser, 'import_certified_model');
    assert.equal(imported.ok, true, imported.value);
    assert.equal(imported.value.modelName, models.plan.displayName);
    assert.equal(imported.value.snapshot.sidecar.running, true);
    assert.equal(imported.value.snapshot.sidecar.modelId, imported.value.mode === 'fast' ? models.plan.fast : models.plan.quality);
    assert.deepEqual(listModels(), [models.plan.filename]);
    assert.equal(createHash('sha256').update(readFileSync(path.join(modelsDir, models.plan.filename))).digest('hex'),
      models.fixtures.chatSha256);
  } finally {
    await close();
    await stop();
  }
});
