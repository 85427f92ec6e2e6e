// A day of use in one window, compressed: 10 dictations in a row of espeak-ng speech on a random-weight
// Whisper checkpoint of the tiny.en shape and size (some answered more than 10 s after they were asked,
// with no other message meanwhile, as on a slow machine), then 10 rounds of chat answers through the
// composer (100), two reloads each (20), 5 large attachments and 3 exports. After every step the application must still run and answer a command; a
// crash fails the test and the harness prints its backtrace.
//
// One pass (10 rounds) by default; SOAK_MINUTES=n repeats passes until n minutes have gone
// (scripts/soak.sh). Each round reports its figures on standard error.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fixtureHome } from './fixture_home.mjs';
import { enterChat, invoke, launch } from './harness.mjs';
import { installVoice, voiceFixture } from './voice_fixture.mjs';

const ANSWER = 'Hello, wörld! The end.';
// SOAK_SHORT=1 (the CI's run): fewer of each, the late answers and a late reload kept.
const short = process.env.SOAK_SHORT === '1';
const DICTATIONS = short ? 4 : 10;
const SLOW_DICTATIONS = new Set(short ? [1, 2] : [1, 4, 7]);     // answered late
const HELD_MS = 21000;                          // more than 10 s after the question, with no other message meanwhile: past the pause after which WebKit lets go of its context
const ROUNDS = short ? 2 : 10;
const ANSWERS_PER_ROUND = short ? 5 : 10;
const ATTACH_ROUNDS = new Set(short ? [0] : [0, 2, 4, 6, 8]);
const EXPORT_ROUNDS = new Set(short ? [1] : [1, 4, 7]);
const CLIP_SECONDS = 5;
const LIMIT = 25 * 1_048_576;
const SLOW = { timeout: 150000, interval: 100 };
const minutes = Number(process.env.SOAK_MINUTES ?? 0);

const load = () => os.loadavg()[0].toFixed(1);
const step = (label, what) => process.stderr.write(`soak ${label}: ${what} (load ${load()})\n`);

test('one window through dictations, answers, reloads, large attachments and exports', { timeout: (minutes + (short ? 20 : 60)) * 60000 }, async () => {
  const voice = voiceFixture();
  const clip = readFileSync(voice.samples).subarray(0, CLIP_SECONDS * 16000 * 4).toString('base64');
  const { home, models, stop } = await fixtureHome({ installed: true });
  // The test checkpoint's digests stand in for the published ones.
  installVoice(home, models, voice);
  try {
    const { browser, close, appPid } = await launch(home);
    try {
      await browser.setTimeout({ script: 300000 });
      // Alive: the process runs and a command is answered through the bridge.
      const alive = async (step) => {
        assert.ok(appPid() !== null, `the application ended after ${step}`);
        const v = await invoke(browser, 'plugin:app|version');
        assert.equal(v.ok, true, `no answer after ${step}: ${v.value}`);
      };
      const toChat = async () => {
        await enterChat(browser);
        // The clip lives in the page, as the recorder's samples do.
        await browser.execute((b64) => {
          const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
          window.__clip = new Float32Array(raw.buffer);
        }, clip);
      };
      await toChat();
      assert.equal((await invoke(browser, 'set_voice_profile', { profile: 'tiny_en' })).ok, true);
      await alive('the start');
      step('start', 'in the chat');

      const deadline = Date.now() + minutes * 60000;
      let answered = 0;
      let exported = 0;
      // A dictation as the page sends it: the recorder's samples as their Float32Array.
      const dictate = () => browser.executeAsync((done) => {
        const start = performance.now();
        window.__STILLWEND__.invoke('transcribe_voice', { samples: window.__clip, sampleRate: 16000 }).then(
          (v) => done({ ok: true, text: v.text, ms: performance.now() - start }),
          (e) => done({ ok: false, error: String(e), ms: performance.now() - start }));
      });
      // One answer through the composer: typed and sent as a user does; the page reports when the
      // fixture model's answer is shown under this question and the composer is ready again. The
      // thread draws only the messages near the view, so the answers are not counted: the newest
      // question must be this one, with the answer after it.
      const ask = async (question) => {
        const input = await browser.$('textarea[aria-label="Message input"]');
        await input.waitForExist(SLOW);
        await input.setValue(question);
        await (await browser.$('button[aria-label="Send message"]')).click();
        return browser.executeAsync((q, answer, done) => {
          const started = Date.now();
          const answered = () => {
            const asked = [...document.querySelectorAll('.msg-user .user-bubble')].at(-1);
            const shown = [...document.querySelectorAll('.msg-assistant .markdown-body')].at(-1);
            return !!asked && asked.textContent === q && !!shown && shown.textContent === answer &&
              (asked.compareDocumentPosition(shown) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
          };
          // Under WebDriver's 120 s request bound, so a missing answer is reported as such.
          (function poll() {
            if (answered() && document.querySelector('button[aria-label="Send message"]')) done({ ok: true });
            else if (Date.now() - started > 100000) done({ ok: false, error: `no answer to "${q}" within 100 s` });
            else setTimeout(poll, 25);
          })();
        }, question, ANSWER);
      };
      for (let pass = 0; pass === 0 || Date.now() < deadline; pass += 1) {
        // Dictations in a row, some answered late.
        for (let n = 0; n < DICTATIONS; n += 1) {
          const label = `pass ${pass} dictation ${n + 1}`;
          if (SLOW_DICTATIONS.has(n)) {
            assert.equal((await invoke(browser, '__test_hold_answers', { command: 'transcribe_voice', ms: HELD_MS, count: 1 })).ok, true);
          }
          const dictation = await dictate();
          assert.equal(dictation.ok, true, `${label}: dictation refused: ${dictation.error}`);
          assert.equal(typeof dictation.text, 'string');
          if (SLOW_DICTATIONS.has(n)) assert.ok(dictation.ms >= HELD_MS, `${label}: the held answer came after ${dictation.ms} ms`);
          await alive(label);
          step(label, `answered in ${Math.round(dictation.ms)} ms`);
        }
        for (let round = 0; round < ROUNDS; round += 1) {
          const label = `pass ${pass} round ${round + 1}`;
          // Answers in a new chat each round (the fixture model's context is small).
          // The new chat's thread replaces the composer once the chat is stored; a question typed
          // before that goes into the old composer and is gone with it. The chat the dictations ran
          // in is already empty, so an empty thread alone does not show that the switch happened.
          await browser.execute(() => {
            const input = document.querySelector('textarea[aria-label="Message input"]');
            if (input) input.dataset.before = '1';
          });
          const newChat = await browser.$('button.sidebar-new');
          await newChat.waitForEnabled(SLOW);
          await newChat.click();
          await browser.waitUntil(() => browser.execute(() => {
            const input = document.querySelector('textarea[aria-label="Message input"]');
            return !!input && !input.dataset.before && document.querySelectorAll('.msg-assistant').length === 0;
          }), SLOW);
          for (let n = 0; n < ANSWERS_PER_ROUND; n += 1) {
            const a = await ask(`Question ${answered + 1} of the soak.`);
            assert.equal(a.ok, true, `${label}: ${a.error} (answer ${answered + 1})`);
            answered += 1;
          }
          await alive(`${label}: answers`);
          step(label, `${answered} answers`);

          if (ATTACH_ROUNDS.has(round)) {
            const a = await browser.executeAsync((limit, n, done) => {
              const line = new TextEncoder().encode(`Line of a large attachment ${n}, with süß.\n`);
              const bytes = new Uint8Array(limit);
              for (let at = 0; at + line.length <= limit; at += line.length) bytes.set(line, at);
              bytes.fill(46, limit - (limit % line.length));
              window.__STILLWEND__.invoke('extract_attachment_text', { filename: `large-${n}.txt`, bytes }).then(
                (v) => done({ ok: true, chars: v.charCount, start: v.text.slice(0, 40) }), (e) => done({ ok: false, error: String(e) }));
            }, LIMIT, round);
            assert.equal(a.ok, true, `${label}: attachment refused: ${a.error}`);
            assert.ok(a.start.startsWith(`Line of a large attachment ${round}, with süß.`), a.start);
            await alive(`${label}: attachment`);
            step(label, 'large attachment');
          }

          if (EXPORT_ROUNDS.has(round)) {
            exported += 1;
            const file = path.join(models.downloads, `soak-${pass}-${round}.md`);
            const content = `# Soak ${exported}\n\n${ANSWER}\n`;
            await invoke(browser, '__test_answer_dialog', { path: file });
            assert.deepEqual(await invoke(browser, 'export_chat_file', { suggestedFilename: `Soak ${exported}`, content }), { ok: true, value: file });
            assert.equal(readFileSync(file, 'utf8'), content);
            await alive(`${label}: export`);
            step(label, 'export');
          }

          // Two reloads a round; twice in a pass the second comes while a dictation is on its way, so
          // its answer reaches a document that is gone.
          for (let r = 0; r < 2; r += 1) {
            await browser.execute((late) => {
              window.__beforeReload = true;
              if (late) window.__STILLWEND__.invoke('transcribe_voice', { samples: window.__clip, sampleRate: 16000 }).catch(() => {});
              setTimeout(() => location.reload(), late ? 50 : 0);
            }, r === 1 && round % 5 === 0);
            await browser.waitUntil(() => browser.execute(() =>
              !window.__beforeReload && document.readyState === 'complete' && !!window.__STILLWEND__), { timeout: 60000, interval: 100 });
            await toChat();
            await alive(`${label}: reload ${r + 1}`);
          }
          step(label, 'two reloads');
        }
      }
    } finally {
      await close();
    }
  } finally {
    await stop();
  }
});
