// The core's commands through the real window: status, privacy controls, vault, catalog and the guard.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { invoke, launch, makeHome } from './harness.mjs';

test('status, privacy, vault and catalog commands answer through the bridge', async () => {
  const home = makeHome();
  const { browser, close } = await launch(home);
  try {
    const status = await invoke(browser, 'get_app_status');
    assert.equal(status.ok, true);
    // (Key order is checked by the native tests; WebDriver's result transport does not keep it.)
    for (const key of ['hardware', 'modelMode', 'modelPlan', 'sidecar', 'voice', 'downloadInProgress'])
      assert.ok(key in status.value, key);
    assert.equal(status.value.sidecar.running, false);

    const privacy = await invoke(browser, 'get_privacy_status');
    assert.equal(privacy.ok, true);
    assert.equal(privacy.value.airGapEnabled, false);
    assert.equal(privacy.value.dbEncryptionActive, true);  // the session keyring holds the new vault key

    // Sealed and opened again through the real keyring.
    const sealed = await invoke(browser, 'vault_encrypt_batch', { items: ['hello', 'wörld'] });
    assert.equal(sealed.ok, true);
    assert.ok(sealed.value.every((s) => s.startsWith('enc:v1:')));
    assert.deepEqual(await invoke(browser, 'vault_decrypt_batch', { items: sealed.value }),
      { ok: true, value: ['hello', 'wörld'] });

    const catalog = await invoke(browser, 'get_model_catalog');
    assert.equal(catalog.ok, true);
    assert.ok(Array.isArray(catalog.value.models) && catalog.value.models.length > 0);

    // With Air-Gap Mode on, the catalog refresh is refused by the guard and logged.
    const on = await invoke(browser, 'set_air_gap_mode', { enabled: true });
    assert.equal(on.ok, true);
    assert.equal(on.value.airGapEnabled, true);
    const refresh = await invoke(browser, 'refresh_signed_catalog');
    assert.equal(refresh.ok, false);
    assert.equal(refresh.type, 'string');
    assert.match(refresh.value, /^Air-Gap Mode is enabled \u2014 blocked outbound connection to /);
    const after = await invoke(browser, 'get_privacy_status');
    assert.equal(after.value.auditLog[0].outcome, 'blocked (Air-Gap Mode)');

    // A mistyped argument is refused with the dispatcher's sentence.
    assert.deepEqual(await invoke(browser, 'set_air_gap_mode', { enabled: 'yes' }), {
      ok: false, type: 'string',
      value: 'invalid args `enabled` for command `set_air_gap_mode`: invalid type: string "yes", expected a boolean',
    });
  } finally {
    await close();
  }
});
