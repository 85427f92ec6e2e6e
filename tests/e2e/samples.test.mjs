// A dictation's samples (a long list of numbers that single precision holds) travel beside the message
// as the bytes of a Float32Array; the command must answer exactly as it does to the same list written
// into the message as JSON text (the reference route, STILLWEND_BYTES_AS_LISTS).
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

test('dictation samples reach the command as the same list of numbers as in the message', { timeout: 300000 }, async () => {
  const beside = await answers({});
  const listed = await answers({ STILLWEND_BYTES_AS_LISTS: '1' });
  assert.deepEqual(beside, listed);
  assert.equal(beside[0].e, 'Invalid audio sample rate 1 Hz (expected 8000\u2013192000 Hz).');
  assert.equal(beside[1].ok, false);
});
