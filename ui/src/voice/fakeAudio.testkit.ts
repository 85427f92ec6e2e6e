// Stand-ins for the web view's microphone and audio interfaces, installed on window / navigator by tests.

export class FakeTrack {
  stopped = false;
  stop() { this.stopped = true; }
}

export class FakeStream {
  tracks = [new FakeTrack()];
  getTracks() { return this.tracks; }
}

class FakeNode {
  connectedTo: unknown[] = [];
  disconnected = false;
  connect(n: unknown) { this.connectedTo.push(n); return n; }
  disconnect() { this.disconnected = true; }
}

export class FakeProcessor extends FakeNode {
  onaudioprocess: ((e: { inputBuffer: { getChannelData(c: number): Float32Array } }) => void) | null = null;
  constructor(public bufferSize: number, public inputs: number, public outputs: number) { super(); }
  // Delivers one block, as the audio rendering callback does (the buffer is reused afterwards).
  push(block: Float32Array) {
    this.onaudioprocess?.({ inputBuffer: { getChannelData: () => block } });
    block.fill(99);
  }
}

export class FakeAudioContext {
  static instances: FakeAudioContext[] = [];
  static rate = 16_000;
  static startSuspended = false;
  static resumeGate: Promise<void> | null = null;
  sampleRate = FakeAudioContext.rate;
  state: 'suspended' | 'running' | 'closed' = FakeAudioContext.startSuspended ? 'suspended' : 'running';
  destination = { kind: 'destination' };
  processor: FakeProcessor | null = null;
  gain: (FakeNode & { gain: { value: number } }) | null = null;
  constructor() { FakeAudioContext.instances.push(this); }
  async resume() { await FakeAudioContext.resumeGate; this.state = 'running'; }
  async close() { this.state = 'closed'; }
  createMediaStreamSource() { return new FakeNode(); }
  createScriptProcessor(size: number, inputs: number, outputs: number) {
    this.processor = new FakeProcessor(size, inputs, outputs);
    return this.processor;
  }
  createGain() {
    this.gain = Object.assign(new FakeNode(), { gain: { value: 1 } });
    return this.gain;
  }
}

// Offline rendering by picking every (R / 16,000)-th sample: enough to see that the path was taken.
export class FakeOfflineAudioContext {
  static fail = false;
  static lastLength = 0;
  constructor(public channels: number, public length: number, public rate: number) { FakeOfflineAudioContext.lastLength = length; }
  destination = {};
  private input: { data: Float32Array; rate: number } | null = null;
  createBuffer(_c: number, n: number, rate: number) {
    const data = new Float32Array(n);
    this.input = { data, rate };
    return { getChannelData: () => data };
  }
  createBufferSource() { return { buffer: null as unknown, connect() {}, start() {} }; }
  async startRendering() {
    if (FakeOfflineAudioContext.fail || !this.input) throw new Error('render failed');
    const { data, rate } = this.input;
    const out = new Float32Array(this.length);
    for (let i = 0; i < this.length; i += 1) out[i] = data[Math.min(data.length - 1, Math.floor((i * rate) / this.rate))];
    return { getChannelData: () => out };
  }
}

export interface Mic {
  calls: MediaStreamConstraints[];
  streams: FakeStream[];
  // When set, the next getUserMedia waits for release().
  hold: boolean;
  release: () => void;
  refuse: Error | null;
}

export function installAudio(opts: { offline?: boolean } = {}): Mic {
  FakeAudioContext.instances = [];
  FakeAudioContext.rate = 16_000;
  FakeAudioContext.startSuspended = false;
  FakeAudioContext.resumeGate = null;
  FakeOfflineAudioContext.fail = false;
  const mic: Mic = { calls: [], streams: [], hold: false, release: () => undefined, refuse: null };
  const getUserMedia = async (c: MediaStreamConstraints) => {
    mic.calls.push(c);
    if (mic.refuse) throw mic.refuse;
    if (mic.hold) await new Promise<void>((r) => { mic.release = r; });
    const s = new FakeStream();
    mic.streams.push(s);
    return s;
  };
  Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia }, configurable: true });
  const w = window as unknown as Record<string, unknown>;
  w.AudioContext = FakeAudioContext;
  if (opts.offline) w.OfflineAudioContext = FakeOfflineAudioContext;
  else delete w.OfflineAudioContext;
  return mic;
}

export function removeAudio() {
  const w = window as unknown as Record<string, unknown>;
  delete w.AudioContext;
  delete w.OfflineAudioContext;
  Object.defineProperty(navigator, 'mediaDevices', { value: undefined, configurable: true });
}

export function lastContext(): FakeAudioContext {
  const c = FakeAudioContext.instances.at(-1);
  if (!c) throw new Error('no audio context was created');
  return c;
}
