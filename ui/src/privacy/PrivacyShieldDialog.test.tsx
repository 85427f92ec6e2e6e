import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { interruptRunningAnswers } from '../chat/adapter/activeRuns';
import { PrivacyShieldDialog } from './PrivacyShieldDialog';
import type { PrivacyStatus } from './privacyTypes';
import { flush } from '../flush.testkit';
import { viewEachTest } from '../view.testkit';

vi.mock('../chat/adapter/activeRuns', () => ({ interruptRunningAnswers: vi.fn(async () => 0) }));

const base: PrivacyStatus = {
  dbEncryptionActive: true, dbEncryptionScheme: 'AES-256-GCM (Linux Secret Service keyring)', secureDeleteEnabled: true,
  screenShieldEnabled: false, airGapEnabled: false, processHardeningActive: true, chatBytesSent: 0,
  modelSha256Verified: true, activeRamMb: 100,
  auditLog: [{ timestampEpochSecs: 0, host: 'releases.stillwend.app', purpose: 'Check for signed app updates', outcome: 'up to date' }],
};

let answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
const view = viewEachTest((cmd, args) => answer(cmd, args));

beforeEach(() => {
  answer = (cmd) => (cmd === 'get_privacy_status' ? Promise.resolve(base) : Promise.resolve(null));
});

const switchOf = (id: string) => view.host.querySelector<HTMLButtonElement>(`[data-switch="${id}"] button[role="switch"]`)!;

function render(props: Partial<Parameters<typeof PrivacyShieldDialog>[0]> = {}) {
  const onPrivacyChanged = vi.fn();
  act(() => {
    view.root.render(
      <PrivacyShieldDialog open ephemeralActive={false} onClose={() => undefined} onToggleEphemeral={() => undefined}
        onPanicWipe={async () => undefined} onPrivacyChanged={onPrivacyChanged} {...props} />,
    );
  });
  return onPrivacyChanged;
}

describe('privacy shield dialog', () => {
  it('loads on opening, shows the log, and keeps the shield and Air-Gap switches usable under the controls lock', async () => {
    const changed = render({ controlsLocked: true });
    await flush();
    expect(changed).toHaveBeenCalledWith(base);
    expect(view.host.querySelector('[data-log-count]')?.textContent).toBe('1 event');
    expect(view.host.querySelector('.privacy-log-time')?.textContent).toBe('—');
    expect(switchOf('privacy-ephemeral').disabled).toBe(true);
    expect(switchOf('privacy-screen').disabled).toBe(false);
    expect(switchOf('privacy-airgap').disabled).toBe(false);
  });

  it('says on Linux that the screen shield cannot be turned on here', async () => {
    Object.defineProperty(navigator, 'userAgent', { value: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', configurable: true });
    render();
    await flush();
    expect(view.host.querySelector('.privacy-platform-note')?.textContent).toBe(
      ' Not available on Linux: X11 and Wayland offer no way to keep a window out of screen capture, so the shield cannot be turned on here.');
    // The panic wipe's keys are the ones of this desktop: there is no Cmd key.
    expect(view.host.querySelector('.privacy-panic p')?.textContent).toContain('(Ctrl + Shift + Delete).');
    expect(view.host.textContent).not.toContain('Cmd');
  });

  it('passes a new Air-Gap status on, and shows a refused change with the switch left as it was', async () => {
    const changed = render();
    await flush();
    answer = (cmd, args) => (cmd === 'set_air_gap_mode' ? Promise.resolve({ ...base, airGapEnabled: args.enabled }) : Promise.resolve(base));
    await act(async () => switchOf('privacy-airgap').click());
    await flush();
    expect(view.calls).toContainEqual(['set_air_gap_mode', { enabled: true }]);
    // Running answers end before the switch cancels them natively, so none is stored as finished.
    expect(interruptRunningAnswers).toHaveBeenCalledTimes(1);
    expect(changed).toHaveBeenLastCalledWith({ ...base, airGapEnabled: true });
    expect(switchOf('privacy-airgap').getAttribute('aria-checked')).toBe('true');

    answer = () => Promise.reject('Failed to update OS screen-share privacy shield: refused');
    await act(async () => switchOf('privacy-screen').click());
    await flush();
    expect(view.host.querySelector('[role="alert"]')?.textContent).toBe('Failed to update OS screen-share privacy shield: refused');
    expect(switchOf('privacy-screen').getAttribute('aria-checked')).toBe('false');
    expect(interruptRunningAnswers).toHaveBeenCalledTimes(1);
  });

  it('cannot be closed while the panic wipe runs, and reloads the status after it', async () => {
    let finish = () => undefined as void;
    const onClose = vi.fn();
    render({ onClose, onPanicWipe: () => new Promise<void>((r) => { finish = r; }) });
    await flush();
    const panic = Array.from(view.host.querySelectorAll('button')).find((b) => b.textContent?.includes('Panic Wipe Now'))!;
    await act(async () => panic.click());
    const dialog = view.host.querySelector('dialog')!;
    const cancel = new Event('cancel', { cancelable: true });
    dialog.dispatchEvent(cancel);
    expect(cancel.defaultPrevented).toBe(true);
    expect(view.host.querySelector<HTMLButtonElement>('button[aria-label="Close Privacy Shield"]')!.disabled).toBe(true);
    expect(switchOf('privacy-airgap').disabled).toBe(true);
    const loadsBefore = view.calls.filter(([c]) => c === 'get_privacy_status').length;
    await act(async () => finish());
    await flush();
    expect(view.calls.filter(([c]) => c === 'get_privacy_status').length).toBe(loadsBefore + 1);
    expect(view.host.querySelector<HTMLButtonElement>('button[aria-label="Close Privacy Shield"]')!.disabled).toBe(false);
    expect(onClose).not.toHaveBeenCalled();
  });

  it('shows a failed panic wipe with its sentence and still reloads the status', async () => {
    render({ onPanicWipe: () => Promise.reject('Failed to abort the local engine.') });
    await flush();
    const loadsBefore = view.calls.filter(([c]) => c === 'get_privacy_status').length;
    const panic = Array.from(view.host.querySelectorAll('button')).find((b) => b.textContent?.includes('Panic Wipe Now'))!;
    await act(async () => panic.click());
    await flush();
    expect(view.calls.filter(([c]) => c === 'get_privacy_status').length).toBe(loadsBefore + 1);
    expect(view.host.querySelector('[role="alert"]')?.textContent).toBe('Failed to abort the local engine.');
  });
});
