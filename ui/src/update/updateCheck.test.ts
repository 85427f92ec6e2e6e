import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  checkForAppUpdate, checkForAppUpdateOncePerStart, forgetStartCheck, OUTSIDE_SHELL_REASON, updateUnavailableReason,
} from './updateCheck';
import { installStatusText, notesHeadline, progressStep } from './installProgress';

afterEach(() => {
  delete (window as unknown as { __STILLWEND__?: unknown }).__STILLWEND__;
});

function fakeBridge(invoke: (cmd: string) => Promise<unknown>) {
  const spy = vi.fn(invoke);
  (window as unknown as { __STILLWEND__: unknown }).__STILLWEND__ = {
    invoke: spy,
    transformCallback: () => 1,
    unregisterCallback: () => undefined,
  };
  return spy;
}

describe('update reason of a failed check', () => {
  it.each([
    ['Air-Gap Mode is enabled — blocked outbound connection to x (y).', 'Air-Gap Mode is enabled (updates paused).'],
    ['Air-Gap Mode blocked it: HTTP 404', 'Air-Gap Mode is enabled (updates paused).'],
    ['Could not check releases.stillwend.app for updates: HTTP 404', 'No release manifest published on releases.stillwend.app yet.'],
    ['endpoint still names OWNER/REPO', 'No release manifest published on releases.stillwend.app yet.'],
    ['Could not check releases.stillwend.app for updates: timeout', 'Offline or releases.stillwend.app unreachable.'],
    ['', 'Offline or releases.stillwend.app unreachable.'],
  ])('%s', (failure, reason) => {
    expect(updateUnavailableReason(failure)).toBe(reason);
  });
});

describe('checkForAppUpdate', () => {
  it('outside the shell answers unavailable without a call', async () => {
    await expect(checkForAppUpdate()).resolves.toEqual({ status: 'unavailable', reason: OUTSIDE_SHELL_REASON });
  });

  it.each([
    ['no answer', () => Promise.resolve(null), { status: 'up_to_date' }],
    ['an update', () => Promise.resolve({ version: '0.2.0', currentVersion: '0.1.0' }),
      { status: 'available', update: { version: '0.2.0', date: null, body: null } }],
    ['a failure', () => Promise.reject('Could not check releases.stillwend.app for updates: HTTP 404'),
      { status: 'unavailable', reason: 'No release manifest published on releases.stillwend.app yet.' }],
  ])('%s', async (_n, answer, outcome) => {
    const spy = fakeBridge(answer);
    await expect(checkForAppUpdate()).resolves.toEqual(outcome);
    expect(spy).toHaveBeenCalledWith('check_signed_update', {});
  });
});

describe('the automatic checks of one start', () => {
  it('ask the release host once; a check the user asks for asks again', async () => {
    forgetStartCheck();
    const spy = fakeBridge(() => Promise.reject('Could not check releases.stillwend.app for updates: HTTP 404'));
    const first = await checkForAppUpdateOncePerStart();
    expect(await checkForAppUpdateOncePerStart()).toEqual(first);
    expect(first.status).toBe('unavailable');
    expect(spy).toHaveBeenCalledTimes(1);
    await checkForAppUpdate();
    expect(spy).toHaveBeenCalledTimes(2);
    forgetStartCheck();
  });
});

describe('install progress', () => {
  it.each([
    [{ downloadedBytes: 1, totalBytes: 10, percent: 40 }, 'downloading', 40, 'Downloading 40%'],
    [{ downloadedBytes: 1, totalBytes: null, percent: null }, 'downloading', null, 'Downloading...'],
    [{ downloadedBytes: 10, totalBytes: 10, percent: 100 }, 'installing', 100, 'Installing & Restarting...'],
    [{ downloadedBytes: 10, totalBytes: 10, percent: 100.5 }, 'installing', 100, 'Installing & Restarting...'],
    [{ downloadedBytes: 1, totalBytes: 3, percent: 33.6 }, 'downloading', 33.6, 'Downloading 34%'],
  ])('%j', (payload, phase, percent, text) => {
    const step = progressStep(payload);
    expect(step).toEqual({ phase, percent });
    expect(installStatusText(step.phase, step.percent)).toBe(text);
  });

  it('says "Verifying..." before the first payload', () => {
    expect(installStatusText('verifying', null)).toBe('Verifying...');
  });

  it('shows the first line of the notes, at most 220 characters', () => {
    expect(notesHeadline('Fixes\nMore')).toBe('Fixes');
    expect(notesHeadline('x'.repeat(300))).toBe('x'.repeat(220));
    expect(notesHeadline(null)).toBeNull();
  });
});
