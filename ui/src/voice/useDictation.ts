// Dictation state of one composer: recording, local transcription, the one-time voice model download.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invokeCommand, listenEvent } from '../native/native';
import { voiceUnpublishedText } from '../boot/format';
import type { DownloadProgress, VoiceStatus } from '../boot/statusTypes';
import { TARGET_RATE, VoiceRecorder } from './voiceRecorder';

export type DictationState = 'idle' | 'recording' | 'transcribing' | 'downloading';

export interface TranscriptionResult {
  text: string;
  durationSecs: number;
  transcribeMs: number;
}

export interface ComposerText {
  getState(): { text: string };
  setText(text: string): void;
}

export interface DictationOptions {
  voiceStatus: unknown;
  composer: ComposerText;
  onVoiceBusyChange: (busy: boolean) => void;
  onVoiceReadyChange: (status: VoiceStatus) => void;
}

export interface Dictation {
  state: DictationState;
  clock: number;
  status: string | null;
  error: string | null;
  offerShown: boolean;
  ready: boolean;
  modelName: string;
  // Why the voice model cannot be downloaded in this build, or null.
  unpublished: string | null;
  press: () => void;
  acceptOffer: () => void;
  hideOffer: () => void;
  clearError: () => void;
}

export const LIMIT_STATUS = 'Reached 2-minute clip limit — transcribing...';
export const TRANSCRIBING_STATUS = 'Transcribing locally on CPU...';
const TRANSCRIBED_MS = 2600;
const NO_SPEECH_MS = 2000;

// The composer text with the transcript appended, one space between them when needed.
export function joinTranscript(current: string, transcript: string): string {
  const t = transcript.trim();
  if (t === '') return current;
  const sep = current.trim() !== '' && !current.endsWith(' ') ? ' ' : '';
  return current + sep + t;
}

export function clockText(secs: number): string {
  const m = Math.floor(secs / 60);
  const s = secs % 60;
  return `${m}:${String(s).padStart(2, '0')}`;
}

function progressStatus(p: DownloadProgress): { status: string | null; error?: string } {
  switch (p.phase) {
    case 'downloading': return { status: `Downloading voice model (${Number(p.percent ?? 0).toFixed(0)}%)...` };
    case 'verifying': return { status: 'Verifying voice model SHA-256...' };
    case 'error': return { status: null, error: p.message || 'Voice model download failed.' };
    default: return { status: null };
  }
}

export function useDictation(opts: DictationOptions): Dictation {
  const vs = (opts.voiceStatus ?? null) as Partial<VoiceStatus> | null;
  const ready = vs?.ready === true;
  const modelName = vs?.modelName ?? '';
  const profile = vs?.profile ?? null;
  const unpublished = voiceUnpublishedText(vs);

  const [state, setState] = useState<DictationState>('idle');
  const [clock, setClock] = useState(0);
  const [status, setStatusState] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [offer, setOffer] = useState(false);

  const stateRef = useRef<DictationState>('idle');
  const mounted = useRef(false);
  const recorder = useRef<VoiceRecorder | null>(null);
  const starting = useRef(false);
  const stopping = useRef(false);
  const clockTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const statusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(opts);
  live.current = opts;
  const modelNameRef = useRef(modelName);
  modelNameRef.current = modelName;

  const enter = useCallback((s: DictationState) => {
    stateRef.current = s;
    setState(s);
  }, []);

  // Any new status replaces a timed one and its timer.
  const setStatus = useCallback((text: string | null, clearAfterMs?: number) => {
    if (statusTimer.current) clearTimeout(statusTimer.current);
    statusTimer.current = null;
    setStatusState(text);
    if (clearAfterMs !== undefined) {
      statusTimer.current = setTimeout(() => {
        statusTimer.current = null;
        setStatusState(null);
      }, clearAfterMs);
    }
  }, []);

  const stopClock = useCallback(() => {
    if (clockTimer.current) clearInterval(clockTimer.current);
    clockTimer.current = null;
  }, []);

  const stopAndTranscribe = useCallback(async (statusText: string) => {
    if (stopping.current) return;
    stopping.current = true;
    stopClock();
    enter('transcribing');
    setStatus(statusText);
    try {
      const rec = recorder.current;
      const clip = rec ? await rec.stop() : null;
      if (!mounted.current) return;
      if (!clip || clip.samples.length === 0) {
        setStatus(null);
        return;
      }
      // The samples go as the Float32Array they are: the shell hands them to the command unconverted.
      const answer = await invokeCommand<TranscriptionResult>('transcribe_voice', {
        samples: clip.samples,
        sampleRate: TARGET_RATE,
      });
      if (!mounted.current) return;
      const text = (answer?.text ?? '').trim();
      if (text !== '') {
        const c = live.current.composer;
        c.setText(joinTranscript(c.getState().text, text));
        setStatus(`Transcribed ${Number(answer.durationSecs).toFixed(1)}s in ${answer.transcribeMs}ms`, TRANSCRIBED_MS);
      } else {
        setStatus('No speech detected.', NO_SPEECH_MS);
      }
    } catch (e) {
      if (!mounted.current) return;
      setStatus(null);
      setError(errorText(e));
    } finally {
      stopping.current = false;
      if (mounted.current) {
        enter('idle');
        setClock(0);
      }
    }
  }, [enter, setStatus, stopClock]);

  // Answers false when the start was overtaken or the view went away; failures are thrown.
  const startRecording = useCallback(async (): Promise<boolean> => {
    if (starting.current || !mounted.current) return false;
    starting.current = true;
    try {
      recorder.current ??= new VoiceRecorder();
      const rec = recorder.current;
      const ok = await rec.start(() => {
        if (!mounted.current) return;
        setStatus(LIMIT_STATUS);
        void stopAndTranscribe(LIMIT_STATUS);
      });
      if (!ok || !mounted.current) {
        if (ok) rec.cancel();
        return false;
      }
      setClock(0);
      setStatus(null);
      enter('recording');
      stopClock();
      clockTimer.current = setInterval(() => setClock((c) => c + 1), 1000);
      return true;
    } finally {
      starting.current = false;
    }
  }, [enter, setStatus, stopAndTranscribe, stopClock]);

  const failStart = useCallback((e: unknown) => {
    if (!mounted.current) return;
    enter('idle');
    setStatus(null);
    setError(errorText(e));
  }, [enter, setStatus]);

  const press = useCallback(() => {
    setError(null);
    const s = stateRef.current;
    if (s === 'recording') {
      void stopAndTranscribe(TRANSCRIBING_STATUS);
    } else if (s === 'idle' && !ready && unpublished !== null) {
      // No download can succeed: say why instead of offering one.
      setError(unpublished);
    } else if (s === 'idle' && !ready) {
      setOffer(true);
    } else if (s === 'idle') {
      startRecording().catch(failStart);
    }
  }, [failStart, ready, startRecording, stopAndTranscribe, unpublished]);

  const acceptOffer = useCallback(() => {
    if (stateRef.current !== 'idle' || !mounted.current) return;
    setOffer(false);
    setError(null);
    enter('downloading');
    setStatus(`Downloading ${modelNameRef.current} (one-time)...`);
    void (async () => {
      let next: VoiceStatus;
      try {
        next = await invokeCommand<VoiceStatus>('download_voice_model');
      } catch (e) {
        failStart(e);
        return;
      }
      if (!mounted.current) return;
      live.current.onVoiceReadyChange(next);
      try {
        const ok = await startRecording();
        if (!ok && mounted.current) {
          enter('idle');
          setStatus(null);
        }
      } catch (e) {
        failStart(e);
      }
    })();
  }, [enter, failStart, setStatus, startRecording]);

  // The offer belongs to the profile it was made for.
  useEffect(() => setOffer(false), [profile, ready, unpublished]);

  useEffect(() => {
    live.current.onVoiceBusyChange(state !== 'idle');
  }, [state]);

  useEffect(() => {
    mounted.current = true;
    let gone = false;
    let unlisten: (() => void) | null = null;
    listenEvent<DownloadProgress>('voice-download-progress', (e) => {
      if (!mounted.current || !e.payload) return;
      const next = progressStatus(e.payload);
      setStatus(next.status);
      if (next.error !== undefined) setError(next.error);
    }).then((u) => {
      if (gone) u();
      else unlisten = u;
    }).catch(() => undefined);
    return () => {
      gone = true;
      mounted.current = false;
      unlisten?.();
      stopClock();
      if (statusTimer.current) clearTimeout(statusTimer.current);
      statusTimer.current = null;
      // A clip in progress is discarded, never transcribed.
      recorder.current?.cancel();
      live.current.onVoiceBusyChange(false);
    };
  }, [setStatus, stopClock]);

  return {
    state, clock, status, error, ready, modelName, unpublished,
    offerShown: offer && !ready && unpublished === null && state === 'idle',
    press, acceptOffer,
    hideOffer: () => setOffer(false),
    clearError: () => setError(null),
  };
}
