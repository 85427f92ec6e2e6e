import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { ThreadView } from '../chat/thread/ThreadView';
import type { ThreadViewProps } from '../chat/thread/threadViewProps';
import { installAudio, lastContext, removeAudio } from './fakeAudio.testkit';
import { flush } from '../flush.testkit';

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
let calls: string[];

// The thread viewport measures itself; jsdom has no ResizeObserver.
class NoResize { observe() {} unobserve() {} disconnect() {} }
(globalThis as unknown as { ResizeObserver?: unknown }).ResizeObserver ??= NoResize;

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  installAudio();
  calls = [];
  (window as unknown as { __STILLWEND__: unknown }).__STILLWEND__ = {
    invoke: (cmd: string) => {
      calls.push(cmd);
      if (cmd === 'transcribe_voice') return Promise.resolve({ text: 'world', durationSecs: 0.3, transcribeMs: 40 });
      return Promise.resolve(cmd.startsWith('plugin:event|') ? 1 : null);
    },
    transformCallback: () => 1,
    unregisterCallback: () => undefined,
  };
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  removeAudio();
  delete (window as unknown as { __STILLWEND__?: unknown }).__STILLWEND__;
});

it('the composer dictates into its input and sends nothing while recording', async () => {
  const ref = <T,>(current: T) => ({ current });
  const props = {
    thread: { id: 't1', title: 'New Chat', promptId: 'p', createdAt: 0, updatedAt: 0 }, initialMessages: [], attachments: [],
    pendingImages: [], activePreset: null, promptIdRef: ref('p'), thinkingLevelRef: ref('off'), attachmentsRef: ref([]),
    getPendingImages: () => [], isStreaming: false, isThinking: false, switchingMode: false, attachmentBusy: false,
    attachmentError: null, visionSupported: false, visionReady: false, visionSizeMb: null, visionBusy: false,
    visionProgress: null, airGapEnabled: false, sparkActive: false,
    voiceStatus: { profile: 'tiny_en', ready: true, modelName: 'Whisper Tiny EN (~44 MB)' },
    onVoiceBusyChange: vi.fn(),
  } as unknown as ThreadViewProps;
  const noop = () => undefined;
  for (const k of ['onClearPendingImages', 'onStreamingChange', 'onThinkingChange', 'onMetrics', 'onBackendUsed',
    'onTurnPersisted', 'onVoiceReadyChange', 'onUploadFiles', 'onAddImageFiles', 'onAttachPastedText',
    'onRemoveAttachment', 'onRemovePendingImage', 'onEnableVision', 'onClearAttachmentError']) {
    (props as unknown as Record<string, unknown>)[k] ??= noop;
  }
  act(() => root.render(<ThreadView {...props} />));
  await flush();
  const input = host.querySelector<HTMLTextAreaElement>('textarea[aria-label="Message input"]')!;
  const mic = () => host.querySelector<HTMLButtonElement>('.composer-actions .composer-tool-btn')!;
  act(() => mic().click());
  await flush();
  expect(mic().getAttribute('aria-label')).toBe('Stop dictation');
  expect(props.onVoiceBusyChange).toHaveBeenLastCalledWith(true);
  expect(host.querySelector<HTMLButtonElement>('button[aria-label="Send message"]')!.disabled).toBe(true);
  act(() => lastContext().processor!.push(new Float32Array(4096).fill(0.2)));
  act(() => mic().click());
  await flush();
  expect(input.value).toBe('world');
  expect(host.querySelector('.voice-status')!.textContent).toBe('Transcribed 0.3s in 40ms');
  expect(calls.includes('chat_stream')).toBe(false);
  expect(props.onVoiceBusyChange).toHaveBeenLastCalledWith(false);
});
