import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BootScreen } from './BootScreen';
import { testStatus } from './testStatus';
import type { AppStatus } from '../app/types';
import { flush } from '../flush.testkit';

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;

function bridge(engine: () => Promise<unknown>) {
  const calls: string[] = [];
  (window as unknown as { __STILLWEND__: unknown }).__STILLWEND__ = {
    invoke: (cmd: string) => {
      calls.push(cmd);
      if (cmd === 'get_app_version') return Promise.resolve('7.3.1');
      if (cmd === 'get_privacy_status') return Promise.resolve({ airGapEnabled: false });
      if (cmd === 'check_signed_update') return Promise.resolve(null);
      if (cmd === 'plugin:event|listen') return Promise.resolve(1);
      if (cmd === 'start_inference_engine') return engine();
      return Promise.resolve(null);
    },
    transformCallback: () => 1,
    unregisterCallback: () => undefined,
  };
  return calls;
}

const settle = () => flush(10);

function render(over: Parameters<typeof testStatus>[0] = {}) {
  const status = testStatus({ modelReadiness: { primaryReady: true, primaryPartialBytes: 0 }, ...over }) as unknown as AppStatus;
  act(() => {
    root.render(
      <BootScreen status={status} disclaimerAccepted={false} acceptDisclaimer={() => undefined}
        loadStatus={vi.fn(async () => undefined)} switchMode={vi.fn(async () => undefined)}
        openDisclaimer={() => undefined} enterChat={() => undefined} />,
    );
  });
}

const starts = (calls: string[]) => calls.filter((c) => c === 'start_inference_engine').length;
const button = (text: string) => Array.from(host.querySelectorAll('button')).find((b) => b.textContent?.includes(text));

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete (window as unknown as { __STILLWEND__?: unknown }).__STILLWEND__;
});

describe('automatic engine start', () => {
  it('runs once when a start returns without loading the planned model', async () => {
    const calls = bridge(() => Promise.resolve({ healthy: false }));
    render();
    await settle();
    await settle();
    expect(starts(calls)).toBe(1);
    expect(button('Retry SHA-256 Check & Load')).toBeDefined();
    expect(host.querySelector('[data-badge="updates"]')?.textContent).toBe('Up to Date');
    // The version shown is the shell's, in the header and the update row.
    expect(host.querySelector('.boot-version-pill')?.textContent).toBe('v7.3.1 Beta');
    expect(host.querySelector('[data-detail="updates"]')?.textContent).toBe('Up to date · v7.3.1 (releases.stillwend.app)');
  });

  it('stops after a failed start until Retry is pressed', async () => {
    const calls = bridge(() => Promise.reject('Failed to load GGUF model in-process'));
    render();
    await settle();
    expect(starts(calls)).toBe(1);
    expect(host.querySelector('[data-error="model"]')?.textContent).toBe('Failed to load GGUF model in-process');
    await act(async () => button('Retry SHA-256 Check & Load')!.click());
    await settle();
    expect(starts(calls)).toBe(2);
  });

  it('does not start by itself when the screen opens on the engine\'s last error', async () => {
    const calls = bridge(() => Promise.resolve({}));
    render({ sidecar: { running: false, healthy: false, modelId: null, mode: null, verifiedSha256: false, lastError: 'tampered' } });
    await settle();
    expect(starts(calls)).toBe(0);
  });

  it('shows that this build cannot verify the planned file instead of offering its download', async () => {
    bridge(() => Promise.resolve(null));
    const plain = testStatus();
    const primary = { ...plain.modelPlan.primary, filename: 'Qwen3-4B-Q4_K_M.gguf', expectedSha256: '' };
    render({ modelReadiness: { primaryReady: false, primaryPartialBytes: 0 }, modelPlan: { ...plain.modelPlan, primary } });
    await settle();
    const refusal = host.querySelector('[data-state="no-digest"]');
    expect(refusal?.textContent).toBe(
      'This build has no published SHA-256 digest for Qwen3-4B-Q4_K_M.gguf, so it cannot be downloaded or verified. ' +
      'Models are certified when the app is built: certified builds come from the publisher of Stillwend, built with ' +
      'the published files’ SHA-256 digests. Install a certified release, or, building from the source, certify the ' +
      'files as its README says (section “Certifying a release”).');
    // A refusal in the warning colour, not the green of a verified state.
    expect(refusal?.className).toBe('boot-refusal');
    // No action that can only fail: no download, no import of a file nothing can verify, no link to one.
    expect(button('Download Quality Model')).toBeUndefined();
    expect(button('Import Certified .gguf')).toBeUndefined();
    expect(button('Copy Official Download Link')).toBeUndefined();
    expect(host.querySelector('[data-badge="model"]')?.textContent).toBe('No Published Digest');
    expect(host.querySelector('button.boot-open')?.textContent).toBe('No Certified Model in This Build');
    act(() => root.unmount());
    root = createRoot(host);
    render({ modelReadiness: { primaryReady: false, primaryPartialBytes: 0 },
      modelPlan: { ...plain.modelPlan, primary: { ...primary, expectedSha256: 'a'.repeat(64) } } });
    await settle();
    expect(host.querySelector('[data-state="no-digest"]')).toBeNull();
    expect(button('Download Quality Model')).toBeDefined();
    expect(button('Import Certified .gguf')).toBeDefined();
    expect(host.querySelector('[data-badge="model"]')?.textContent).toBe('Download Needed');
    expect(host.querySelector('button.boot-open')?.textContent).toBe('Download Model Above to Open');
  });
});

describe('Privacy Shield before any model is installed', () => {
  it('opens from the header: Air-Gap Mode switches on there, the banner and update row follow, the log is shown', async () => {
    let gap = false;
    const calls: Array<[string, unknown]> = [];
    const privacy = () => ({
      dbEncryptionActive: true, dbEncryptionScheme: 'AES-256-GCM', secureDeleteEnabled: true, screenShieldEnabled: false,
      airGapEnabled: gap, processHardeningActive: true, chatBytesSent: 0, modelSha256Verified: false, activeRamMb: 50,
      auditLog: [{ timestampEpochSecs: 0, host: 'releases.stillwend.app', purpose: 'Check for signed app updates', outcome: 'up to date' }],
    });
    (window as unknown as { __STILLWEND__: unknown }).__STILLWEND__ = {
      invoke: (cmd: string, args: unknown) => {
        calls.push([cmd, args]);
        if (cmd === 'get_app_version') return Promise.resolve('0.1.0');
        if (cmd === 'get_privacy_status') return Promise.resolve(privacy());
        if (cmd === 'set_air_gap_mode') {
          gap = (args as { enabled: boolean }).enabled;
          return Promise.resolve(privacy());
        }
        if (cmd === 'plugin:event|listen') return Promise.resolve(1);
        return Promise.resolve(null);
      },
      transformCallback: () => 1,
      unregisterCallback: () => undefined,
    };
    render({ modelReadiness: { primaryReady: false, primaryPartialBytes: 0 } });
    await settle();
    expect(host.textContent).not.toContain('Air-Gap Mode is enabled.');
    const open = button('Privacy Shield')!;
    expect(open.title).toBe('Open Privacy Shield, Screen-Share Lock, Air-Gap Mode, and Network Proof');
    await act(async () => open.click());
    await settle();
    const dialog = host.querySelector('dialog[data-dialog="privacy"]')!;
    expect(dialog.textContent).toContain('releases.stillwend.app');
    const airGapSwitch = dialog.querySelector<HTMLButtonElement>('[data-switch="privacy-airgap"] button')!;
    expect(airGapSwitch.disabled).toBe(false);
    // The private session is a chat matter: locked here.
    expect(dialog.querySelector<HTMLButtonElement>('[data-switch="privacy-ephemeral"] button')!.disabled).toBe(true);
    await act(async () => airGapSwitch.click());
    await settle();
    expect(calls).toContainEqual(['set_air_gap_mode', { enabled: true }]);
    expect(host.textContent).toContain('Air-Gap Mode is enabled.');
    expect(host.querySelector('[data-badge="updates"]')?.textContent).toBe('Offline Ready');
    await act(async () => airGapSwitch.click());
    await settle();
    expect(host.textContent).not.toContain('Air-Gap Mode is enabled.');
    expect(host.textContent).toContain('Air-Gap Mode disabled — model downloads and updates can proceed.');
  });
});

describe('voice row', () => {
  it('shows that this build cannot verify the voice files instead of offering their download', async () => {
    bridge(() => Promise.resolve(null));
    const plain = testStatus();
    const voiceRow = () => host.querySelector('[data-row="voice"]')!;
    render({ voice: { ...plain.voice, unpublishedFile: 'model-tiny-en-q80.gguf' } });
    await settle();
    expect(voiceRow().querySelector('[data-state="no-digest"]')?.textContent).toBe(
      'This build has no published SHA-256 digest for model-tiny-en-q80.gguf, so it cannot be downloaded or verified.');
    expect(voiceRow().querySelector('[data-state="no-digest"]')?.className).toBe('boot-refusal');
    expect(host.querySelector('[data-badge="voice"]')?.textContent).toBe('No Published Digest');
    expect(button('Pre-Download')).toBeUndefined();
    // Linux has no dictation of its own to fall back on.
    expect(voiceRow().textContent).not.toContain('OS Dictation');
    expect(voiceRow().textContent).toContain('Dictation is optional: typing always works.');
    act(() => root.unmount());
    root = createRoot(host);
    render({ voice: { ...plain.voice, unpublishedFile: null } });
    await settle();
    expect(voiceRow().querySelector('[data-state="no-digest"]')).toBeNull();
    expect(button('Pre-Download Whisper Tiny EN')).toBeDefined();
  });
});
