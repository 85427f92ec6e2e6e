// A dictation's samples (a long list of numbers that single precision holds) travel beside the message
// as the bytes of a Float32Array; the command must answer exactly as it does to the same list written
// into the message as JSON text (the reference route, STILLWEND_BYTES_AS_LISTS). A Float32Array the page
// hands over travels the same way and reaches the command as its samples.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { launch, makeHome } from './harness.mjs';

// Each case is a list the page hands to transcribe_voice; the answers name what the command read.
async function answers(env) {
  const { browser, close } = await launch({ ...makeHome(), ...env });
  try {
    return await browser.executeAsync((done) => {
      const n = 48000;
      const list = (f) => Array.from({ length: n }, (_, i) => f(i));
      const cases = [
        // A rate out of range: the samples were read, then the rate refused.
        { samples: list((i) => Math.fround(Math.sin(i / 7) * 0.5)), sampleRate: 1 },
        // An infinity: JSON has none, so the command reads null in its place and refuses the type.
        { samples: list((i) => (i === 40000 ? Infinity : Math.fround(i / n))), sampleRate: 16000 },
        // Whole numbers, large ones among them, and one out of the single-precision range.
        { samples: list((i) => (i % 2 ? 2 ** 62 : -i)), sampleRate: 16000 },
        { samples: list((i) => (i === 7 ? 1e39 : 0)), sampleRate: 16000 },
        // A double that single precision does not hold keeps the list in the message.
        { samples: list((i) => (i === 3 ? 0.1 : 0)), sampleRate: 16000 },
      ];
      Promise.all(cases.map((args) => window.__STILLWEND__.invoke('transcribe_voice', args).then(
        (v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) })))).then(done);
    });
  } finally {
    await close();
  }
}

// The answers to Float32Array samples, each a view into a larger buffer with a NaN just outside it or as
// its last sample, at the length limit of 16 kHz (2,080,000 samples: eight upload pieces) and one past it.
async function floatAnswers(env) {
  const { browser, close } = await launch({ ...makeHome(), ...env });
  try {
    return await browser.executeAsync((done) => {
      const limit = 2_080_000;
      const buffer = new Float32Array(limit + 2).map((_, i) => Math.fround(Math.sin(i / 7) * 0.5));
      buffer[0] = NaN;
      buffer[limit + 1] = NaN;
      const cases = [
        { samples: buffer.subarray(1, limit + 1), sampleRate: 16000 },  // the NaNs just outside
        { samples: buffer.subarray(2, limit + 2), sampleRate: 16000 },  // its last sample a NaN
        { samples: new Float32Array(limit + 1), sampleRate: 16000 },  // one past the limit
        { samples: buffer.subarray(1, 4097), sampleRate: 1 },
        { samples: new Float32Array([0.5, Infinity]), sampleRate: 16000 },
      ];
      // One after another: each is an upload, and only a few may wait at once.
      const out = [];
      cases.reduce((before, args) => before.then(() => window.__STILLWEND__.invoke('transcribe_voice', args).then(
        (v) => out.push({ ok: true, v }), (e) => out.push({ ok: false, e: String(e) }))), Promise.resolve()).then(() => done(out));
    });
  } finally {
    await close();
  }
}

test('a Float32Array reaches the command as its samples, as the same numbers in the message would', { timeout: 300000 }, async () => {
  const beside = await floatAnswers({});
  const listed = await floatAnswers({ STILLWEND_BYTES_AS_LISTS: '1' });
  assert.equal(beside[0].ok, false);
  assert.match(beside[0].e, / is not downloaded yet\. Click the microphone button to download it\.$/);
  assert.deepEqual(beside[2], { ok: false, e: 'Audio recording exceeds the maximum 120-second dictation limit.' });
  assert.deepEqual(beside[3], { ok: false, e: 'Invalid audio sample rate 1 Hz (expected 8000\u2013192000 Hz).' });
  for (const i of [0, 2, 3]) assert.deepEqual(beside[i], listed[i], `case ${i}`);
  // JSON has no NaN nor infinity: in the message they are null, a type the command refuses; as
  // samples they are what they are, invalid samples.
  for (const i of [1, 4]) {
    assert.deepEqual(beside[i], { ok: false, e: 'Audio recording contained invalid samples. Please try again.' }, `case ${i}`);
    assert.deepEqual(listed[i], { ok: false, e: 'invalid args `samples` for command `transcribe_voice`: invalid type: null, expected f32' }, `case ${i}`);
  }
});

test('dictation samples reach the command as the same list of numbers as in the message', { timeout: 300000 }, async () => {
  const beside = await answers({});
  const listed = await answers({ STILLWEND_BYTES_AS_LISTS: '1' });
  assert.deepEqual(beside, listed);
  assert.equal(beside[0].e, 'Invalid audio sample rate 1 Hz (expected 8000\u2013192000 Hz).');
  assert.equal(beside[1].ok, false);
});
