import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { VoiceProfileControl } from './VoiceControls';
import { viewEachTest } from '../view.testkit';

let reply: () => Promise<unknown>;
const view = viewEachTest(() => reply());

function render(disabled = false) {
  const onChanged = vi.fn();
  const onError = vi.fn();
  act(() => view.root.render(<VoiceProfileControl status={{ profile: 'distil_medium_en', ready: true }} disabled={disabled}
    onChanged={onChanged} onError={onError} />));
  return { onChanged, onError };
}

const radio = (value: string) => view.host.querySelector<HTMLInputElement>(`input[value="${value}"]`)!;

describe('Voice profile group', () => {
  it('lists the three profiles with the selected one marked and is disabled under the lock', () => {
    render(true);
    expect([...view.host.querySelectorAll('label')].map((l) => [l.textContent, l.title])).toEqual([
      ['High Acc', 'Distil-Whisper Medium EN (~755 MB)'],
      ['Balanced', 'Distil-Whisper Small EN (~319 MB)'],
      ['Light', 'Whisper Tiny EN (~42.2 MB)'],
    ]);
    expect(radio('distil_medium_en').checked).toBe(true);
    expect(view.host.querySelector('fieldset')!.disabled).toBe(true);
  });

  it('names each profile with the size the status reports for it', () => {
    const status = { profile: 'tiny_en', ready: false, profiles: [{ profile: 'tiny_en', sizeBytes: 5 * 1024 * 1024 + 200_000 }] };
    act(() => view.root.render(<VoiceProfileControl status={status} disabled={false} onChanged={vi.fn()} onError={vi.fn()} />));
    expect(view.host.querySelector<HTMLLabelElement>('label:last-of-type')!.title).toBe('Whisper Tiny EN (~5.2 MB)');
  });

  it.each([
    ['answers', () => Promise.resolve({ profile: 'tiny_en', ready: false }), 'onChanged', { profile: 'tiny_en', ready: false }],
    ['fails', () => Promise.reject('Failed to resolve OS app-data dir: none'), 'onError', 'Failed to resolve OS app-data dir: none'],
  ] as const)('a choice that %s goes to its callback', async (_n, answer, callback, expected) => {
    reply = answer;
    const cbs = render();
    await act(async () => { radio('tiny_en').click(); });
    expect(view.calls).toEqual([['set_voice_profile', { profile: 'tiny_en' }]]);
    expect(cbs[callback]).toHaveBeenCalledWith(expected);
  });
});
