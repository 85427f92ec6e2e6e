// The hostile-document sequence through the real window: every document fixture (written by
// write_hostile_documents into STILLWEND_HOSTILE_DIR) is picked with the attach button's picker, one
// by one and then all at once while one still runs, for STILLWEND_HOSTILE_ROUNDS rounds. Each file
// must get its answer (a chip or a sentence), the same in every round, bombs refused, and the
// application must stay alive throughout. Run by scripts/hostile-documents.sh.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fixtureHome } from '../fixture_home.mjs';
import { enterChat, invoke, launch } from '../harness.mjs';

const dir = process.env.STILLWEND_HOSTILE_DIR;
const rounds = Number(process.env.STILLWEND_HOSTILE_ROUNDS ?? '1');
if (!dir) throw new Error('STILLWEND_HOSTILE_DIR must be set');
const files = readdirSync(dir).sort().map((f) => path.join(dir, f));
const ANSWER = { timeout: 150000, interval: 100 };
// How the window shows a file name: control characters replaced.
const shownName = (name) => name.replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]/g, '\ufffd');

const texts = (browser, selector) =>
  browser.execute((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), selector);

// Gives the picker files the way a file dialog does (WebDriver sends their paths to the input).
async function pick(browser, paths) {
  const input = await browser.$('.composer-form input[type="file"]');
  await browser.elementSendKeys(input.elementId, paths.join('\n'));
}

const idle = (browser) =>
  browser.execute(() => {
    const button = document.querySelector('button[aria-label="Attach documents or images"]');
    return button !== null && !button.disabled;
  });

// What the window shows once intake is idle: the chips' names and the notice line.
async function settle(browser) {
  await browser.waitUntil(() => idle(browser), ANSWER);
  return { chips: await texts(browser, '.document-chip-name'), notice: (await texts(browser, '.composer-notice span')).join('') };
}

// Back to an empty document bar and no notice.
async function clear(browser) {
  for (;;) {
    const remove = await browser.$('.document-chip button[aria-label^="Remove "]');
    if (!(await remove.isExisting())) break;
    const before = (await texts(browser, '.document-chip-name')).length;
    await remove.click();
    await browser.waitUntil(async () => (await texts(browser, '.document-chip-name')).length < before, ANSWER);
  }
  const dismiss = await browser.$('button[aria-label="Dismiss notice"]');
  if (await dismiss.isExisting()) await dismiss.click();
}

async function alive(browser) {
  const r = await invoke(browser, 'no_such_command');
  assert.equal(r.value, 'Command no_such_command not found');
}

test(`hostile documents, ${files.length} files, ${rounds} round(s)`, { timeout: Infinity }, async () => {
  const { home, stop } = await fixtureHome({ installed: true });
  try {
    const { browser, close } = await launch(home);
    try {
      await enterChat(browser);
      let first = null;
      for (let round = 1; round <= rounds; round += 1) {
        const answers = {};
        for (const file of files) {
          const started = Date.now();
          await pick(browser, [file]);
          const shown = await settle(browser);
          const name = path.basename(file);
          answers[name] = shown.chips.includes(shownName(name)) ? 'attached' : shown.notice;
          console.log(`round ${round} ${JSON.stringify(name)} (${Date.now() - started} ms): ${answers[name] || '(no answer)'}`);
          assert.ok(answers[name], `${name} got no answer`);
          if (name.startsWith('bomb-') || name.startsWith('locked-') || name.startsWith('junk'))
            assert.notEqual(answers[name], 'attached', `${name} was read`);
          await alive(browser);
          await clear(browser);
        }
        if (first) assert.deepEqual(answers, first, `round ${round} answered differently`);
        first ??= answers;
        // All at once, and a second pick while the first still runs: every readable file ends up a chip
        // or the notice names the first refusal of its pick.
        const readable = files.filter((f) => first[path.basename(f)] === 'attached');
        const refused = files.filter((f) => first[path.basename(f)] !== 'attached');
        await pick(browser, refused.slice(0, 3));
        await pick(browser, readable);
        const shown = await settle(browser);
        console.log(`round ${round} burst: ${shown.chips.length} chips; ${shown.notice}`);
        assert.deepEqual(shown.chips, readable.slice(0, 10).map((f) => shownName(path.basename(f))));
        assert.ok(shown.notice.length > 0);
        await alive(browser);
        await clear(browser);
      }
    } finally {
      await close();
    }
  } finally {
    await stop();
  }
});
