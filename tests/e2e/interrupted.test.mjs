// A question is stored as it is sent: the app killed or closed while its answer streams keeps the
// question, and the answer so far marked stopped, for the next start.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { fixtureHome } from './fixture_home.mjs';
import { enterChat, invoke, launch } from './harness.mjs';

const T = { timeout: 30000, interval: 100 };

const texts = (browser, selector) => browser.execute((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), selector);

// Sends `question` while the paired test appliance holds its answer back: `partial` arrives as the
// answer's first words through the shell's test emitter, and the answer keeps running.
async function sendHeld(browser, question, partial, rowsAfter) {
  await browser.execute((piece, rows) => {
    const ids = [];
    if (!window.__idHook) {
      window.__idHook = true;
      const original = crypto.randomUUID.bind(crypto);
      crypto.randomUUID = () => {
        const id = original();
        window.__ids?.push(id);
        return id;
      };
    }
    window.__ids = ids;
    // Once the question is stored the answer listens for its events: the piece then goes to every id
    // made as the question was sent, one of them the request's (the page drops the others).
    void (async () => {
      const invoke = (cmd, args) => window.__STILLWEND__.invoke(cmd, args);
      for (;;) {
        const r = await invoke('plugin:sql|select', { db: 'sqlite:chat_history.db', query: 'SELECT COUNT(*) AS n FROM messages', values: [] });
        if (r[0].n >= rows) break;
        await new Promise((done) => setTimeout(done, 100));
      }
      await new Promise((done) => setTimeout(done, 500));
      window.__ids = null;
      for (const requestId of ids) {
        await invoke('__test_emit', {
          event: 'chat-stream-event',
          payload: { requestId, kind: 'delta', text: piece, error: null, metrics: null, backend: 'spark' },
        });
      }
    })();
  }, partial, rowsAfter);
  const input = await browser.$('textarea[aria-label="Message input"]');
  await input.setValue(question);
  await (await browser.$('button[aria-label="Send message"]')).click();
  await browser.waitUntil(async () => (await texts(browser, '.msg-assistant .markdown-body')).join('').includes(partial), T);
  assert.ok(await browser.$('button[aria-label="Stop generating"]').isExisting(), 'the answer is still running');
}

const applianceScript = fileURLToPath(new URL('../servers/spark_appliance.py', import.meta.url));
const CODE = 'amber river stone cloud seven lamp';

// The test appliance, its one-time code on standard input; its chat answers wait two minutes.
async function startAppliance() {
  const child = spawn('python3', [applianceScript], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.end(`${CODE}\n`);
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    child.once('exit', (rc) => reject(new Error(`test appliance ended (${rc})`)));
    lines.once('line', (line) => (line.startsWith('PORT ') ? resolve(Number(line.slice(5))) : reject(new Error(line))));
  });
  const res = await fetch(`http://127.0.0.1:${port}/_control`, { method: 'POST', body: JSON.stringify({ delay: { '/v1/chat/encrypted': 120 } }) });
  assert.equal(res.ok, true);
  const stop = () => new Promise((r) => {
    if (child.exitCode !== null) return r();
    child.once('exit', r);
    child.kill('SIGTERM');
  });
  return { port, stop };
}

async function pair(browser, port) {
  await (await (await browser.$('.chat-header')).$('button*=Spark')).click();
  const dialog = await browser.$('dialog[data-dialog="spark"]');
  const address = await dialog.$('input[name="baseUrl"]');
  await address.waitForEnabled(T);
  await address.setValue(`http://127.0.0.1:${port}`);
  await (await dialog.$('input[name="pairingCode"]')).setValue(CODE);
  await (await dialog.$('button[type="submit"]')).click();
  await browser.waitUntil(async () => (await texts(browser, '.chat-header .header-button')).some((t) => t.trim() === 'Spark E2EE'), T);
  await browser.keys('Escape');
  await browser.waitUntil(async () => !(await dialog.isDisplayed()), T);
}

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
