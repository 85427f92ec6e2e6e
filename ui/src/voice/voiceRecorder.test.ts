import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeAudioContext, FakeOfflineAudioContext, installAudio, lastContext, removeAudio } from './fakeAudio.testkit';
import {
  applyGain, audioConstraints, boxResample, MIC_BUSY, MIC_NOT_FOUND, MIC_REFUSED, MIC_UNAVAILABLE, resampleTo16k, VoiceRecorder,
  WEB_AUDIO_UNSUPPORTED,
} from './voiceRecorder';

afterEach(removeAudio);

const clip = (peak: number) => Float32Array.from([0, peak / 2, -peak, peak / 4]);

describe('level rule and resampling', () => {
  it.each([
    [0.1, 6],
    [0.5, 1.7],
    [0.7, 1],
    [0.01, 1],
  ])('a clip with peak %s is multiplied by %s', (peak, factor) => {
    const out = applyGain(clip(peak));
    expect(Array.from(out).map((v) => +v.toFixed(5))).toEqual(Array.from(clip(peak)).map((v) => +Math.fround(v * factor).toFixed(5)));
  });

  it('the box average turns 10 samples at 48 kHz into 3 means of 3', () => {
    const out = boxResample(Float32Array.from([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]), 48_000);
    expect(Array.from(out)).toEqual([2, 5, 8]);
  });

  it('leaves a 16 kHz clip alone and uses offline rendering when offered, the box average when it fails', async () => {
    installAudio({ offline: true });
    const x = Float32Array.from({ length: 30 }, (_, i) => i);
    expect(await resampleTo16k(x, 16_000)).toBe(x);
    const rendered = await resampleTo16k(x, 48_000);
    expect(FakeOfflineAudioContext.lastLength).toBe(10);
    expect(Array.from(rendered)).toEqual([0, 3, 6, 9, 12, 15, 18, 21, 24, 27]);
    FakeOfflineAudioContext.fail = true;
    expect(Array.from(await resampleTo16k(x, 48_000))).toEqual([1, 4, 7, 10, 13, 16, 19, 22, 25, 28]);
  });
});

describe('VoiceRecorder', () => {
  it('asks for one processed channel and builds a silent 4,096-frame graph', async () => {
    const mic = installAudio();
    FakeAudioContext.startSuspended = true;
    const rec = new VoiceRecorder();
    expect(await rec.start(() => undefined)).toBe(true);
    expect(mic.calls[0]).toEqual({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true } });
    const ctx = lastContext();
    expect(ctx.state).toBe('running');
    expect([ctx.processor!.bufferSize, ctx.processor!.inputs, ctx.processor!.outputs]).toEqual([4096, 1, 1]);
    expect(ctx.gain!.gain.value).toBe(0);
    expect(ctx.gain!.connectedTo).toEqual([ctx.destination]);
    expect(await rec.start(() => undefined)).toBe(true);
    expect(mic.calls).toHaveLength(1);
  });

  it('stops growing at 120 s of a 48 kHz context, reports the limit once and answers a 16 kHz clip', async () => {
    installAudio();
    FakeAudioContext.rate = 48_000;
    const rec = new VoiceRecorder();
    const onMax = vi.fn();
    await rec.start(onMax);
    const proc = lastContext().processor!;
    for (let i = 0; i < 1410; i += 1) proc.push(new Float32Array(4096).fill(0.5));
    expect(onMax).toHaveBeenCalledTimes(1);
    const out = await rec.stop();
    expect(out.durationSecs).toBe(120);
    expect(out.sampleRate).toBe(16_000);
    expect(out.samples.length).toBe(1_920_000);
    // Copies of the blocks were kept (the fake overwrites its buffer after each block), then raised by 1.7.
    expect(out.samples[0]).toBeCloseTo(0.85, 5);
    expect(lastContext().state).toBe('closed');
  });

  it('a stop or cancel before the microphone answers leaves no open stream and no open context', async () => {
    const mic = installAudio();
    mic.hold = true;
    const rec = new VoiceRecorder();
    const started = rec.start(() => undefined);
    await Promise.resolve();
    rec.cancel();
    mic.release();
    expect(await started).toBe(false);
    expect(mic.streams[0].tracks[0].stopped).toBe(true);
    expect(FakeAudioContext.instances).toHaveLength(0);

    let open!: () => void;
    FakeAudioContext.startSuspended = true;
    FakeAudioContext.resumeGate = new Promise((r) => { open = r; });
    mic.hold = false;
    const second = rec.start(() => undefined);
    await vi.waitFor(() => expect(FakeAudioContext.instances).toHaveLength(1));
    const stopped = rec.stop();
    open();
    expect(await second).toBe(false);
    expect((await stopped).samples.length).toBe(0);
    expect(mic.streams[1].tracks[0].stopped).toBe(true);
    expect(lastContext().state).toBe('closed');
  });

  it.each([
    ['no media devices', () => Object.defineProperty(navigator, 'mediaDevices', { value: undefined, configurable: true }), MIC_UNAVAILABLE],
    ['no Web Audio', () => delete (window as unknown as Record<string, unknown>).AudioContext, WEB_AUDIO_UNSUPPORTED],
  ])('fails with its sentence when there are %s, releasing the microphone', async (_name, strip, sentence) => {
    const mic = installAudio();
    strip();
    await expect(new VoiceRecorder().start(() => undefined)).rejects.toThrow(sentence);
    for (const s of mic.streams) expect(s.tracks[0].stopped).toBe(true);
  });

  // Each way the web view refuses the microphone, by the error it raises, and its plain sentence; any
  // other failure keeps its own message.
  it.each([
    ['no device (WebKitGTK)', 'OverconstrainedError', 'Invalid constraint', MIC_NOT_FOUND],
    ['no device', 'NotFoundError', 'Requested device not found', MIC_NOT_FOUND],
    ['permission refused', 'NotAllowedError', 'The request is not allowed', MIC_REFUSED],
    ['permission refused by policy', 'SecurityError', 'Not allowed here', MIC_REFUSED],
    ['device busy', 'NotReadableError', 'Could not start audio source', MIC_BUSY],
    ['device busy (start aborted)', 'AbortError', 'Starting the source failed', MIC_BUSY],
    ['another failure', 'TypeError', 'Something else', 'Something else'],
  ])('a capture refused for %s says so in one sentence and leaves nothing open', async (_case, name, message, sentence) => {
    const mic = installAudio();
    mic.refuse = new DOMException(message, name);
    const rec = new VoiceRecorder();
    await expect(rec.start(() => undefined)).rejects.toThrow(sentence);
    expect(rec.isActive).toBe(false);
    expect(FakeAudioContext.instances).toHaveLength(0);
  });

  it('asks only for the constraints the web view knows, all of them when it does not say', () => {
    expect(audioConstraints({ getSupportedConstraints: () => ({ echoCancellation: true, deviceId: true, sampleRate: true }) }))
      .toEqual({ echoCancellation: true });
    expect(audioConstraints({ getSupportedConstraints: () => ({ channelCount: true, echoCancellation: true, noiseSuppression: true,
      autoGainControl: true }) })).toEqual({ channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true });
    expect(audioConstraints(undefined)).toEqual({ channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true });
  });
});
