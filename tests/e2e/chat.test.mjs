// The chat screen through the real window with the tiny fixture model: streamed answers and telemetry,
// stop and retry, personas, the private session, export, deletion, restart, the sealed database on
// disk, delete-everything, and hostile Markdown. Screenshots of both themes go to the artefacts folder.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { pair, sendHeld, startAppliance, unpair } from './appliance.mjs';
import { fixtureHome } from './fixture_home.mjs';
import { artifactsDir, databaseFiles, enterChat, invoke, launch } from './harness.mjs';

// The fixture model's scripted answer to any chat prompt (its think block is not shown).
const ANSWER = 'Hello, wörld! The end.';
const T = { timeout: 120000, interval: 50 };
// The fixture model is tiny but the machine is shared: an answer can take tens of seconds.
const SLOW = { timeout: 150000, interval: 100 };

function bytesContain(files, text) {
  const needles = [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')];
  return files.filter((f) => {
    const bytes = readFileSync(f);
    return needles.some((n) => bytes.includes(n));
  });
}

async function shot(browser, name) {
  mkdirSync(artifactsDir, { recursive: true });
  writeFileSync(path.join(artifactsDir, name), Buffer.from(await browser.takeScreenshot(), 'base64'));
}

async function text(browser, selector) {
  return browser.execute((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), selector);
}

async function waitIdle(browser) {
  await browser.waitUntil(async () => (await browser.$('button[aria-label="Send message"]')).isExisting(), SLOW);
}

async function send(browser, question) {
  const input = await browser.$('textarea[aria-label="Message input"]');
  await input.setValue(question);
  await (await browser.$('button[aria-label="Send message"]')).click();
}

async function pill(browser) {
  return (await text(browser, '.status-pill'))[0] ?? '';
}

async function threadTitles(browser) {
  return text(browser, '.thread-list .thread-title');
}


async function click(browser, selector) {
  const el = await browser.$(selector);
  await el.waitForClickable(T);
  await el.click();
}

async function toastTitle(browser) {
  return (await text(browser, '.export-toast strong'))[0] ?? null;
}

async function sql(browser, query, values = []) {
  const r = await invoke(browser, 'plugin:sql|select', { db: 'sqlite:chat_history.db', query, values });
  assert.equal(r.ok, true, r.value);
  return r.value;
}

// Remembers the ids the page makes from now on. The first id made after a send is that chat
// request's id (the thread runtime makes its own ids): `window.__onNextRequest` then runs with it.
async function watchIds(browser) {
  await browser.execute(() => {
    if (window.__chatIds) return;
    window.__chatIds = [];
    const original = crypto.randomUUID.bind(crypto);
    crypto.randomUUID = () => {
      const id = original();
      window.__chatIds.push(id);
      const next = window.__onNextRequest;
      if (next) {
        window.__onNextRequest = null;
        setTimeout(() => next(id), 0);
      }
      return id;
    };
  });
}

// Sends a question and answers it with events injected through the native emitter (the core's test
// hook): the page function named `script` runs with (emit, requestId) as soon as the request id exists,
// before the model's first token; it resolves with figures. Then "done" ends the answer and the
// model's own request for that id is cancelled.
async function injectedAnswer(browser, question, script) {
  // Counted before the send: the question's row may be stored before the request id is seen.
  const before = (await sql(browser, 'SELECT COUNT(*) AS n FROM messages'))[0].n;
  await browser.execute((name, before) => {
    window.__injected = null;
    window.__onNextRequest = async (requestId) => {
      const emit = (kind, text = null, metrics = null) => window.__STILLWEND__.invoke('__test_emit', {
        event: 'chat-stream-event',
        payload: { requestId, kind, text, error: null, metrics, backend: 'local' },
      });
      // A stored question is written before its answer listens for events: wait for its row (the cap
      // covers a regenerated answer, which stores no new question).
      const rows = async () => (await window.__STILLWEND__.invoke('plugin:sql|select', {
        db: 'sqlite:chat_history.db', query: 'SELECT COUNT(*) AS n FROM messages', values: [] }))[0].n;
      // The answer subscribes as soon as its question is committed, before our next call can arrive.
      // A private session stores nothing and subscribes at once.
      const stored = document.querySelector('.private-banner') === null;
      for (let i = 0; stored && i < 60 && (await rows()) === before; i += 1) await new Promise((r) => setTimeout(r, 50));
      let result = null;
      try {
        result = await window[name](emit, requestId);
      } catch (e) {
        result = { failed: String(e) };
      }
      await emit('done', null, { promptTokens: 1, cachedTokens: 0, generatedTokens: 1, thinkingTokens: 0, ttftMs: 1, decodeTps: 1 });
      await window.__STILLWEND__.invoke('cancel_chat_stream', { requestId });
      window.__injected = result ?? {};
    };
  }, script, before);
  await send(browser, question);
  // The benchmark's 2,000 pieces can take a while on a loaded machine.
  await browser.waitUntil(() => browser.execute(() => window.__injected !== null), SLOW);
  const figures = await browser.execute(() => window.__injected);
  assert.ok(!figures.failed, figures.failed);
  await waitIdle(browser);
  return figures;
}

// Page-side record of a real answer: when each streamed piece reached the page and when the answer's
// text on screen first covered it.
async function recordRender(browser) {
  await browser.executeAsync((done) => {
    const rec = { events: [], frames: [] };
    window.__render = rec;
    const cb = window.__STILLWEND__.transformCallback((ev) => {
      const p = ev.payload;
      if (p && p.kind === 'delta' && p.text) rec.events.push([performance.now(), p.text.length]);
    });
    window.__STILLWEND__.invoke('plugin:event|listen', { event: 'chat-stream-event', target: { kind: 'Any' }, handler: cb })
      .then(() => done());
    const tick = () => {
      const bubble = [...document.querySelectorAll('.msg-assistant .markdown-body')].at(-1);
      rec.frames.push([performance.now(), bubble ? bubble.textContent.length : 0]);
      if (!rec.stop) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

async function renderLatencies(browser) {
  return browser.execute(() => {
    const rec = window.__render;
    rec.stop = true;
    let total = 0;
    const out = [];
    for (const [t, n] of rec.events) {
      total += n;
      const seen = rec.frames.find(([ft, len]) => ft >= t && len >= total - 2);
      if (seen) out.push(seen[0] - t);
    }
    return out;
  });
}

function pct(values, p) {
  const sorted = [...values].sort((x, y) => x - y);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] ?? NaN;
}

test('chat in the real window: stream, stop, retry, persona, private session, export, restart, sealed disk, wipe', async () => {
  const { home, host, stop } = await fixtureHome({ installed: true });
  const q = ['Which river runs through the old quarter of Tallinn?', 'Name a prime larger than one hundred.',
    'Private: my locker code is 4471, keep it secret.'];
  const docs = path.join(home.HOME, 'Documents');
  try {
    let { browser, close } = await launch(home);
    try {
      await enterChat(browser);
      await watchIds(browser);
      // A fresh store: one "New Chat" thread, current and empty.
      assert.deepEqual(await threadTitles(browser), ['New Chat']);
      assert.ok((await text(browser, '.thread-empty h2'))[0].length > 0);
      assert.match((await browser.$('textarea[aria-label="Message input"]').getAttribute('placeholder')),
        /^Message .+\.\.\. \(paste screenshots or attach files\)$/);

      // A streamed answer with its telemetry; the thread is titled from the question.
      await recordRender(browser);
      await send(browser, q[0]);
      await browser.waitUntil(async () => (await text(browser, '.msg-assistant .markdown-body')).join('').includes(ANSWER), SLOW);
      await waitIdle(browser);
      await browser.waitUntil(async () => /tok\/s · \d+ms TTFT$/.test(await pill(browser)), T);
      const render = await renderLatencies(browser);
      assert.deepEqual(await text(browser, '.msg-user .user-bubble'), [q[0]]);
      await browser.waitUntil(async () => (await threadTitles(browser))[0] === q[0].slice(0, 44), T);

      // Retry regenerates the last answer in place: still one question and one answer stored.
      await click(browser, 'button[aria-label="Regenerate response"]');
      await browser.waitUntil(async () => (await browser.$('button[aria-label="Stop generating"]')).isExisting(), { timeout: 5000 })
        .catch(() => undefined); // a fast machine may finish before the check
      await waitIdle(browser);
      assert.equal((await text(browser, '.msg-assistant .markdown-body')).at(-1), ANSWER);
      assert.deepEqual((await sql(browser, 'SELECT role FROM messages ORDER BY created_at')).map((r) => r.role), ['user', 'assistant']);

      // Stop a running answer: the paired test appliance holds its answer back, so Stop always lands
      // while it streams. The words shown so far stay on screen marked stopped, and are stored as the
      // exchange with the same mark.
      const appliance = await startAppliance();
      try {
        await pair(browser, appliance.port);
        const partial = 'Partial answer, cut';
        // The header keeps its height while an answer runs (its locked controls say why) and after.
        const headerHeight = () => browser.execute(() => document.querySelector('.chat-header').getBoundingClientRect().height);
        const idleHeight = await headerHeight();
        await sendHeld(browser, q[1], partial, 3);
        assert.match((await text(browser, '[data-lock-reason]'))[0] ?? '', /^Locked while the answer is written/);
        assert.equal(await headerHeight(), idleHeight);
        // The header and composer while an answer runs, in both themes (controls locked, with their reason).
        const theme = await browser.execute(() => document.documentElement.dataset.theme);
        for (const t of ['light', 'dark']) {
          await browser.execute((v) => { document.documentElement.dataset.theme = v; }, t);
          await shot(browser, `chat-streaming-${t}.png`);
        }
        await browser.execute((v) => { document.documentElement.dataset.theme = v; }, theme);
        await click(browser, 'button[aria-label="Stop generating"]');
        await waitIdle(browser);
        assert.equal((await text(browser, '.msg-assistant .markdown-body')).at(-1), partial);
        assert.deepEqual(await text(browser, '.msg-assistant .msg-stopped'), ['Answer stopped']);
        assert.equal(await headerHeight(), idleHeight);
        await browser.waitUntil(async () => (await sql(browser, 'SELECT id FROM messages')).length === 4, T);
        const stored = await sql(browser, 'SELECT content FROM messages ORDER BY created_at, rowid');
        assert.ok(stored.every((r) => r.content.startsWith('enc:v1:')));
        const opened = await invoke(browser, 'vault_decrypt_batch', { items: stored.map((r) => r.content) });
        assert.deepEqual(opened.value, [q[0], ANSWER, q[1], `${partial}\n\n[Answer stopped]`]);
        // Back to this device's model for the rest of the session.
        await unpair(browser);
      } finally {
        await appliance.stop();
      }

      // Another persona for this thread: the sidebar row and the next request follow it.
      const presets = await browser.execute(() => [...document.querySelectorAll('.persona-picker option')].map((o) => [o.value, o.textContent]));
      assert.ok(presets.length > 1, 'the native side offers several personas');
      await (await browser.$('.persona-picker select')).selectByAttribute('value', presets[1][0]);
      await browser.waitUntil(async () => (await text(browser, '.thread-row.current .thread-persona'))[0] === presets[1][1], T);
      assert.equal((await sql(browser, 'SELECT prompt_id FROM threads'))[0].prompt_id, presets[1][0]);

      // A second chat, then the private session: a RAM-only thread whose exchange is never stored.
      await click(browser, '.sidebar-new');
      await browser.waitUntil(async () => (await threadTitles(browser)).length === 2, T);
      await click(browser, '.sidebar-private');
      await browser.waitUntil(async () => (await text(browser, '.private-banner strong'))[0] === 'Private Session (No History Saved)', T);
      assert.ok((await text(browser, '.footer-cell .cell-value')).includes('RAM-Only (Zero Disk Writes)'));
      assert.equal(await browser.$('.chat-header button[title="Private Session is RAM-only and not saved to disk"]').isEnabled(), false);

      // Images: a dropped PNG and a pasted screenshot are re-encoded in the page and wait as chips
      // for the next message; removing them leaves nothing pending.
      const intake = await browser.executeAsync(async (done) => {
        const canvas = document.createElement('canvas');
        canvas.width = 2000;
        canvas.height = 1000;
        const ctx = canvas.getContext('2d');
        ctx.fillStyle = '#3a6';
        ctx.fillRect(0, 0, 2000, 1000);
        const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
        const drop = new DataTransfer();
        drop.items.add(new File([blob], 'dot.png', { type: 'image/png' }));
        document.querySelector('.chat-body').dispatchEvent(new DragEvent('drop', { dataTransfer: drop, bubbles: true, cancelable: true }));
        const paste = new DataTransfer();
        paste.items.add(new File([blob], 'image.png', { type: 'image/png' }));
        document.querySelector('textarea[aria-label="Message input"]')
          .dispatchEvent(new ClipboardEvent('paste', { clipboardData: paste, bubbles: true, cancelable: true }));
        const until = Date.now() + 15000;
        while (document.querySelectorAll('.image-chip').length < 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
        const thumbs = () => [...document.querySelectorAll('.image-chip img')];
        while (!thumbs().every((i) => i.complete && i.naturalWidth > 0) && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
        done({
          sizes: thumbs().map((i) => `${i.naturalWidth}x${i.naturalHeight}`),
          chips: [...document.querySelectorAll('.image-chip-name')].map((e) => e.textContent),
          notice: document.querySelector('.vision-notice')?.textContent ?? null,
          badge: document.querySelector('.intake-badge')?.textContent?.trim() ?? null,
          error: document.querySelector('.composer-notice')?.textContent ?? null,
        });
      });
      assert.equal(intake.chips.length, 2, JSON.stringify(intake));
      assert.equal(intake.chips[0], 'dot.png');
      assert.deepEqual(intake.sizes, ['1600x800', '1600x800'], 'both re-encoded at most 1,600 px wide');
      assert.match(intake.chips[1], /^screenshot-\d+-1\.png$/);
      assert.ok(intake.notice !== null && intake.badge !== null, JSON.stringify(intake));
      await shot(browser, 'chat-images.png');
      await click(browser, 'button[aria-label="Remove dot.png"]');
      await click(browser, `button[aria-label="Remove ${intake.chips[1]}"]`);
      await browser.waitUntil(async () => (await text(browser, '.image-chip')).length === 0, T);

      // Hostile Markdown, injected as the answer: rendered inert, and the remote image is never fetched.
      host.clearRequests();
      await browser.execute((port) => {
        window.__hostileAnswer = async (emit) => {
          await emit('delta', '## Report\n\n| city | river |\n|---|---|\n| Tallinn | none |\n\n- [x] checked\n- [ ] open\n\n```js\nconsole.log(1)\n```\n\n'
            + `Hi <script>window.__pwned = 1</script> <img src="https://127.0.0.1:${port}/stillwend/raw-img.png" onerror="window.__pwned = 2"> `
            + `[click me](javascript:window.__pwned=3) and ![pixel](https://127.0.0.1:${port}/stillwend/pixel.png) and \`inline\`.`);
        };
      }, host.port);
      await injectedAnswer(browser, q[2], '__hostileAnswer');
      const inert = await browser.execute(() => {
        const body = [...document.querySelectorAll('.msg-assistant .markdown-body')].at(-1);
        const link = body.querySelector('a');
        const before = location.href;
        link.click();
        return {
          scripts: body.querySelectorAll('script, img, iframe').length,
          text: body.textContent,
          href: link.getAttribute('href'),
          stayed: location.href === before,
          pwned: window.__pwned ?? null,
          table: body.querySelector('.md-table-wrap table') !== null,
          code: body.querySelector('pre.md-pre code.md-code-block.language-js') !== null,
          tasks: body.querySelectorAll('input[type=checkbox]').length,
        };
      });
      assert.deepEqual(inert, { ...inert, scripts: 0, href: null, stayed: true, pwned: null, table: true, code: true, tasks: 2 });
      assert.ok(inert.text.includes('<script>window.__pwned = 1</script>'));
      await new Promise((r) => setTimeout(r, 1000));
      assert.deepEqual(host.requests().filter((r) => /pixel\.png|raw-img\.png/.test(r)), []);
      await shot(browser, 'chat-dark.png');
      await click(browser, '.chat-header button[title="Switch to Alabaster Light Theme"]');
      assert.equal(await browser.execute(() => document.documentElement.dataset.theme), 'light');
      await shot(browser, 'chat-light.png');

      // Benchmarks in the private session (printed, never asserted). Transport: a piece emitted by the
      // core's emitter until the page's listener has it. Render: from the page's receipt of a piece of the
      // real answer above to its text on screen. Frames: 2,000 pieces injected into one live answer.
      const transport = await browser.executeAsync((done) => {
        const times = [];
        let waiting = null;
        const cb = window.__STILLWEND__.transformCallback(() => waiting?.());
        window.__STILLWEND__.invoke('plugin:event|listen', { event: 'bench-probe', target: { kind: 'Any' }, handler: cb }).then(async () => {
          for (let i = 0; i < 40; i += 1) {
            const t0 = performance.now();
            const got = new Promise((r) => { waiting = r; });
            await window.__STILLWEND__.invoke('__test_emit', { event: 'bench-probe', payload: i });
            await got;
            times.push(performance.now() - t0);
          }
          done(times);
        });
      });
      // Control: the same 2,000 events for a request nobody shows, so only delivery into the page costs.
      const control = await browser.executeAsync(async (done) => {
        const frames = [];
        let last = performance.now();
        let running = true;
        const tick = (t) => {
          frames.push(t - last);
          last = t;
          if (running) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        const s0 = performance.now();
        for (let i = 0; i < 2000; i += 20) {
          const batch = [];
          for (let k = i; k < i + 20; k += 1) {
            batch.push(window.__STILLWEND__.invoke('__test_emit', { event: 'chat-stream-event',
              payload: { requestId: 'nobody-listens', kind: 'delta', text: ` w${k}`, error: null, metrics: null, backend: 'local' } }));
          }
          await Promise.all(batch);
        }
        await new Promise((r) => requestAnimationFrame(r));
        running = false;
        done({ ms: performance.now() - s0, frames: frames.length, mean: frames.reduce((a, b) => a + b, 0) / frames.length });
      });
      await browser.execute(() => {
        window.__bench = async (emit) => {
          const rows = () => [...document.querySelectorAll('.msg-assistant .markdown-body')];
          const latest = () => rows().at(-1)?.textContent ?? '';
          const firstRow = rows()[0];
          const frames = [];
          let last = performance.now();
          let recording = true;
          const tick = (t) => {
            frames.push(t - last);
            last = t;
            if (recording) requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
          const s0 = performance.now();
          // In batches of 20: the test hook spends one native thread per event in flight.
          const running = () => document.querySelector('button[aria-label="Stop generating"]') !== null;
          for (let i = 0; i < 2000 && running(); i += 20) {
            const batch = [];
            for (let k = i; k < i + 20; k += 1) batch.push(emit('delta', k % 40 === 39 ? ` w${k}.\n\n` : ` w${k}`));
            await Promise.all(batch);
          }
          const end = performance.now() + 10000;
          // Until every token shows, or the answer ended (the model's own request may finish first).
          while (!latest().includes(' w1999.') && running() && performance.now() < end) await new Promise((r) => requestAnimationFrame(r));
          const streamMs = performance.now() - s0;
          recording = false;
          return {
            frames: frames.length, frameMeanMs: frames.reduce((a, b) => a + b, 0) / frames.length,
            frameSorted: [...frames].sort((x, y) => x - y), frameMaxMs: Math.max(...frames), streamMs,
            earlierRowKept: firstRow === rows()[0] && firstRow.isConnected,
            tokensShown: (latest().match(/ w\d+/g) ?? []).length,
          };
        };
      });
      const bench = await injectedAnswer(browser, 'Benchmark: stream two thousand tokens.', '__bench');
      const f = bench.frameSorted;
      console.log(`# benchmark: token from the core's emitter to the page's listener: median ${pct(transport, 0.5).toFixed(2)} ms, p95 ${pct(transport, 0.95).toFixed(2)} ms`);
      console.log(`# benchmark: real answer, piece received by the page -> its text on screen: median ${pct(render, 0.5).toFixed(1)} ms, p95 ${pct(render, 0.95).toFixed(1)} ms (${render.length} pieces)`);
      console.log(`# benchmark: control, 2,000 events for a request nobody shows: ${control.ms.toFixed(0)} ms, ${control.frames} frames, mean ${control.mean.toFixed(1)} ms`);
      console.log(`# benchmark: 2,000 injected tokens, ${bench.tokensShown} on screen after ${bench.streamMs.toFixed(0)} ms, ${bench.frames} frames: mean ${bench.frameMeanMs.toFixed(1)} ms, p95 ${f[Math.floor(f.length * 0.95)].toFixed(1)} ms, max ${bench.frameMaxMs.toFixed(1)} ms; earlier answer row kept: ${bench.earlierRowKept}`);

      // Leaving the private session shows the stored thread; nothing of the private exchange was written.
      await click(browser, '.sidebar-private');
      await browser.waitUntil(async () => (await text(browser, '.private-banner')).length === 0, T);
      assert.equal((await sql(browser, 'SELECT id FROM messages')).length, 4);
      assert.deepEqual((await threadTitles(browser)).length, 2);

      // Export one chat and all chats through the native save dialog (answered by the test hook).
      const rows = await threadTitles(browser);
      const storedIndex = rows.indexOf(q[0].slice(0, 44));
      await (await browser.$$('.thread-select'))[storedIndex].click();
      await browser.waitUntil(async () => (await text(browser, '.msg-user .user-bubble')).length === 2, T);
      await invoke(browser, '__test_answer_dialog', { path: null });
      await click(browser, '.chat-header button[title="Choose where to save current chat as Markdown"]');
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await toastTitle(browser), null, 'a cancelled save shows nothing');
      const one = path.join(docs, 'one-chat.md');
      await invoke(browser, '__test_answer_dialog', { path: one });
      await click(browser, '.chat-header button[title="Choose where to save current chat as Markdown"]');
      await browser.waitUntil(async () => (await toastTitle(browser)) === 'Chat Exported Successfully', T);
      assert.match((await invoke(browser, '__test_last_dialog')).value.fileName, /^stillwend-chat-\d{4}-\d{2}-\d{2}-which-river-runs-through-the-old-quarter-of\.md$/);
      const oneText = readFileSync(one, 'utf8');
      assert.ok(oneText.startsWith(`# ${q[0].slice(0, 44)}\n\n- **Mode:** ${presets[1][1]}\n`), oneText);
      assert.ok(oneText.includes(`### You — `) && oneText.includes(`\n\n${q[0]}\n\n---\n`) && oneText.includes(ANSWER));
      const all = path.join(docs, 'all-chats.md');
      await invoke(browser, '__test_answer_dialog', { path: all });
      await click(browser, '.sidebar-export-all');
      await browser.waitUntil(async () => (await toastTitle(browser)) === 'Exported All 2 Chats (4 Messages)', T);
      const allText = readFileSync(all, 'utf8');
      assert.ok(allText.startsWith('# Stillwend — Full Conversation Archive\n'));
      assert.ok(!allText.includes('locker code') && !allText.includes('word word'), 'the private session is never exported');

      // Delete the empty chat: one thread is left.
      await click(browser, 'button[aria-label="Delete New Chat"]');
      await browser.waitUntil(async () => (await threadTitles(browser)).length === 1, T);
      // The row goes at once; the store's delete follows it (behind any write or VACUUM in flight).
      await browser.waitUntil(async () => (await sql(browser, 'SELECT id FROM threads')).length === 1, T);
    } catch (e) {
      await shot(browser, 'chat-failure.png').catch(() => undefined);
      console.log('# vault answers:', JSON.stringify(await invoke(browser, 'vault_encrypt_batch', { items: ['x'] }).catch((x) => String(x))));
      throw e;
    } finally {
      await close();
    }

    // On disk: chat_history.db, its WAL and SHM hold no plaintext of any question or answer.
    const files = databaseFiles(home);
    assert.ok(files.some((f) => f.endsWith('chat_history.db')), files.join(', '));
    for (const secret of [...q, ANSWER, 'wörld', 'Hello, w', 'Benchmark: stream']) {
      assert.deepEqual(bytesContain(files, secret), [], `plaintext "${secret}" on disk`);
    }

    // After a restart the stored threads are back; then delete-everything returns to the boot screen.
    ({ browser, close } = await launch(home));
    try {
      await enterChat(browser);
      assert.deepEqual(await threadTitles(browser), [q[0].slice(0, 44)]);
      await browser.waitUntil(async () => (await text(browser, '.msg-user .user-bubble')).length === 2, T);
      assert.deepEqual(await text(browser, '.msg-user .user-bubble'), [q[0], q[1]]);

      await click(browser, '.sidebar-wipe-link');
      await click(browser, '.delete-dialog .danger-button');
      const final = await browser.$('.delete-dialog .danger-button');
      assert.equal(await final.isEnabled(), false, 'the final button waits for the tick');
      await click(browser, '.delete-dialog .confirm-label input');
      await click(browser, '.delete-dialog .danger-button');
      await (await browser.$('[data-screen="boot"]')).waitForExist(SLOW);
      assert.equal(await browser.execute(() => localStorage.getItem('quillet_local_ai_disclaimer_accepted_v1')), null);
      assert.equal((await sql(browser, 'SELECT id FROM threads')).length, 0);
    } catch (e) {
      await shot(browser, 'chat-failure.png').catch(() => undefined);
      throw e;
    } finally {
      await close();
    }
    const after = databaseFiles(home);
    for (const secret of [...q, ANSWER, 'wörld', 'Hello, w']) {
      assert.deepEqual(bytesContain(after, secret), [], `plaintext "${secret}" on disk after the wipe`);
    }
  } finally {
    // The web process may still write its shader cache while the home is removed: try once more.
    await stop().catch(() => new Promise((r) => setTimeout(r, 1000)).then(stop));
  }
});
