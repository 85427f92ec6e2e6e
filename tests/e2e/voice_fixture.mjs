// The voice pieces of the window tests: a random-weight Whisper checkpoint of the tiny.en shape with its
// tokenizer (made once into the fixture cache by tests/voice/whisper_reference.py), installed into a
// fixture home as its certified tiny.en files; and a virtual microphone: a private PulseAudio server whose
// null sink's monitor, remapped into an ordinary source, is the only capture device the web view sees.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const python = () => ['python3', '/usr/bin/python3'].find((p) => {
  try { execFileSync(p, ['-c', 'import numpy'], { stdio: 'ignore' }); return true; } catch { return false; }
});

// The checkpoint, its tokenizer and a 30 s espeak-ng clip: {model, tokenizer, samples}.
export function voiceFixture() {
  const buildDir = path.dirname(process.env.STILLWEND_BIN);
  const cache = process.env.STILLWEND_E2E_FIXTURE_CACHE ?? path.join(buildDir, 'e2e-fixtures');
  const work = path.join(cache, 'soak-voice');
  const files = { model: path.join(work, 'model-tiny.gguf'), tokenizer: path.join(work, 'tokenizer.json'),
    samples: path.join(work, 'bench-30s.f32') };
  if (!Object.values(files).every(existsSync)) {
    // Made in a folder of its own and renamed into place, so that window test groups running side by side
    // never read a half-made checkpoint; a group that loses the race keeps the other's.
    mkdirSync(cache, { recursive: true });
    const made = mkdtempSync(path.join(cache, 'soak-voice.part-'));
    const script = fileURLToPath(new URL('../voice/whisper_reference.py', import.meta.url));
    const py = python();
    assert.ok(py, 'the voice checkpoint is made with NumPy');
    execFileSync(py, [script, 'make', '--work', made, '--shape', 'tiny', '--formats', 'gguf-q8_0'], { stdio: ['ignore', 'ignore', 'inherit'] });
    try {
      renameSync(made, work);
    } catch (e) {
      if (!['ENOTEMPTY', 'EEXIST'].includes(e.code)) throw e;
      rmSync(made, { recursive: true, force: true });
    }
  }
  return files;
}

// Puts the checkpoint into a fixture home (fixture_home.mjs) as the tiny.en profile's certified files.
export function installVoice(home, models, voice) {
  const sha = (f) => createHash('sha256').update(readFileSync(f)).digest('hex');
  home.STILLWEND_TEST_BUILTIN_SHA256 += `;whisper-tiny-en-q80=${sha(voice.model)};whisper-tiny-en-tokenizer=${sha(voice.tokenizer)}`;
  const whisper = path.join(models.appData, 'models', 'whisper');
  mkdirSync(whisper, { recursive: true });
  copyFileSync(voice.model, path.join(whisper, 'model-tiny-en-q80.gguf'));
  copyFileSync(voice.tokenizer, path.join(whisper, 'tokenizer-tiny-en.json'));
}

const pulseEnv = (dir) => ({ ...process.env, HOME: dir, PULSE_RUNTIME_PATH: dir, PULSE_SERVER: `unix:${path.join(dir, 'native')}` });

// Starts the virtual microphone; resolves once the server answers. env: what the application needs to
// reach it (PULSE_SERVER); say(wav): plays a file into the microphone and resolves when it has played;
// stop(): ends the server and removes its folder.
export async function virtualMicrophone() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'stillwend-mic-'));
  const env = pulseEnv(dir);
  const server = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--disable-shm=yes',
    `--load=module-native-protocol-unix socket=${path.join(dir, 'native')} auth-anonymous=1`,
    '--load=module-null-sink sink_name=dictation rate=48000 channels=1',
    '--load=module-remap-source master=dictation.monitor source_name=virtual_mic channels=1',
    '--load=module-always-sink'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  server.stderr.on('data', (d) => { log += d; });
  const stop = async () => {
    if (server.exitCode === null) {
      server.kill('SIGTERM');
      await new Promise((r) => (server.exitCode !== null ? r() : server.once('exit', r)));
    }
    rmSync(dir, { recursive: true, force: true });
  };
  for (let i = 0; ; i += 1) {
    if (server.exitCode !== null) throw new Error(`PulseAudio ended early:\n${log}`);
    try {
      execFileSync('pactl', ['set-default-source', 'virtual_mic'], { env, stdio: 'ignore' });
      break;
    } catch {
      if (i > 600) { await stop(); throw new Error(`PulseAudio never answered:\n${log}`); }
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  const say = (wav) => new Promise((resolve, reject) => {
    const p = spawn('paplay', ['--device=dictation', wav], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => { err += d; });
    p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`paplay failed (${code}): ${err}`))));
  });
  return { env: { PULSE_SERVER: env.PULSE_SERVER }, say, stop };
}

// espeak-ng speech as a WAV file.
export function speechFile(dir, text) {
  const wav = path.join(dir, 'speech.wav');
  execFileSync('espeak-ng', ['-v', 'en-us', '-s', '150', '-w', wav, text], { stdio: 'ignore' });
  return wav;
}
