import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { SparkApplianceDialog } from './SparkApplianceDialog';
import type { PairedSparkConfig, SparkStatus } from './sparkTypes';
import { flush } from '../flush.testkit';
import { viewEachTest, type Invoke } from '../view.testkit';

const unpaired: SparkStatus = {
  paired: false, enabled: false, autoFallbackLocal: true, reachable: false, desktopFingerprint: 'NOT-INITIALIZED',
  config: null, lastError: null,
};
const config: PairedSparkConfig = {
  baseUrl: 'http://10.0.0.42:9443', applianceName: 'Lab Spark', nodeCount: 1, fingerprint: 'AB12CD34',
  modelName: 'Qwen3 235B', sha256Verified: true, zeroRetention: true,
};
const paired: SparkStatus = {
  paired: true, enabled: true, autoFallbackLocal: true, reachable: true, desktopFingerprint: 'FEED0001', config, lastError: null,
};

let answer: Invoke;
const view = viewEachTest((cmd, args) => answer(cmd, args));

beforeEach(() => {
  answer = () => Promise.resolve(unpaired);
});

function render(props: Partial<Parameters<typeof SparkApplianceDialog>[0]> = {}) {
  const onSparkStatusChanged = vi.fn();
  const onClose = vi.fn();
  act(() => {
    view.root.render(<SparkApplianceDialog open airGapEnabled={false} onClose={onClose} onSparkStatusChanged={onSparkStatusChanged} {...props} />);
  });
  return { onSparkStatusChanged, onClose };
}

const button = (text: string) => Array.from(view.host.querySelectorAll('button')).find((b) => b.textContent?.trim() === text);
const switchOf = (id: string) => view.host.querySelector<HTMLButtonElement>(`[data-switch="${id}"] button[role="switch"]`)!;
const field = (name: string) => view.host.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
const alertText = () => view.host.querySelector('[role="alert"]')?.textContent ?? null;
const successText = () => view.host.querySelector('[role="status"]')?.textContent ?? null;
const native = (cmd: string) => view.calls.filter(([c]) => c === cmd);

function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function submit() {
  await act(async () => view.host.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
  await flush();
}

describe('spark appliance dialog', () => {
  it('pairs with the trimmed address and code, and keeps both after a refused pairing', async () => {
    const { onSparkStatusChanged } = render();
    await flush();
    expect(onSparkStatusChanged).toHaveBeenCalledWith(unpaired);
    expect(view.host.querySelector('[data-fp="laptop"]')?.textContent).toBe('Created on first pair');
    expect(document.activeElement).toBe(field('baseUrl'));
    const pairButton = button('Pair & Verify Attestation')!;
    for (const [address, code] of [['', 'a-b-c-d-e-f'], ['   ', 'a-b-c-d-e-f'], ['http://10.0.0.42:9443', '  ']]) {
      type(field('baseUrl'), address);
      type(field('pairingCode'), code);
      expect(pairButton.disabled).toBe(true);
    }
    type(field('baseUrl'), '  http://10.0.0.42:9443 ');
    type(field('pairingCode'), ' amber-river-falcon-cedar-orbit-lantern ');
    expect(pairButton.disabled).toBe(false);

    answer = (cmd) => (cmd === 'pair_spark_appliance' ? Promise.reject('Pairing code rejected by the Spark appliance.') : Promise.resolve(unpaired));
    await submit();
    expect(alertText()).toBe('Pairing code rejected by the Spark appliance.');
    // A URL field drops surrounding spaces by itself; the code field keeps them.
    expect(field('baseUrl').value).toBe('http://10.0.0.42:9443');
    expect(field('pairingCode').value).toBe(' amber-river-falcon-cedar-orbit-lantern ');
    type(field('pairingCode'), 'amber-river-falcon-cedar-orbit-lantern');
    expect(alertText()).toBeNull();

    answer = (cmd) => (cmd === 'pair_spark_appliance' ? Promise.resolve(paired) : Promise.resolve(unpaired));
    await submit();
    expect(native('pair_spark_appliance').at(-1)).toEqual(['pair_spark_appliance',
      { baseUrl: 'http://10.0.0.42:9443', pairingCode: 'amber-river-falcon-cedar-orbit-lantern' }]);
    expect(successText()).toBe('Paired via mutual HMAC challenge-response and verified Ed25519 attestation. E2EE routing is active.');
    expect(onSparkStatusChanged).toHaveBeenLastCalledWith(paired);
    expect(view.host.querySelector('[data-badge="nodes"]')?.textContent).toBe('1 node');
    expect(view.host.querySelector('[data-badge="reach"]')?.textContent).toBe('Reachable');
    expect(view.host.querySelector('[data-fp="appliance"]')?.textContent).toBe('AB12CD34');
    expect(view.host.querySelector('[data-fp="desktop"]')?.textContent).toBe('FEED0001');
  });

  it('re-verifies, and after a failed verification reloads quietly to show the recorded state', async () => {
    const two = { ...paired, config: { ...config, nodeCount: 2 } };
    answer = () => Promise.resolve(two);
    render();
    await flush();
    expect(view.host.querySelector('[data-badge="nodes"]')?.textContent).toBe('2 nodes');
    await act(async () => button('Re-Verify')!.click());
    await flush();
    expect(successText()).toBe('Live challenge-nonce Ed25519 attestation & pinned keys verified.');

    const marked = { ...two, reachable: false, lastError: 'Spark attestation signature is invalid.' };
    answer = (cmd) => (cmd === 'verify_spark_appliance'
      ? Promise.reject('Spark attestation signature is invalid.')
      : cmd === 'get_spark_status' ? Promise.resolve(marked) : Promise.resolve(two));
    const loads = native('get_spark_status').length;
    await act(async () => button('Re-Verify')!.click());
    await flush();
    expect(native('get_spark_status').length).toBe(loads + 1);
    expect(alertText()).toBe('Spark attestation signature is invalid.');
    expect(successText()).toBeNull();
    expect(view.host.querySelector('[data-badge="reach"]')?.textContent).toBe('Not Verified Yet');
    // The recorded error is shown only once the error line is gone, e.g. on the next opening.
    expect(view.host.querySelector('[data-spark="last-error"]')).toBeNull();
    render({ open: false });
    render({ open: true });
    await flush();
    expect(alertText()).toBeNull();
    expect(view.host.querySelector('[data-spark="last-error"]')?.textContent).toBe('Last Spark status: Spark attestation signature is invalid.');
  });

  it('sends each switch with the other value unchanged, and pauses routing under Air-Gap Mode', async () => {
    answer = (cmd, args) => (cmd === 'set_spark_enabled' ? Promise.resolve({ ...paired, ...args }) : Promise.resolve(paired));
    const { onSparkStatusChanged } = render();
    await flush();
    await act(async () => switchOf('spark-route').click());
    await flush();
    expect(native('set_spark_enabled').at(-1)![1]).toEqual({ enabled: false, autoFallbackLocal: true });
    expect(switchOf('spark-route').getAttribute('aria-checked')).toBe('false');
    await act(async () => switchOf('spark-fallback').click());
    await flush();
    expect(native('set_spark_enabled').at(-1)![1]).toEqual({ enabled: false, autoFallbackLocal: false });
    expect(onSparkStatusChanged).toHaveBeenLastCalledWith({ ...paired, enabled: false, autoFallbackLocal: false });

    answer = () => Promise.reject('Air-Gap Mode is enabled. Remote Spark view.calls are blocked.');
    await act(async () => switchOf('spark-fallback').click());
    await flush();
    expect(alertText()).toBe('Air-Gap Mode is enabled. Remote Spark view.calls are blocked.');
    expect(switchOf('spark-fallback').getAttribute('aria-checked')).toBe('false');

    answer = () => Promise.resolve(paired);
    render({ open: false });
    render({ open: true, airGapEnabled: true });
    await flush();
    expect(view.host.querySelector('[data-spark="airgap"]')).not.toBeNull();
    expect(view.host.querySelector('#spark-route-title')?.textContent)
      .toBe('Route Chat to Paired Spark Appliance (E2EE) · Paused by Air-Gap Mode');
    expect(switchOf('spark-route').getAttribute('aria-checked')).toBe('false');
    expect(switchOf('spark-route').disabled).toBe(true);
    expect(button('Re-Verify')!.disabled).toBe(true);
    expect(switchOf('spark-fallback').disabled).toBe(false);
    expect(button('Unpair')!.disabled).toBe(false);
  });

  it('disables the pairing form under Air-Gap Mode', async () => {
    render({ airGapEnabled: true });
    await flush();
    type(field('baseUrl'), 'http://10.0.0.42:9443');
    expect(field('baseUrl').disabled).toBe(true);
    expect(field('pairingCode').disabled).toBe(true);
    expect(button('Pair & Verify Attestation')!.disabled).toBe(true);
    await submit();
    expect(native('pair_spark_appliance')).toHaveLength(0);
  });

  it('unpairs only on confirmation and leaves the stored address in the pairing form', async () => {
    answer = () => Promise.resolve(paired);
    const { onSparkStatusChanged } = render();
    await flush();
    await act(async () => button('Unpair')!.click());
    expect(native('unpair_spark_appliance')).toHaveLength(0);
    await act(async () => button('Cancel')!.click());
    expect(button('Unpair')).toBeDefined();
    expect(button('Cancel')).toBeUndefined();

    await act(async () => button('Unpair')!.click());
    answer = () => Promise.reject('No Spark appliance is paired yet.');
    await act(async () => button('Confirm Unpair')!.click());
    await flush();
    expect(alertText()).toBe('No Spark appliance is paired yet.');

    answer = () => Promise.resolve(unpaired);
    await act(async () => button('Confirm Unpair')!.click());
    await flush();
    expect(native('unpair_spark_appliance')).toHaveLength(2);
    expect(successText()).toBe('Unpaired Spark appliance. All inference runs locally on this device.');
    expect(onSparkStatusChanged).toHaveBeenLastCalledWith(unpaired);
    expect(field('baseUrl').value).toBe('http://10.0.0.42:9443');
    expect(field('pairingCode').value).toBe('');
  });

  it('cannot be closed while an action runs, and drops a status that arrives after closing', async () => {
    let finish: (s: SparkStatus) => void = () => undefined;
    answer = (cmd) => (cmd === 'verify_spark_appliance' ? new Promise((r) => { finish = r as typeof finish; }) : Promise.resolve(paired));
    const { onClose } = render();
    await flush();
    await act(async () => button('Re-Verify')!.click());
    const dialog = view.host.querySelector('dialog')!;
    const cancel = new Event('cancel', { cancelable: true });
    dialog.dispatchEvent(cancel);
    expect(cancel.defaultPrevented).toBe(true);
    expect(view.host.querySelector<HTMLButtonElement>('button[aria-label="Close Private Spark Backend"]')!.disabled).toBe(true);
    expect(switchOf('spark-fallback').disabled).toBe(true);
    expect(button('Unpair')!.disabled).toBe(true);
    await act(async () => finish(paired));
    await flush();
    await act(async () => view.host.querySelector<HTMLButtonElement>('button[aria-label="Close Private Spark Backend"]')!.click());
    expect(onClose).toHaveBeenCalledTimes(1);

    let late: (s: SparkStatus) => void = () => undefined;
    answer = () => new Promise((r) => { late = r as typeof late; });
    const again = render({ open: false });
    render({ open: true, onSparkStatusChanged: again.onSparkStatusChanged });
    expect(view.host.textContent).not.toContain('Checking Spark appliance configuration...'); // the earlier status stays shown
    render({ open: false, onSparkStatusChanged: again.onSparkStatusChanged });
    await act(async () => late(unpaired));
    await flush();
    expect(again.onSparkStatusChanged).not.toHaveBeenCalled();
  });
});
