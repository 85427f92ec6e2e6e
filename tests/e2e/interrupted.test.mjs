// A question is stored as it is sent: the app killed or closed while its answer streams keeps the
// question, and the answer so far marked stopped, for the next start.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pair, sendHeld, startAppliance } from './appliance.mjs';
import { fixtureHome } from './fixture_home.mjs';
import { enterChat, invoke, launch } from './harness.mjs';

const T = { timeout: 30000, interval: 100 };

const texts = (browser, selector) => browser.execute((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), selector);

// The stored messages of the database, opened.
async function storedMessages(browser) {
  const rows = await invoke(browser, 'plugin:sql|select', {
    db: 'sqlite:chat_history.db', query: 'SELECT role, content FROM messages ORDER BY created_at, rowid', values: [],
  });
  assert.equal(rows.ok, true, rows.value);
  const opened = await invoke(browser, 'vault_decrypt_batch', { items: rows.value.map((r) => r.content) });
  assert.equal(opened.ok, true, opened.value);
  return rows.value.map((r, i) => [r.role, opened.value[i]]);
}

test('a kill or a close while an answer streams keeps the question and the answer so far, marked stopped', { timeout: 300000 }, async () => {
  const { home, stop } = await fixtureHome({ installed: true });
  const appliance = await startAppliance();
  const q1 = 'What should I pack for a week of hiking in the fells?';
  const q2 = 'And which map scale is best for that?';
  try {
    // Killed: the question is in the database as soon as the answer runs, its words once written.
    let app = await launch(home);
    try {
      await enterChat(app.browser);
      await pair(app.browser, appliance.port);
      await sendHeld(app.browser, q1, 'Pack layers, a shell jacket', 2);
      await app.browser.waitUntil(async () => (await storedMessages(app.browser)).some(([, c]) => c.includes('a shell jacket')), T);
      const pid = app.appPid();
      assert.ok(pid, 'the application process was found');
      process.kill(pid, 'SIGKILL');
    } finally {
      await app.close();
    }

    app = await launch(home);
    try {
      await enterChat(app.browser);
      await app.browser.waitUntil(async () => (await texts(app.browser, '.msg-user .user-bubble')).includes(q1), T);
      assert.deepEqual(await texts(app.browser, '.msg-assistant .markdown-body'), ['Pack layers, a shell jacket']);
      assert.deepEqual(await texts(app.browser, '.msg-assistant .msg-stopped'), ['Answer stopped']);
      assert.equal((await texts(app.browser, '.thread-list .thread-title'))[0], q1.slice(0, 44));

      // Closed normally while the next answer runs: the question and its words stay, marked stopped.
      await sendHeld(app.browser, q2, 'A 1:25,000 map', 4);
      await app.browser.waitUntil(async () => (await storedMessages(app.browser)).some(([, c]) => c.includes('1:25,000')), T);
    } finally {
      await app.close();
    }

    app = await launch(home);
    try {
      await enterChat(app.browser);
      await app.browser.waitUntil(async () => (await texts(app.browser, '.msg-user .user-bubble')).length === 2, T);
      assert.deepEqual(await storedMessages(app.browser), [
        ['user', q1], ['assistant', 'Pack layers, a shell jacket\n\n[Answer stopped]'],
        ['user', q2], ['assistant', 'A 1:25,000 map\n\n[Answer stopped]'],
      ]);
      assert.deepEqual(await texts(app.browser, '.msg-assistant .msg-stopped'), ['Answer stopped', 'Answer stopped']);
    } finally {
      await app.close();
    }
  } finally {
    await appliance.stop();
    await stop();
  }
});
