// Microphone capture for dictation: mono blocks from a script-processing node, then a 16 kHz, level-adjusted clip.

export const CLIP_LIMIT_SECS = 120;
export const BLOCK_FRAMES = 4096;
export const TARGET_RATE = 16_000;
// Thresholds in single precision, as the samples are: a peak stored as 0.7 counts as 0.7.
const GAIN_LOW = Math.fround(0.02);
const GAIN_HIGH = Math.fround(0.7);
const TARGET_PEAK = 0.85;
const MAX_GAIN = 6;

export const MIC_UNAVAILABLE = 'Microphone capture is unavailable in this environment. Check OS microphone permissions.';
export const WEB_AUDIO_UNSUPPORTED = 'Web Audio API is not supported by this WebView.';
// The ways the web view refuses the microphone, each said plainly.
export const MIC_NOT_FOUND = 'No microphone was found. Connect a microphone and try again.';
export const MIC_REFUSED = 'Microphone access was refused. Allow Stillwend to use the microphone and try again.';
export const MIC_BUSY = 'The microphone is in use by another application. Close it and try again.';

// What the recorder asks of the microphone: one channel with echo cancellation, noise suppression and
// automatic gain control, each only where the web view knows the constraint. All are wishes, not
// requirements, so no device is refused for lacking one.
const WANTED_AUDIO = { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true } as const;

export function audioConstraints(media: Pick<MediaDevices, 'getSupportedConstraints'> | undefined): MediaTrackConstraints {
  let supported: MediaTrackSupportedConstraints | undefined;
  try {
    supported = typeof media?.getSupportedConstraints === 'function' ? media.getSupportedConstraints() : undefined;
  } catch {
    supported = undefined;
  }
  if (!supported) return { ...WANTED_AUDIO };
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(WANTED_AUDIO)) if (supported[k as keyof MediaTrackSupportedConstraints]) out[k] = v;
  return out as MediaTrackConstraints;
}

// The sentence for a refused capture request, by the error's name; other failures keep their own message.
// The constraints are wishes only, so an unmet one means there is no capture device at all (WebKitGTK
// answers a desktop without one with "Invalid constraint").
export function captureError(e: unknown): unknown {
  const name = e && typeof e === 'object' && 'name' in e ? String((e as { name: unknown }).name) : '';
  switch (name) {
    case 'NotFoundError': case 'OverconstrainedError': case 'DevicesNotFoundError':
      return new Error(MIC_NOT_FOUND);
    case 'NotAllowedError': case 'SecurityError': case 'PermissionDeniedError':
      return new Error(MIC_REFUSED);
    case 'NotReadableError': case 'TrackStartError': case 'AbortError':
      return new Error(MIC_BUSY);
    default:
      return e;
  }
}

export interface RecordedClip {
  samples: Float32Array;
  sampleRate: number;
  durationSecs: number;
}

type AudioCtor = new () => AudioContext;
type OfflineCtor = new (channels: number, length: number, rate: number) => OfflineAudioContext;

function audioContextCtor(): AudioCtor | undefined {
  const w = window as unknown as { AudioContext?: AudioCtor; webkitAudioContext?: AudioCtor };
  return w.AudioContext ?? w.webkitAudioContext;
}

function offlineContextCtor(): OfflineCtor | undefined {
  const w = window as unknown as { OfflineAudioContext?: OfflineCtor; webkitOfflineAudioContext?: OfflineCtor };
  return w.OfflineAudioContext ?? w.webkitOfflineAudioContext;
}

function stopTracks(stream: MediaStream) {
  for (const t of stream.getTracks()) {
    try { t.stop(); } catch { /* already ended */ }
  }
}

function closeQuietly(ctx: AudioContext) {
  try { void ctx.close().catch(() => undefined); } catch { /* already closed */ }
}

// Mean of each box of R / 16,000 input samples.
export function boxResample(x: Float32Array, rate: number): Float32Array {
  const n = x.length;
  const q = rate / TARGET_RATE;
  const m = Math.max(1, Math.floor(n / q));
  const out = new Float32Array(m);
  for (let i = 0; i < m; i += 1) {
    const start = Math.floor(i * q);
    const end = Math.min(n, Math.max(start + 1, Math.floor((i + 1) * q)));
    let sum = 0;
    for (let k = start; k < end; k += 1) sum += x[k];
    out[i] = end > start ? sum / (end - start) : 0;
  }
  return out;
}

export async function resampleTo16k(x: Float32Array, rate: number): Promise<Float32Array> {
  const n = x.length;
  if (n === 0 || rate <= 0 || rate === TARGET_RATE) return x;
  const Offline = offlineContextCtor();
  if (Offline) {
    try {
      const length = Math.max(1, Math.round((n * TARGET_RATE) / rate));
      const off = new Offline(1, length, TARGET_RATE);
      const buffer = off.createBuffer(1, n, rate);
      buffer.getChannelData(0).set(x);
      const src = off.createBufferSource();
      src.buffer = buffer;
      src.connect(off.destination);
      src.start(0);
      const rendered = await off.startRendering();
      return new Float32Array(rendered.getChannelData(0));
    } catch {
      // The box average below serves when offline rendering fails.
    }
  }
  return boxResample(x, rate);
}

// Raises a quiet clip towards a peak of 0.85 (at most 6 times); loud or near-silent clips stay as they are.
export function applyGain(x: Float32Array): Float32Array {
  let peak = 0;
  for (const v of x) {
    const a = Math.abs(v);
    if (a > peak) peak = a;
  }
  if (peak < GAIN_LOW || peak >= GAIN_HIGH) return x;
  const g = Math.min(MAX_GAIN, TARGET_PEAK / peak);
  for (let i = 0; i < x.length; i += 1) x[i] = Math.max(-1, Math.min(1, x[i] * g));
  return x;
}

export class VoiceRecorder {
  private stream: MediaStream | null = null;
  private audioCtx: AudioContext | null = null;
  private source: MediaStreamAudioSourceNode | null = null;
  private processor: ScriptProcessorNode | null = null;
  private muteGain: GainNode | null = null;
  private chunks: Float32Array[] = [];
  private capturedSamples = 0;
  private sampleRate = TARGET_RATE;
  private active = false;
  private maxReachedFired = false;
  private startGen = 0;

  get isActive(): boolean {
    return this.active;
  }

  // True when capture runs; false when a stop or cancel overtook this start.
  async start(onMaxReached: () => void): Promise<boolean> {
    if (this.active) return true;
    const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
    if (!media || typeof media.getUserMedia !== 'function') throw new Error(MIC_UNAVAILABLE);
    this.startGen += 1;
    const gen = this.startGen;
    let stream: MediaStream | null = null;
    let ctx: AudioContext | null = null;
    try {
      try {
        stream = await media.getUserMedia({ audio: audioConstraints(media) });
      } catch (e) {
        throw captureError(e);
      }
      if (this.startGen !== gen) {
        stopTracks(stream);
        return false;
      }
      const Ctx = audioContextCtor();
      if (!Ctx) throw new Error(WEB_AUDIO_UNSUPPORTED);
      ctx = new Ctx();
      if (ctx.state === 'suspended') await ctx.resume();
      if (this.startGen !== gen) {
        stopTracks(stream);
        closeQuietly(ctx);
        return false;
      }
      this.stream = stream;
      this.audioCtx = ctx;
      this.sampleRate = ctx.sampleRate;
      this.chunks = [];
      this.capturedSamples = 0;
      this.maxReachedFired = false;
      const limit = Math.ceil(CLIP_LIMIT_SECS * this.sampleRate);

      this.source = ctx.createMediaStreamSource(stream);
      this.processor = ctx.createScriptProcessor(BLOCK_FRAMES, 1, 1);
      this.muteGain = ctx.createGain();
      // A silent output keeps the node processing without playing the microphone back.
      this.muteGain.gain.value = 0;
      this.processor.onaudioprocess = (e: AudioProcessingEvent) => {
        if (!this.active) return;
        const block = e.inputBuffer.getChannelData(0);
        if (block.length === 0) return;
        const room = limit - this.capturedSamples;
        if (room > 0) {
          // The block's buffer is reused by the audio thread, so it is copied.
          const part = block.length <= room ? block.slice() : block.slice(0, room);
          this.chunks.push(part);
          this.capturedSamples += part.length;
        }
        if (this.capturedSamples >= limit && !this.maxReachedFired) {
          this.maxReachedFired = true;
          onMaxReached();
        }
      };
      this.source.connect(this.processor);
      this.processor.connect(this.muteGain);
      this.muteGain.connect(ctx.destination);
      this.active = true;
      return true;
    } catch (e) {
      if (stream && this.stream !== stream) stopTracks(stream);
      if (ctx && this.audioCtx !== ctx) closeQuietly(ctx);
      if (this.startGen === gen) this.cleanup();
      throw e;
    }
  }

  async stop(): Promise<RecordedClip> {
    this.startGen += 1;
    this.active = false;
    const joined = new Float32Array(this.capturedSamples);
    let at = 0;
    for (const c of this.chunks) {
      joined.set(c, at);
      at += c.length;
    }
    const rate = this.sampleRate;
    const durationSecs = rate > 0 ? this.capturedSamples / rate : 0;
    this.cleanup();
    const samples = applyGain(await resampleTo16k(joined, rate));
    return { samples, sampleRate: TARGET_RATE, durationSecs };
  }

  cancel(): void {
    this.startGen += 1;
    this.active = false;
    this.cleanup();
  }

  cleanup(): void {
    this.chunks = [];
    this.capturedSamples = 0;
    for (const node of [this.processor, this.source, this.muteGain]) {
      try { node?.disconnect(); } catch { /* not connected */ }
    }
    if (this.processor) this.processor.onaudioprocess = null;
    this.processor = null;
    this.source = null;
    this.muteGain = null;
    if (this.stream) stopTracks(this.stream);
    this.stream = null;
    if (this.audioCtx) closeQuietly(this.audioCtx);
    this.audioCtx = null;
  }
}
