// A question is stored as it is sent: the app killed or closed while its answer streams keeps the
// question, and the answer so far marked stopped, for the next start.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { pair, sendHeld, startAppliance } from './appliance.mjs';
import { fixtureHome } from './fixture_home.mjs';
import { enterChat, invoke, launch } from './harness.mjs';

const T = { timeout: 120000, interval: 100 };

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

// The messages committed to the database file, read through a connection of this process's own (the
// application's own connection would also show the statements of a transaction it has not committed
// yet, which a kill then loses), and opened by the page's vault.
async function committedMessages(browser, appData) {
  const rows = JSON.parse(execFileSync('python3', ['-c', [
    'import json, sqlite3, sys',
    "db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)",
    "print(json.dumps(db.execute('SELECT role, content FROM messages ORDER BY created_at, rowid').fetchall()))",
  ].join('\n'), path.join(appData, 'chat_history.db')], { encoding: 'utf8' }));
  if (rows.length === 0) return [];
  const opened = await invoke(browser, 'vault_decrypt_batch', { items: rows.map(([, c]) => c) });
  assert.equal(opened.ok, true, opened.value);
  return rows.map(([role], i) => [role, opened.value[i]]);
}

// Runs `body` with a fixture home (a model installed) and a test appliance, and takes both away after.
async function withApplianceHome(body) {
  const { home, models, stop } = await fixtureHome({ installed: true });
  const appliance = await startAppliance();
  try {
    await body(home, models.appData, appliance.port);
  } finally {
    await appliance.stop();
    await stop();
  }
}

// Launches the app on `home`, runs `body` with it, and closes it after, whatever happened.
async function withApp(home, body) {
  const app = await launch(home);
  try {
    return await body(app);
  } finally {
    await app.close();
  }
}

// Enters the chat paired with the appliance and sends `question`, whose answer holds after `words`
// (sent in 2 pieces), until `stored` is among the committed rows; then ends the application with
// `end` (given the app and its process id).
async function interruptHeldAnswer(home, appData, port, [question, words, stored], end) {
  await withApp(home, async (app) => {
    await enterChat(app.browser);
    await pair(app.browser, port);
    await sendHeld(app.browser, question, words, 2);
    await app.browser.waitUntil(async () => (await committedMessages(app.browser, appData)).some(([, c]) => c.includes(stored)), T);
    const pid = app.appPid();
    assert.ok(pid, 'the application process was found');
    await end(app, pid);
  });
}

// Enters the chat of a fresh start and waits until `count` questions show.
async function reopenChat(browser, count) {
  await enterChat(browser);
  await browser.waitUntil(async () => (await texts(browser, '.msg-user .user-bubble')).length === count, T);
}

// The stored rows and the "Answer stopped" captions after a fresh start, once both questions show.
function afterRestart(home) {
  return withApp(home, async ({ browser }) => {
    await reopenChat(browser, 2);
    return { rows: await storedMessages(browser), stopped: await texts(browser, '.msg-assistant .msg-stopped') };
  });
}

// Both questions stored, each answer with its words so far, marked stopped.
const bothStopped = ([q1, a1], [q2, a2]) => [
  ['user', q1], ['assistant', `${a1}\n\n[Answer stopped]`],
  ['user', q2], ['assistant', `${a2}\n\n[Answer stopped]`],
];

test('a kill or a close while an answer streams keeps the question and the answer so far, marked stopped', { timeout: 300000 }, async () => {
  const q1 = 'What should I pack for a week of hiking in the fells?';
  const q2 = 'And which map scale is best for that?';
  await withApplianceHome(async (home, appData, port) => {
    // Killed: the question is in the database as soon as the answer runs, its words once written.
    await interruptHeldAnswer(home, appData, port, [q1, 'Pack layers, a shell jacket', 'a shell jacket'], async (_app, pid) => {
      process.kill(pid, 'SIGKILL');
    });

    await withApp(home, async ({ browser }) => {
      await reopenChat(browser, 1);
      assert.deepEqual(await texts(browser, '.msg-user .user-bubble'), [q1]);
      // The rows may be drawn a moment after the question: wait for the stored answer's text.
      const shown = async () => JSON.stringify([await texts(browser, '.msg-assistant .markdown-body'),
        await texts(browser, '.msg-assistant .msg-stopped')]);
      await browser.waitUntil(async () => (await shown()) === JSON.stringify([['Pack layers, a shell jacket'], ['Answer stopped']]),
        { ...T, timeoutMsg: 'the stopped answer was not shown' }).catch(() => {});
      assert.deepEqual(await texts(browser, '.msg-assistant .markdown-body'), ['Pack layers, a shell jacket']);
      assert.deepEqual(await texts(browser, '.msg-assistant .msg-stopped'), ['Answer stopped']);
      assert.equal((await texts(browser, '.thread-list .thread-title'))[0], q1.slice(0, 44));

      // Closed normally while the next answer runs: the question and its words stay, marked stopped.
      await sendHeld(browser, q2, 'A 1:25,000 map', 4);
      await browser.waitUntil(async () => (await committedMessages(browser, appData)).some(([, c]) => c.includes('1:25,000')), T);
    });

    const after = await afterRestart(home);
    assert.deepEqual(after.rows, bothStopped([q1, 'Pack layers, a shell jacket'], [q2, 'A 1:25,000 map']));
    assert.deepEqual(after.stopped, ['Answer stopped', 'Answer stopped']);
  });
});

// True once the process has ended (gone, or a zombie its parent has not reaped yet).
async function exited(pid, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      if (readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').startsWith('Z')) return true;
    } catch {
      return true;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  return false;
}

test('closing the window while an answer streams warns first, and never waits on a page that does not answer', { timeout: 300000 }, async () => {
  const q1 = 'Which hut is closest to the summit?';
  const q2 = 'How long is the walk from there?';
  await withApplianceHome(async (home, appData, port) => {
    // A page too busy to answer: the window closes by itself after a short wait.
    await interruptHeldAnswer(home, appData, port, [q1, 'The upper hut, at 2,100 m', '2,100 m'], async (app, pid) => {
      await app.browser.execute(() => {
        void window.__STILLWEND__.invoke('__test_close_window');
        setTimeout(() => {
          const until = Date.now() + 40000;
          while (Date.now() < until) { /* the page answers nothing meanwhile */ }
        }, 0);
      }).catch(() => undefined); // the window may be gone before the call's answer
      assert.equal(await exited(pid, 30000), true, 'the window closed without the page');
    });

    // The warning: Keep Writing keeps the answer running; Stop and Close stops it and closes.
    await withApp(home, async (app) => {
      const { browser } = app;
      await reopenChat(browser, 1);
      assert.deepEqual(await texts(browser, '.msg-user .user-bubble'), [q1]);
      await sendHeld(browser, q2, 'About forty minutes', 4);
      const pid = app.appPid();
      const warning = await browser.$('dialog[data-dialog="close-warning"]');
      await invoke(browser, '__test_close_window');
      await warning.waitForDisplayed(T);
      assert.equal(await (await warning.$('h2')).getText(), 'An answer is still being written');
      await (await warning.$('button=Keep Writing')).click();
      await browser.waitUntil(async () => !(await warning.isDisplayed()), T);
      assert.ok(await browser.$('button[aria-label="Stop generating"]').isExisting(), 'the answer still runs');
      assert.equal(await exited(pid, 1000), false);
      await invoke(browser, '__test_close_window');
      await warning.waitForDisplayed(T);
      await (await warning.$('button=Stop and Close')).click().catch(() => undefined);
      assert.equal(await exited(pid, 30000), true, 'Stop and Close closed the window');
    });

    const after = await afterRestart(home);
    assert.deepEqual(after.rows, bothStopped([q1, 'The upper hut, at 2,100 m'], [q2, 'About forty minutes']));
  });
});
