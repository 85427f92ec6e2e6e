// Window benchmark, run by hand (bench/window/run.sh): one answer of 4,000 tokens streamed into the
// real window at 50, 200 and 1,000 tokens a second from a scripted source, and as fast as the page
// takes them. The script answers the page's request as soon as its id exists: every piece is a real
// "chat-stream-event" for that id sent through the core's emitter (the test hook), so delivery, the
// thread runtime and the Markdown rendering are the real ones. The fixture model answers the same
// request meanwhile; when its own "done" comes first the run is cut short, and the figures say so
// (tokens sent, complete false). Prints figures, asserts nothing.
//
// Figures per run: page time per token (main-thread time not spent idle, measured by a message-channel
// probe, over the tokens; BENCH_PROBE=0 leaves the probe out, which WebKit can let starve rendering), frame times p50/p95/max (requestAnimationFrame intervals while streaming),
// the longest probe gap (an upper bound of how long a key press waits), and the time from the last
// token's emit to its text on screen and to the finished answer's render.
import { test } from 'node:test';
import os from 'node:os';
import { fixtureHome } from '../../tests/e2e/fixture_home.mjs';
import { enterChat, launch } from '../../tests/e2e/harness.mjs';

const TOKENS = Number(process.env.BENCH_TOKENS ?? 4000);
const RATES = (process.env.BENCH_RATES ?? '50,200,1000,0').split(',').map(Number); // 0: as fast as taken

// Runs in the page: answers the next `chat_stream` with `tokens` pieces at `rate` a second.
async function streamOnce(browser, rate, tokens) {
  // Started in the page, then polled: one run can outlast a WebDriver request.
  await browser.execute((rate, tokens, probe) => {
    window.__benchResult = null;
    (async () => {
    const bridge = window.__STILLWEND__;
    const invoke = bridge.invoke;
    const emit = (requestId, kind, text = null, metrics = null) => invoke('__test_emit', {
      event: 'chat-stream-event', payload: { requestId, kind, text, error: null, metrics, backend: 'local' },
    });
    const bodies = () => [...document.querySelectorAll('.msg-assistant .markdown-body')];
    const shownText = () => bodies().at(-1)?.textContent ?? '';
    // Pieces like a model's: words, with a paragraph break, a list or a code block now and then.
    const piece = (k) => {
      if (k % 400 === 399) return ` w${k}.\n\n\`\`\`js\nconst a${k} = ${k};\n\`\`\`\n\n`;
      if (k % 100 === 99) return ` w${k}.\n\n- item w${k}\n- item two\n\n`;
      if (k % 40 === 39) return ` w${k}.\n\n`;
      return ` w${k}`;
    };
    const last = ` w${tokens - 1}`;

    // Probe: a message-channel ping-pong; a gap longer than the idle one is main-thread work.
    const channel = new MessageChannel();
    const gaps = [];
    let probing = true;
    let lastPing = performance.now();
    channel.port1.onmessage = () => {
      const now = performance.now();
      gaps.push(now - lastPing);
      lastPing = now;
      if (probing) channel.port2.postMessage(0);
    };
    const frames = [];
    let lastFrame = null;
    let framing = true;
    const tick = (t) => {
      if (lastFrame !== null) frames.push(t - lastFrame);
      lastFrame = t;
      if (framing) requestAnimationFrame(tick);
    };

    let finished;
    const answered = new Promise((r) => { finished = r; });
    // The first id the page makes after the send is the chat request's id (the thread runtime makes
    // its own ids): the script starts with it.
    const original = crypto.randomUUID.bind(crypto);
    crypto.randomUUID = () => {
      const requestId = original();
      crypto.randomUUID = original;
      setTimeout(() => start(requestId), 0);
      return requestId;
    };
    const running = () => document.querySelector('button[aria-label="Stop generating"]') !== null;
    const start = (requestId) => {
      started = true;
      (async () => {
        const until = performance.now() + 5000;
        while (!running() && performance.now() < until) await new Promise((r) => setTimeout(r, 5));
        if (!running()) {
          finished({ failed: 'the answer had ended before the script started' });
          return;
        }
        requestAnimationFrame(tick);
        if (probe) channel.port2.postMessage(0);
        const t0 = performance.now();
        let sent = 0;
        // At most 20 emits in flight: the test hook spends one native thread per event in flight.
        const inFlight = new Set();
        while (sent < tokens && running()) {
          const due = rate > 0 ? Math.min(tokens, Math.floor(((performance.now() - t0) / 1000) * rate) + 1) : tokens;
          while (sent < due && inFlight.size < 20) {
            const p = emit(requestId, 'delta', piece(sent)).finally(() => inFlight.delete(p));
            inFlight.add(p);
            sent += 1;
          }
          if (sent < due || rate === 0) await Promise.race(inFlight);
          else await new Promise((r) => setTimeout(r, Math.max(1, 1000 / rate)));
        }
        await Promise.all(inFlight);
        const lastEmitted = performance.now();
        while (!shownText().includes(last) && running() && performance.now() - lastEmitted < 30000) await new Promise((r) => requestAnimationFrame(r));
        const cutShort = !running();
        const lastShown = performance.now();
        framing = false;
        probing = false;
        const streamMs = lastShown - t0;
        await emit(requestId, 'done', null, { promptTokens: 1, cachedTokens: 0, generatedTokens: tokens, thinkingTokens: 0, ttftMs: 1, decodeTps: rate });
        while (document.querySelector('button[aria-label="Stop generating"]') && performance.now() - lastEmitted < 60000) {
          await new Promise((r) => requestAnimationFrame(r));
        }
        await new Promise((r) => requestAnimationFrame(r));
        const finalMs = performance.now() - lastEmitted;
        const sorted = [...gaps].sort((a, b) => a - b);
        const idle = sorted[Math.floor(sorted.length / 2)] ?? 0;
        const busy = gaps.reduce((s, g) => s + Math.max(0, g - idle), 0);
        const f = [...frames].sort((a, b) => a - b);
        const at = (p) => f[Math.min(f.length - 1, Math.floor(f.length * p))] ?? NaN;
        finished({
          rate, tokens, streamMs, pageMsPerToken: probe ? busy / Math.max(1, sent) : NaN, frames: f.length,
          p50: at(0.5), p95: at(0.95), max: f.at(-1) ?? NaN, maxGap: sorted.at(-1) ?? NaN,
          lastToScreenMs: lastShown - lastEmitted, lastToFinalMs: finalMs,
          complete: shownText().includes(last), cutShort, sent,
        });
        return invoke('cancel_chat_stream', { requestId }).catch(() => null);
      })();
    };
    let started = false;
    setTimeout(() => { if (!started) finished({ failed: 'the page made no chat request' }); }, 60000);
    window.__benchResult = await answered;
    })();
  }, rate, tokens, process.env.BENCH_PROBE !== '0');
  const input = await browser.$('textarea[aria-label="Message input"]');
  await input.setValue(`Benchmark: ${tokens} tokens at ${rate || 'full'} tokens/s.`);
  await (await browser.$('button[aria-label="Send message"]')).click();
  if (process.env.BENCH_SHOT) {
    await new Promise((r) => setTimeout(r, 1500));
    await browser.saveScreenshot(process.env.BENCH_SHOT);
  }
  await browser.waitUntil(() => browser.execute(() => window.__benchResult !== null), { timeout: 900000, interval: 1000 });
  return browser.execute(() => window.__benchResult);
}

test('window streaming benchmark', { timeout: 1800000 }, async () => {
  const { home, stop } = await fixtureHome({ installed: true });
  try {
    const { browser, close } = await launch(home);
    try {
      await enterChat(browser);
      const label = process.env.BENCH_LABEL ?? 'this build';
      for (const rate of RATES) {
        // A fresh thread each run, so earlier answers do not weigh on the next.
        await browser.execute(() => document.querySelector('.sidebar-new, button[aria-label="New chat"]')?.click());
        await new Promise((r) => setTimeout(r, 500));
        const r = await streamOnce(browser, rate, TOKENS);
        if (r.failed) throw new Error(r.failed);
        const load = os.loadavg().map((x) => x.toFixed(2)).join(' ');
        console.log(`# window ${label}: ${TOKENS} tokens at ${rate || 'full speed'}${rate ? ' tok/s' : ''}: ` +
          `page ${r.pageMsPerToken.toFixed(3)} ms/token, frames p50 ${r.p50.toFixed(1)} / p95 ${r.p95.toFixed(1)} / max ${r.max.toFixed(1)} ms ` +
          `(${r.frames} frames), longest task ${r.maxGap.toFixed(1)} ms, stream ${r.streamMs.toFixed(0)} ms, ` +
          `last token -> on screen ${r.lastToScreenMs.toFixed(0)} ms, -> final render ${r.lastToFinalMs.toFixed(0)} ms, ` +
          `${r.sent} sent, complete ${r.complete}${r.cutShort ? ' (cut short by the model\'s own answer)' : ''}; load ${load}`);
      }
    } finally {
      await close();
    }
  } finally {
    await stop();
  }
});
