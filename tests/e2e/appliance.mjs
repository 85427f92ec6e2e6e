// The paired test appliance for window tests: an answer it holds back keeps running until the test
// ends it, so a stop, a kill or a close always lands while the answer streams.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const T = { timeout: 120000, interval: 100 };
const applianceScript = fileURLToPath(new URL('../servers/spark_appliance.py', import.meta.url));
const CODE = 'amber river stone cloud seven lamp';

const texts = (browser, selector) => browser.execute((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), selector);

// The test appliance, its one-time code on standard input; its chat answers wait two minutes.
export async function startAppliance() {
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

// Pairs the window with the appliance through its dialog; the chat then answers through it.
export async function pair(browser, port) {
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

// Unpairs through the dialog: the chat answers on this device again.
export async function unpair(browser) {
  await (await (await browser.$('.chat-header')).$('button*=Spark')).click();
  const dialog = await browser.$('dialog[data-dialog="spark"]');
  const button = await dialog.$('button.spark-danger');
  await button.waitForClickable(T);
  await button.click();
  await browser.waitUntil(async () => (await button.getText()).trim() === 'Confirm Unpair', T);
  await button.click();
  await browser.waitUntil(async () => (await texts(browser, '.chat-header .header-button')).some((t) => t.trim() === 'Spark'), T);
  await browser.keys('Escape');
  await browser.waitUntil(async () => !(await dialog.isDisplayed()), T);
}

// Sends `question` while the paired appliance holds its answer back: `partial` arrives as the answer's
// first words through the shell's test emitter, and the answer keeps running. `rowsAfter` is the number
// of stored messages once the question is stored.
export async function sendHeld(browser, question, partial, rowsAfter) {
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
