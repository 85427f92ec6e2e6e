import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { VoiceProfileControl } from './VoiceControls';

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
let calls: Array<[string, unknown]>;
let reply: () => Promise<unknown>;

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  calls = [];
  (window as unknown as { __STILLWEND__: unknown }).__STILLWEND__ = {
    invoke: (cmd: string, args: unknown) => { calls.push([cmd, args]); return reply(); },
    transformCallback: () => 1,
    unregisterCallback: () => undefined,
  };
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete (window as unknown as { __STILLWEND__?: unknown }).__STILLWEND__;
});

function render(disabled = false) {
  const onChanged = vi.fn();
  const onError = vi.fn();
  act(() => root.render(<VoiceProfileControl status={{ profile: 'distil_medium_en', ready: true }} disabled={disabled}
    onChanged={onChanged} onError={onError} />));
  return { onChanged, onError };
}

const radio = (value: string) => host.querySelector<HTMLInputElement>(`input[value="${value}"]`)!;

describe('Voice profile group', () => {
  it('lists the three profiles with the selected one marked and is disabled under the lock', () => {
    render(true);
    expect([...host.querySelectorAll('label')].map((l) => [l.textContent, l.title])).toEqual([
      ['High Acc', 'Distil-Whisper Medium EN (~755 MB)'],
      ['Balanced', 'Distil-Whisper Small EN (~319 MB)'],
      ['Light', 'Whisper Tiny EN (~42.2 MB)'],
    ]);
    expect(radio('distil_medium_en').checked).toBe(true);
    expect(host.querySelector('fieldset')!.disabled).toBe(true);
  });

  it('names each profile with the size the status reports for it', () => {
    const status = { profile: 'tiny_en', ready: false, profiles: [{ profile: 'tiny_en', sizeBytes: 5 * 1024 * 1024 + 200_000 }] };
    act(() => root.render(<VoiceProfileControl status={status} disabled={false} onChanged={vi.fn()} onError={vi.fn()} />));
    expect(host.querySelector<HTMLLabelElement>('label:last-of-type')!.title).toBe('Whisper Tiny EN (~5.2 MB)');
  });

  it.each([
    ['answers', () => Promise.resolve({ profile: 'tiny_en', ready: false }), 'onChanged', { profile: 'tiny_en', ready: false }],
    ['fails', () => Promise.reject('Failed to resolve OS app-data dir: none'), 'onError', 'Failed to resolve OS app-data dir: none'],
  ] as const)('a choice that %s goes to its callback', async (_n, answer, callback, expected) => {
    reply = answer;
    const cbs = render();
    await act(async () => { radio('tiny_en').click(); });
    expect(calls).toEqual([['set_voice_profile', { profile: 'tiny_en' }]]);
    expect(cbs[callback]).toHaveBeenCalledWith(expected);
  });
});
