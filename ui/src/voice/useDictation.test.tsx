import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { VoiceStatus } from '../boot/statusTypes';
import { installAudio, lastContext, removeAudio, type Mic } from './fakeAudio.testkit';
import { clockText, joinTranscript, useDictation } from './useDictation';
import { DictationNotices, MicButton } from './VoiceControls';
import { flush } from '../flush.testkit';

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const voice = (ready: boolean): VoiceStatus => ({
  profile: 'tiny_en', profiles: [], ready, loaded: false, sizeBytes: 44_246_895, modelName: 'Whisper Tiny EN (~44 MB)',
});

interface Deferred { resolve: (v: unknown) => void; reject: (e: unknown) => void }

let root: Root;
let host: HTMLDivElement;
let mic: Mic;
let calls: Array<[string, Record<string, unknown>]>;
let pending: Map<string, Deferred>;
let listeners: Map<number, (e: unknown) => void>;
const composer = { text: '', getState() { return { text: this.text }; }, setText(t: string) { this.text = t; } };
const busy: boolean[] = [];
const onReady = vi.fn();

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  mic = installAudio();
  calls = [];
  pending = new Map();
  listeners = new Map();
  composer.text = '';
  busy.length = 0;
  onReady.mockReset();
  let nextCb = 1;
  (window as unknown as { __STILLWEND__: unknown }).__STILLWEND__ = {
    invoke: (cmd: string, args: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd.startsWith('plugin:event|')) return Promise.resolve(7);
      return new Promise((resolve, reject) => pending.set(cmd, { resolve, reject }));
    },
    transformCallback: (fn: (e: unknown) => void) => { const id = nextCb++; listeners.set(id, fn); return id; },
    unregisterCallback: (id: number) => listeners.delete(id),
  };
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  removeAudio();
  delete (window as unknown as { __STILLWEND__?: unknown }).__STILLWEND__;
});

function Probe({ status, streaming = false }: { status: VoiceStatus; streaming?: boolean }) {
  const d = useDictation({ voiceStatus: status, composer, onVoiceBusyChange: (b) => busy.push(b), onVoiceReadyChange: onReady });
  return <><DictationNotices d={d} intakeError={null} onClearIntakeError={() => undefined} /><MicButton d={d} isStreaming={streaming} /></>;
}

async function render(status: VoiceStatus, streaming = false) {
  act(() => root.render(<Probe status={status} streaming={streaming} />));
  await flush();
}

const micButton = () => host.querySelector<HTMLButtonElement>('.composer-tool-btn')!;
const press = async () => { act(() => micButton().click()); await flush(); };
const buttonNamed = (name: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === name)!;
const alertText = () => host.querySelector('[role="alert"] span')?.textContent ?? null;
const statusText = () => host.querySelector('.voice-status')?.textContent ?? null;
const answer = async (cmd: string, how: 'resolve' | 'reject', value: unknown) => {
  await act(async () => { pending.get(cmd)![how](value); });
  await flush();
};
const emit = async (payload: unknown) => {
  await act(async () => { for (const fn of listeners.values()) fn({ event: 'voice-download-progress', id: 7, payload }); });
};

describe('transcript insertion', () => {
  it.each([
    ['hello', 'world', 'hello world'],
    ['hello ', ' world ', 'hello world'],
    ['', 'world', 'world'],
    ['hello', '   ', 'hello'],
  ])('%j + %j gives %j', (current, transcript, expected) => {
    expect(joinTranscript(current, transcript)).toBe(expected);
  });
});

describe('recording clock', () => {
  it.each([[0, '0:00'], [9, '0:09'], [65, '1:05'], [120, '2:00']])('%s s reads %s', (secs, text) => {
    expect(clockText(secs)).toBe(text);
  });

  it('advances once a second while recording and starts again from 0:00', async () => {
    await render(voice(true));
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      await press();
      act(() => vi.advanceTimersByTime(65_000));
      expect(micButton().textContent).toBe('1:05');
      act(() => lastContext().processor!.push(new Float32Array(4096).fill(0.3)));
      await press();
      await answer('transcribe_voice', 'resolve', { text: 'x', durationSecs: 0.3, transcribeMs: 9 });
      act(() => vi.advanceTimersByTime(5_000));
      await press();
      expect(micButton().textContent).toBe('0:00');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('dictation in the composer', () => {
  it('records, transcribes at 16 kHz and appends the transcript to the composer', async () => {
    composer.text = 'hello';
    await render(voice(true));
    expect(micButton().getAttribute('aria-label')).toBe('Start local voice dictation');
    expect(micButton().title).toBe('Local voice dictation (Whisper Tiny EN (~44 MB))');
    await press();
    expect(micButton().getAttribute('aria-label')).toBe('Stop dictation');
    expect(micButton().getAttribute('aria-pressed')).toBe('true');
    expect(micButton().textContent).toBe('0:00');
    expect(busy.at(-1)).toBe(true);
    // Recording stays stoppable while an answer runs.
    await render(voice(true), true);
    expect(micButton().disabled).toBe(false);
    act(() => lastContext().processor!.push(new Float32Array(16_000).fill(0.85)));
    await press();
    expect(statusText()).toBe('Transcribing locally on CPU...');
    expect(micButton().disabled).toBe(true);
    const [, args] = calls.find(([c]) => c === 'transcribe_voice')!;
    expect(args.sampleRate).toBe(16_000);
    expect(args.samples).toBeInstanceOf(Float32Array);
    expect((args.samples as Float32Array).length).toBe(16_000);
    expect(mic.streams[0].tracks[0].stopped).toBe(true);
    await answer('transcribe_voice', 'resolve', { text: ' world ', durationSecs: 1, transcribeMs: 120 });
    expect(composer.text).toBe('hello world');
    expect(statusText()).toBe('Transcribed 1.0s in 120ms');
    expect(busy.at(-1)).toBe(false);
  });

  it.each([
    ['resolve', { text: '  ', durationSecs: 2, transcribeMs: 5 }, null, 'No speech detected.'],
    ['reject', 'Audio recording contained invalid samples. Please try again.', 'Audio recording contained invalid samples. Please try again.', null],
  ] as const)('a transcription that answers by %s with %j shows its sentence', async (how, value, alert, status) => {
    composer.text = 'draft';
    await render(voice(true));
    await press();
    act(() => lastContext().processor!.push(new Float32Array(4096).fill(0.3)));
    await press();
    await answer('transcribe_voice', how, value);
    expect(composer.text).toBe('draft');
    expect(alertText()).toBe(alert);
    expect(statusText()).toBe(status);
    expect(micButton().getAttribute('aria-label')).toBe('Start local voice dictation');
    expect(micButton().disabled).toBe(false);
  });

  it('shows a refused microphone as the dictation error; dismissing clears it', async () => {
    mic.refuse = new Error('Permission denied');
    await render(voice(true));
    await press();
    expect(alertText()).toBe('Permission denied');
    expect(micButton().getAttribute('aria-label')).toBe('Start local voice dictation');
    act(() => host.querySelector<HTMLButtonElement>('[aria-label="Dismiss notice"]')!.click());
    expect(alertText()).toBeNull();
  });

  it('transcribes by itself at the 2-minute limit', async () => {
    await render(voice(true));
    await press();
    const proc = lastContext().processor!;
    act(() => { for (let i = 0; i < 470; i += 1) proc.push(new Float32Array(4096).fill(0.5)); });
    await flush();
    expect(statusText()).toBe('Reached 2-minute clip limit — transcribing...');
    const sent = calls.filter(([c]) => c === 'transcribe_voice');
    expect(sent).toHaveLength(1);
    expect((sent[0][1].samples as number[]).length).toBe(1_920_000);
  });

  it('offers the model download when the profile is not ready, then downloads and starts recording', async () => {
    await render(voice(false));
    expect(micButton().title).toBe('Download & start local voice dictation (Whisper Tiny EN (~44 MB))');
    await press();
    expect(host.querySelector('.voice-offer p')!.textContent).toBe(
      'Download experimental offline dictation model Whisper Tiny EN (~44 MB) once (SHA-256 verified, CPU-only, 100% offline after download)?');
    expect(mic.calls).toHaveLength(0);
    act(() => buttonNamed('Cancel').click());
    expect(host.querySelector('.voice-offer')).toBeNull();

    await press();
    act(() => buttonNamed('Download & Start Dictation').click());
    await flush();
    expect(statusText()).toBe('Downloading Whisper Tiny EN (~44 MB) (one-time)...');
    expect(micButton().disabled).toBe(true);
    expect(busy.at(-1)).toBe(true);
    await emit({ phase: 'downloading', percent: 42.4, message: null });
    expect(statusText()).toBe('Downloading voice model (42%)...');
    await emit({ phase: 'verifying', percent: 100, message: null });
    expect(statusText()).toBe('Verifying voice model SHA-256...');
    await answer('download_voice_model', 'resolve', voice(true));
    expect(onReady).toHaveBeenCalledWith(voice(true));
    expect(mic.calls).toHaveLength(1);
    expect(micButton().getAttribute('aria-label')).toBe('Stop dictation');
  });

  it('says why instead of offering a download this build cannot verify', async () => {
    const sentence = 'This build has no published SHA-256 digest for model-tiny-en-q80.gguf, so it cannot be downloaded or verified.';
    await render({ ...voice(false), unpublishedFile: 'model-tiny-en-q80.gguf' });
    expect(micButton().title).toBe(sentence);
    await press();
    expect(host.querySelector('.voice-offer')).toBeNull();
    expect(alertText()).toBe(sentence);
    expect(calls.some(([c]) => c === 'download_voice_model')).toBe(false);
    expect(mic.calls).toHaveLength(0);
    // Installed files are used as they are; the digest state only concerns the download.
    await render({ ...voice(true), unpublishedFile: 'model-tiny-en-q80.gguf' });
    expect(micButton().title).toBe('Local voice dictation (Whisper Tiny EN (~44 MB))');
  });

  it('shows a failed download: the error event, then the command sentence', async () => {
    await render(voice(false));
    await press();
    act(() => buttonNamed('Download & Start Dictation').click());
    await flush();
    await emit({ phase: 'error', percent: 3, message: null });
    expect(alertText()).toBe('Voice model download failed.');
    await answer('download_voice_model', 'reject', 'A voice model download is already running.');
    expect(alertText()).toBe('A voice model download is already running.');
    expect(statusText()).toBeNull();
    expect(micButton().disabled).toBe(false);
    expect(onReady).not.toHaveBeenCalled();
  });

  it('after unmount, drops the clip in progress and every late answer', async () => {
    await render(voice(true));
    await press();
    act(() => lastContext().processor!.push(new Float32Array(4096).fill(0.3)));
    act(() => root.unmount());
    expect(mic.streams[0].tracks[0].stopped).toBe(true);
    expect(lastContext().state).toBe('closed');
    expect(calls.some(([c]) => c === 'transcribe_voice')).toBe(false);
    expect(busy.at(-1)).toBe(false);
    expect(listeners.size).toBe(0);

    // A transcription and a download answered after their views went away change nothing.
    root = createRoot(host);
    await render(voice(true));
    await press();
    act(() => lastContext().processor!.push(new Float32Array(4096).fill(0.3)));
    await press();
    act(() => root.unmount());
    await answer('transcribe_voice', 'resolve', { text: 'late', durationSecs: 1, transcribeMs: 1 });
    expect(composer.text).toBe('');

    root = createRoot(host);
    await render(voice(false));
    await press();
    act(() => buttonNamed('Download & Start Dictation').click());
    await flush();
    act(() => root.unmount());
    await answer('download_voice_model', 'resolve', voice(true));
    expect(onReady).not.toHaveBeenCalled();
    expect(mic.calls).toHaveLength(2);
    root = createRoot(host);
  });

  it('a clip without samples is not sent', async () => {
    await render(voice(true));
    await press();
    await press();
    expect(calls.some(([c]) => c === 'transcribe_voice')).toBe(false);
    expect(statusText()).toBeNull();
    expect(micButton().getAttribute('aria-label')).toBe('Start local voice dictation');
  });
});
