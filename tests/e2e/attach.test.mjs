// A document attachment through the real window: a small text file picked with the attach button is
// extracted by the core, shown as a chip, kept through a question and answer, and stored sealed with the thread;
// neither its name nor its text is on disk in the clear.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { fixtureHome } from './fixture_home.mjs';
import { databaseFiles, enterChat, invoke, launch } from './harness.mjs';

const T = { timeout: 120000, interval: 50 };
const SLOW = { timeout: 150000, interval: 100 };
const FILENAME = 'harbour-notes.txt';
const BODY = 'The ferry to Saaremaa leaves at seven from pier four.';

const plainOnDisk = (files, text) => files.filter((f) => readFileSync(f).includes(Buffer.from(text, 'utf8')));

const texts = (browser, selector) =>
  browser.execute((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), selector);

async function sql(browser, query) {
  const r = await invoke(browser, 'plugin:sql|select', { db: 'sqlite:chat_history.db', query, values: [] });
  assert.equal(r.ok, true, r.value);
  return r.value;
}

test('a picked text file becomes a sealed thread attachment that stays through a question and can be removed', async () => {
  const { home, stop } = await fixtureHome({ installed: true });
  try {
    const { browser, close } = await launch(home);
    try {
      await enterChat(browser);
      // The attach button's hidden picker, given a file the way a file dialog would.
      await browser.execute((name, body) => {
        const input = document.querySelector('.composer-form input[type="file"]');
        const dt = new DataTransfer();
        dt.items.add(new File([body], name, { type: 'text/plain' }));
        input.files = dt.files;
        input.dispatchEvent(new Event('change', { bubbles: true }));
      }, FILENAME, BODY);
      await browser.waitUntil(async () => (await texts(browser, '.document-chip-name')).includes(FILENAME), T);
      assert.deepEqual(await texts(browser, '.document-chip-detail'), ['10 words']);
      assert.deepEqual(await texts(browser, '.document-bar .intake-badge'), ['Full Doc Context']);
      assert.ok(await browser.$(`button[aria-label="Remove ${FILENAME}"]`).isExisting());

      // Ask (the request builder sends every thread attachment; its own tests cover that) and wait for the answer.
      const input = await browser.$('textarea[aria-label="Message input"]');
      await input.setValue('When does the ferry leave?');
      await (await browser.$('button[aria-label="Send message"]')).click();
      await browser.waitUntil(async () => (await texts(browser, '.msg-assistant .markdown-body')).join('').length > 0, SLOW);
      await browser.waitUntil(async () => (await browser.$('button[aria-label="Send message"]')).isExisting(), SLOW);

      // Stored with the thread, name and text sealed; the vault opens them again.
      const rows = await sql(browser, 'SELECT thread_id, filename, content, char_count, word_count FROM attachments');
      assert.equal(rows.length, 1);
      const threads = await sql(browser, 'SELECT id FROM threads');
      assert.deepEqual(threads.map((t) => t.id), [rows[0].thread_id]);
      assert.ok(rows[0].filename.startsWith('enc:v1:') && rows[0].content.startsWith('enc:v1:'));
      assert.equal(rows[0].word_count, 10);
      const opened = await invoke(browser, 'vault_decrypt_batch', { items: [rows[0].filename, rows[0].content] });
      assert.equal(opened.value[0], FILENAME);
      assert.equal(opened.value[1].trim(), BODY);
      // The chip stays after the answer.
      assert.deepEqual(await texts(browser, '.document-chip-name'), [FILENAME]);

      // Removing the chip deletes the stored row.
      await (await browser.$(`button[aria-label="Remove ${FILENAME}"]`)).click();
      await browser.waitUntil(async () => !(await browser.$('.document-bar').isExisting()), T);
      assert.deepEqual(await sql(browser, 'SELECT id FROM attachments'), []);
    } finally {
      await close();
    }
    const files = databaseFiles(home);
    assert.ok(files.length > 0);
    for (const secret of [FILENAME, 'Saaremaa', 'pier four']) {
      assert.deepEqual(plainOnDisk(files, secret), [], `plaintext "${secret}" on disk`);
    }
  } finally {
    await stop();
  }
});
