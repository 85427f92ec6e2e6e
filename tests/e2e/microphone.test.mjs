// Dictation through the web view's own media capture, from a capture device to the transcript: a virtual
// microphone (voice_fixture.mjs) that plays espeak-ng speech while the microphone button records, and a
// desktop without any capture device.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fixtureHome } from './fixture_home.mjs';
import { enterChat, invoke, launch } from './harness.mjs';
import { installVoice, speechFile, virtualMicrophone, voiceFixture } from './voice_fixture.mjs';

const SLOW = { timeout: 150000, interval: 100 };
const MIC_NOT_FOUND = 'No microphone was found. Connect a microphone and try again.';

async function chatWithVoice(env) {
  const { home, models, stop } = await fixtureHome({ installed: true });
  installVoice(home, models, voiceFixture());
  const app = await launch({ ...home, ...env });
  const close = async () => { await app.close(); await stop(); };
  try {
    await app.browser.setTimeout({ script: 300000 });
    await enterChat(app.browser);
    // The header's "Light" profile: the tiny.en files are in place, so the microphone is ready at once.
    await app.browser.$('label[title^="Whisper Tiny EN ("]').click();
    const mic = await app.browser.$('button[data-dictation-control]');
    await app.browser.waitUntil(async () => (await mic.getAttribute('title'))?.startsWith('Local voice dictation'), SLOW);
    return { ...app, mic, close };
  } catch (e) {
    await close();  // a window left open would keep this file's run from ending
    throw e;
  }
}

const composerText = (browser) => browser.$('textarea[aria-label="Message input"]').getValue();

// One press to record, `during` while recording, one press to stop; answers the status line and the
// composer's text once the transcription has answered.
async function dictate(browser, mic, during) {
  await mic.click();
  await browser.waitUntil(async () => (await mic.getAttribute('aria-label')) === 'Stop dictation', SLOW);
  await during();
  await mic.click();
  let status = '';
  await browser.waitUntil(async () => {
    const line = await browser.$('.voice-status, .composer-notice');
    status = (await line.isExisting()) ? await line.getText() : '';
    return /^Transcribed |^No speech detected\.|\S/.test(status) && !status.startsWith('Transcribing');
  }, SLOW);
  return { status, text: await composerText(browser) };
}

test('speech on a virtual microphone becomes the transcript of what was captured', { timeout: 600000 }, async () => {
  const work = mkdtempSync(path.join(os.tmpdir(), 'stillwend-speech-'));
  const microphone = await virtualMicrophone();
  const wav = speechFile(work, 'Please send the quarterly report by Friday, and book a room for the meeting.');
  try {
    const { browser, mic, close } = await chatWithVoice(microphone.env);
    try {
      // Silence first: the microphone gives nothing but zeros, whose transcript is the model's answer
      // to a silent clip of any length under 30 s (one segment of a silent spectrogram).
      const silent = await invoke(browser, 'transcribe_voice', { samples: Array(32000).fill(0), sampleRate: 16000 });
      assert.equal(silent.ok, true, silent.value);
      const quiet = await dictate(browser, mic, () => new Promise((r) => setTimeout(r, 1500)));
      const silentText = silent.value.text.trim();
      assert.equal(quiet.text, silentText, `a silent recording (${quiet.status})`);

      // Speech: played into the microphone while it records; the recording holds all of it.
      const spoken = await dictate(browser, mic, () => microphone.say(wav));
      const m = /^Transcribed (\d+\.\d)s in \d+ms$/.exec(spoken.status);
      assert.ok(m, `the dictation answered "${spoken.status}"`);
      assert.ok(Number(m[1]) >= 4, `the recording lasted ${m[1]} s, shorter than the speech`);
      process.stderr.write(`virtual microphone: silence "${quiet.text}", speech "${spoken.status}": "${spoken.text}"\n`);
      // The transcript goes after the composer's text, one space between them.
      assert.ok(spoken.text.startsWith(quiet.text), spoken.text);
      const transcript = spoken.text.slice(quiet.text.length).trim();
      assert.notEqual(transcript, '', 'no transcript in the composer');
      assert.notEqual(transcript, silentText, 'the speech transcribed as silence: the captured samples were empty');
    } finally {
      await close();
    }
  } finally {
    await microphone.stop();
    rmSync(work, { recursive: true, force: true });
  }
});

test('a desktop without a capture device says so in one sentence', { timeout: 300000 }, async () => {
  // No sound server at all: the web view finds no capture device.
  const { browser, mic, close } = await chatWithVoice({ PULSE_SERVER: 'unix:/nonexistent/stillwend-no-sound-server' });
  try {
    await mic.click();
    const notice = await browser.$('.composer-notice[role="alert"]');
    await notice.waitForExist(SLOW);
    assert.equal(await notice.getText(), MIC_NOT_FOUND);
    assert.equal(await mic.getAttribute('aria-label'), 'Start local voice dictation');
  } finally {
    await close();
  }
});
