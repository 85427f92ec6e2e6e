// Window benchmark, run by hand (bench/window/run.sh): one answer of 4,000 tokens streamed into the
// real window at 50, 200 and 1,000 tokens a second, and as fast as the page takes them. The answer
// comes from the core's scripted source (test builds, STILLWEND_TEST_SCRIPTED_ANSWERS): the page's
// ordinary `chat_stream` request goes the whole way through the core, and the pieces are handed to
// the real token callback on a steady-clock schedule, so every event goes through the core's emitter
// and the bridge object like a model's, and the core sends the final "done". The page runs nothing
// of the benchmark's but the measuring. Prints figures, asserts nothing.
//
// Figures per run: page CPU time per token (the web process's CPU time from the first token to the
// finished render, less its idle rate measured just before, over the tokens; the application process
// likewise), frame times p50/p95/max (requestAnimationFrame intervals while streaming), input latency
// (key presses sent to the composer through WebDriver while streaming: from the key event to the next
// frame), the round trip of a cheap command from the page while streaming, and the time from the last
// token's emit in the core to its text on screen and to the finished answer's render. BENCH_PROBE=1
// adds a message-channel probe (main-thread time not spent idle, and the longest task); the probe
// keeps the main thread spinning, so it is off by default. First (BENCH_FLOOR=0 skips it) the page's
// drawing floor: the web process's CPU a second, by thread group, while idle, while only the status
// pill's busy dot pulses, and while a long answer-like block grows by a word a frame and stays
// scrolled to the bottom, with none of the chat code involved. Before each run the bare reference page
// (bench/window/bare_page, built with the shell) grows the same text at the same rate in a window of its
// own on the same display, and the window's frames a second and p95 frame are printed over the bare
// page's, with the web process's CPU a frame by thread group for both; BENCH_ROUNDS=n repeats the rates
// n times, by turns with the bare page; BENCH_STYLE='rules' adds those style rules to the window's page
// in every second round (to measure a change of style against the page as built, in one session).
// The bare page draws as the window does: it gets the window's web process's WEBKIT_SKIA_ENABLE_CPU_RENDERING
// (which the application sets where GL is software) and MESA_SHADER_CACHE_DISABLE (which the test harness
// sets), so the ratios compare the pages, not two painters or a warm shader cache against a cold one;
// BENCH_BARE_PAINTER=default leaves the bare page WebKit's defaults and the caller's environment.
// BENCH_PERF=dir records each page's web process with perf (`perf record -g`, 1 kHz) while its text
// grows, into dir/bare-N.data and dir/window-N.data (read them with `perf report -i`).
// BENCH_PROFILE=1 times the page's frame callbacks (with the renders they start), mutation observers and
// resize observers of the thread view, and prints them a frame.
import { test } from 'node:test';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fixtureHome } from '../../tests/e2e/fixture_home.mjs';
import { enterChat, launch } from '../../tests/e2e/harness.mjs';

const TOKENS = Number(process.env.BENCH_TOKENS ?? 4000);
const RATES = (process.env.BENCH_RATES ?? '50,200,1000,0').split(',').map(Number); // 0: as fast as taken
const KEYS = Number(process.env.BENCH_KEYS ?? 10); // key presses per run while streaming
const PROBE = process.env.BENCH_PROBE === '1';
const FLOOR = process.env.BENCH_FLOOR !== '0';
const ROUNDS = Math.max(1, Number(process.env.BENCH_ROUNDS ?? 1)); // each rate this many times, by turns with the bare page
const STYLE = process.env.BENCH_STYLE ?? ''; // style rules for the page in every second round
const SAME_PAINTER = process.env.BENCH_BARE_PAINTER !== 'default';
const PROFILE = process.env.BENCH_PROFILE === '1';
const DRAWING_VARS = ['WEBKIT_SKIA_ENABLE_CPU_RENDERING', 'MESA_SHADER_CACHE_DISABLE'];
const PERF = process.env.BENCH_PERF ?? '';
let perfRuns = 0;

// BENCH_PERF: perf recording the process `pid` until the returned call stops it (and waits for its file).
function perfRecord(pid, name) {
  if (!PERF || !pid) return async () => undefined;
  const out = path.join(PERF, `${name}-${perfRuns}.data`);
  const perf = spawn('perf', ['record', '-q', '-F', '1000', '-g', '-p', String(pid), '-o', out], { stdio: 'ignore' });
  return () => new Promise((resolve) => {
    perf.on('close', resolve);
    perf.kill('SIGINT');
  });
}
const BARE = process.env.BENCH_BARE_BIN ?? path.join(path.dirname(process.env.STILLWEND_BIN ?? '.'), 'bench', 'window', 'bare_page');
const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

// CPU time (user + system, all threads) of a process, in ms.
function cpuMs(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return ((Number(f[11]) + Number(f[12])) * 1000) / TICK;
  } catch {
    return NaN;
  }
}

// CPU time of each thread of a process, in ms, summed by thread name with its digits dropped (the
// GL rasterizer's threads, say, as one group).
function threadCpuMs(pid) {
  const groups = new Map();
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return groups;
  }
  for (const task of tasks) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).replace(/[\d:]+$/, '').trim() || '?';
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      groups.set(name, (groups.get(name) ?? 0) + ((Number(f[11]) + Number(f[12])) * 1000) / TICK);
    } catch { /* gone meanwhile */ }
  }
  return groups;
}

// The thread groups that used the most CPU between two readings, as "name ms/token".
function threadShares(before, after, tokens) {
  return [...after].map(([name, ms]) => [name, ms - (before.get(name) ?? 0)]).filter(([, ms]) => ms > 0)
    .sort((a, b) => b[1] - a[1]).slice(0, 5).map(([name, ms]) => `${name} ${(ms / tokens).toFixed(3)}`).join(', ');
}

// The page's process: the application's WebKitWebProcess child.
function webPid(appPid) {
  for (const task of readdirSync(`/proc/${appPid}/task`)) {
    const children = readFileSync(`/proc/${appPid}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
    for (const pid of children) {
      try {
        if (readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces')) return Number(pid);
      } catch { /* gone meanwhile */ }
    }
  }
  return null;
}

// The drawing settings of a web process: each of DRAWING_VARS with its value, or null when unset.
function drawingOf(pid) {
  let entries = [];
  try {
    entries = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
  } catch { /* gone: all unset */ }
  return Object.fromEntries(DRAWING_VARS.map((name) => {
    const entry = entries.find((e) => e.startsWith(`${name}=`));
    return [name, entry ? entry.slice(name.length + 1) : null];
  }));
}
const drawingText = (d) => Object.entries(d).map(([name, v]) => `${name}=${v ?? '(unset)'}`).join(' ');

// CPU of both processes over `ms` of wall time while nothing happens: the idle rate to subtract.
async function idleRate(pids, ms) {
  const a = pids.map(cpuMs);
  await new Promise((r) => setTimeout(r, ms));
  return pids.map((pid, i) => (cpuMs(pid) - a[i]) / ms);
}

// Starts the measuring in the page; the figures appear in window.__benchResult.
async function arm(browser, tokens) {
  await browser.execute((tokens, probe) => {
    window.__benchResult = null;
    window.__benchStreaming = false;
    const epoch = () => performance.timeOrigin + performance.now();
    // The bench's own frame callbacks are not timed by BENCH_PROFILE.
    const requestAnimationFrame = window.__benchRawFrame ?? window.requestAnimationFrame.bind(window);
    const bodies = () => [...document.querySelectorAll('.msg-assistant .markdown-body')];
    const shownText = () => bodies().at(-1)?.textContent ?? '';
    // Checked every frame: only the answer's last three blocks, which hold the last word once it is shown
    // (a code block may follow it); the whole answer's text would be built anew each frame, a cost of the
    // bench's own that the bare page does not pay.
    const shownEnd = () => {
      const c = bodies().at(-1)?.children ?? [];
      let text = '';
      for (let i = Math.max(0, c.length - 3); i < c.length; i += 1) text += `${c[i].textContent} `;
      return text;
    };
    const last = new RegExp(`\\bw${tokens - 1}\\b`);
    const running = () => document.querySelector('button[aria-label="Stop generating"]') !== null;
    const nextFrame = () => new Promise((r) => requestAnimationFrame(r));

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
    // Input: a key event's time stamp to the frame after its handler.
    const keys = [];
    const onKey = (e) => {
      const stamp = e.timeStamp;
      requestAnimationFrame((t) => keys.push(Math.max(t, performance.now()) - stamp));
    };
    // A cheap command's round trip, every 100 ms while streaming.
    const commands = [];
    let commanding = true;
    const command = async () => {
      while (commanding) {
        const t = performance.now();
        await window.__STILLWEND__.invoke('plugin:app|version').catch(() => null);
        if (commanding) commands.push(performance.now() - t);
        await new Promise((r) => setTimeout(r, 100));
      }
    };

    (async () => {
      const until = performance.now() + 60000;
      while (!running() && performance.now() < until) await new Promise((r) => setTimeout(r, 2));
      if (!running()) {
        window.__benchResult = { failed: 'the answer never started' };
        return;
      }
      window.__benchStreaming = true;
      document.addEventListener('keydown', onKey, true);
      requestAnimationFrame(tick);
      if (probe) channel.port2.postMessage(0);
      command();
      const t0 = performance.now();
      while (!last.test(shownEnd()) && running() && performance.now() - t0 < 900000) await nextFrame();
      const lastShown = epoch();
      const complete = last.test(shownText());
      const streamMs = performance.now() - t0;
      framing = false;
      probing = false;
      commanding = false;
      window.__benchStreaming = false;
      while (running() && performance.now() - t0 < 960000) await nextFrame();
      await nextFrame();
      const finalShown = epoch();
      document.removeEventListener('keydown', onKey, true);
      const sorted = [...gaps].sort((a, b) => a - b);
      const idle = sorted[Math.floor(sorted.length / 2)] ?? 0;
      const busy = gaps.reduce((s, g) => s + Math.max(0, g - idle), 0);
      const f = [...frames].sort((a, b) => a - b);
      const at = (v, p) => v[Math.min(v.length - 1, Math.floor(v.length * p))] ?? NaN;
      const k = [...keys].sort((a, b) => a - b);
      const c = [...commands].sort((a, b) => a - b);
      window.__benchResult = {
        streamMs, busy, frames: f.length, p50: at(f, 0.5), p95: at(f, 0.95), max: f.at(-1) ?? NaN,
        maxGap: sorted.at(-1) ?? NaN, keys: k.length, keyP50: at(k, 0.5), keyMax: k.at(-1) ?? NaN,
        commands: c.length, commandP50: at(c, 0.5), commandMax: c.at(-1) ?? NaN,
        lastShown, finalShown, complete, finalText: shownText().length,
      };
    })();
  }, tokens, PROBE);
}

// The bare reference page (bench/window/bare_page): the same text grown at the same rate in a window of
// its own on the same display, no chat code; its figures, or null when it is not built or fails. Its web
// process's CPU by thread group is read every 100 ms, from its "started" line to its figures (the last
// reading before them), to set beside the window's.
// `drawing`: the window's drawing settings, given to the bare page (undefined: the caller's environment).
async function bareOnce(rate, drawing) {
  if (!existsSync(BARE)) return null;
  const env = { ...process.env };
  for (const [name, v] of Object.entries(drawing ?? {})) {
    if (v === null) delete env[name];
    else env[name] = v;
  }
  const child = spawn(BARE, [String(TOKENS), String(rate)], { stdio: ['ignore', 'pipe', 'ignore'], env });
  let out = '';
  let web = null, first = null, latest = null;
  let stopPerf = async () => undefined;
  child.stdout.on('data', (d) => {
    out += d;
    if (first === null && web !== null && out.includes('"started"')) {
      first = threadCpuMs(web);
      stopPerf = perfRecord(web, 'bare');
    }
    if (out.includes('"frames"')) void stopPerf();
  });
  const sampler = setInterval(() => {
    try {
      web ??= webPid(child.pid);
    } catch { /* not started yet */ }
    if (web !== null && first !== null && !out.includes('"frames"')) latest = threadCpuMs(web);
  }, 100);
  const timer = setTimeout(() => child.kill(), 900000);
  const code = await new Promise((r) => child.on('close', r));
  await stopPerf();
  clearInterval(sampler);
  clearTimeout(timer);
  try {
    const result = JSON.parse(out.trim().split('\n').at(-1));
    const cpu = first && latest ? [...latest].reduce((sum, [name, ms]) => sum + ms - (first.get(name) ?? 0), 0) : NaN;
    return { ...result, cpuMs: cpu, threads: (n) => (first && latest ? threadShares(first, latest, n) : 'n/a') };
  } catch (e) {
    console.log(`# bare page failed (exit ${code}): ${e.message.split('\n')[0]}`);
    return null;
  }
}

// BENCH_PROFILE: run in the page before the thread view is built. Times, from here on, every frame
// callback together with the microtasks it queues (React's render of a store change runs in one), and the
// callbacks of mutation and resize observers made from here on (the thread view's). Renders that React's
// scheduler runs in tasks of its own are not among them. Zeroed by each call.
function installProfile() {
  const p = { frame: 0, frameN: 0, mutation: 0, mutationN: 0, resize: 0, resizeN: 0 };
  window.__benchProfile = p;
  if (window.__benchRawFrame) return;
  const rawFrame = window.requestAnimationFrame.bind(window);
  window.__benchRawFrame = rawFrame;
  const timed = (key, fn, drain) => function timedCallback(...args) {
    const t = performance.now();
    const done = () => {
      const q = window.__benchProfile;
      q[key] += performance.now() - t;
      q[`${key}N`] += 1;
    };
    try {
      return fn.apply(this, args);
    } finally {
      if (drain) queueMicrotask(done);
      else done();
    }
  };
  window.requestAnimationFrame = (cb) => rawFrame(timed('frame', cb, true));
  for (const [name, key] of [['MutationObserver', 'mutation'], ['ResizeObserver', 'resize']]) {
    const Base = window[name];
    window[name] = class extends Base {
      constructor(cb) { super(timed(key, cb, false)); }
    };
  }
}

// A figure from the page, which answers NaN as null (no key presses, no frames): "n/a" then.
const fixed = (v, digits) => (Number.isFinite(v) ? v.toFixed(digits) : 'n/a');

// The web process's CPU a second over `ms`, with the frames a second and the busiest thread groups.
async function drawingRate(browser, pid, ms) {
  const before = threadCpuMs(pid);
  await browser.execute(() => {
    window.__floorFrames = 0;
    window.__floorCounting = true;
    const tick = () => {
      window.__floorFrames += 1;
      if (window.__floorCounting) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await new Promise((r) => setTimeout(r, ms));
  const frames = await browser.execute(() => {
    window.__floorCounting = false;
    return window.__floorFrames;
  });
  const after = threadCpuMs(pid);
  const spent = [...after].map(([name, v]) => [name, v - (before.get(name) ?? 0)]).filter(([, v]) => v > 0).sort((a, b) => b[1] - a[1]);
  const total = spent.reduce((sum, [, v]) => sum + v, 0);
  const perSecond = (v) => ((v * 1000) / ms).toFixed(0);
  return `${perSecond(total)} ms/s at ${((frames * 1000) / ms).toFixed(1)} frames/s (${spent.slice(0, 4).map(([name, v]) => `${name} ${perSecond(v)}`).join(', ')})`;
}

async function drawingFloor(browser, pid, label) {
  await new Promise((r) => setTimeout(r, 3000)); // the first paint of the chat screen is over
  const idle = await drawingRate(browser, pid, 5000);
  await browser.execute(() => document.querySelector('.status-pill')?.classList.add('busy'));
  const pulse = await drawingRate(browser, pid, 5000);
  await browser.execute(() => document.querySelector('.status-pill')?.classList.remove('busy'));
  await browser.execute(() => {
    const viewport = document.querySelector('.thread-viewport');
    const block = document.createElement('div');
    block.className = 'markdown-body bench-floor';
    for (let i = 0; i < 100; i += 1) {
      const p = document.createElement('p');
      p.textContent = Array.from({ length: 40 }, (_, k) => `w${i * 40 + k}`).join(' ');
      block.append(p);
    }
    const last = block.appendChild(document.createElement('p'));
    viewport.prepend(block);
    let k = 0;
    window.__floorGrowing = true;
    const grow = () => {
      last.textContent += ` w${k++}`;
      viewport.scrollTop = viewport.scrollHeight;
      if (window.__floorGrowing) requestAnimationFrame(grow);
    };
    requestAnimationFrame(grow);
  });
  const growing = await drawingRate(browser, pid, 5000);
  await browser.execute(() => {
    window.__floorGrowing = false;
    document.querySelector('.bench-floor')?.remove();
  });
  const load = os.loadavg().map((x) => x.toFixed(2)).join(' ');
  console.log(`# window ${label}: drawing floor, web process CPU: idle ${idle}; busy dot pulsing ${pulse}; ` +
    `a block growing a word a frame, scrolled to the bottom ${growing}; load ${load}`);
}

async function streamOnce(browser, rate, tokens, log, pids, style) {
  // BENCH_STYLE: style rules added to the window's page for this run only.
  await browser.execute((css) => {
    document.getElementById('bench-style')?.remove();
    if (css) document.head.append(Object.assign(document.createElement('style'), { id: 'bench-style', textContent: css }));
  }, style);
  const idle = await idleRate(pids, 3000);
  await arm(browser, tokens);
  const input = await browser.$('textarea[aria-label="Message input"]');
  await input.setValue(`Benchmark: ${tokens} tokens at ${rate || 'full'} tokens/s.`);
  await (await browser.$('button[aria-label="Send message"]')).click();
  await browser.waitUntil(() => browser.execute(() => window.__benchStreaming || window.__benchResult !== null),
    { timeout: 60000, interval: 20 });
  const stopPerf = perfRecord(pids[0], 'window');
  const cpu0 = pids.map(cpuMs);
  const threads0 = threadCpuMs(pids[0]);
  const wall0 = performance.now();
  // Key presses into the composer while the answer streams, spread over the first part of the run.
  const streamSecs = rate > 0 ? tokens / rate : 2;
  const spacing = Math.max(50, Math.min(500, (streamSecs * 1000 * 0.8) / KEYS));
  for (let i = 0; i < KEYS; i += 1) {
    if (!(await browser.execute(() => window.__benchStreaming))) break;
    await input.addValue('x');
    await new Promise((r) => setTimeout(r, spacing));
  }
  await browser.waitUntil(() => browser.execute(() => window.__benchResult !== null), { timeout: 1000000, interval: 100 });
  // From the start of the stream to the finished render (within the polling interval), less the idle rate.
  const wall = performance.now() - wall0;
  const cpu = pids.map((pid, i) => cpuMs(pid) - cpu0[i] - idle[i] * wall);
  const threads1 = threadCpuMs(pids[0]);
  await stopPerf();
  const r = await browser.execute(() => window.__benchResult);
  if (r.failed) return r;
  const entries = existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n') : [];
  const line = Object.fromEntries((entries.at(-1) ?? '').split(' ').slice(1).map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
  return { ...r, sent: line.tokens, webCpuMs: cpu[0], appCpuMs: cpu[1], webThreads: (n) => threadShares(threads0, threads1, n),
    webThreadMs: [...threads1].reduce((sum, [name, ms]) => sum + ms - (threads0.get(name) ?? 0), 0), lastToScreenMs: r.lastShown - line.last_emit_ms, lastToFinalMs: r.finalShown - line.last_emit_ms,
    emitMs: line.last_emit_ms - line.first_emit_ms };
}

test('window streaming benchmark', { timeout: 3600000 }, async () => {
  const { home, stop } = await fixtureHome({ installed: true });
  const log = path.join(home.HOME, 'scripted-answers.log');
  process.env.STILLWEND_TEST_SCRIPTED_ANSWERS = log;
  try {
    const { browser, close, appPid } = await launch(home);
    try {
      await enterChat(browser);
      const name = process.env.BENCH_LABEL ?? 'this build';
      const app = appPid();
      const pids = [webPid(app), app];
      if (FLOOR) await drawingFloor(browser, pids[0], name);
      const drawing = SAME_PAINTER ? drawingOf(pids[0]) : undefined;
      console.log(`# drawing: window ${drawingText(drawingOf(pids[0]))}; bare page ` +
        `${drawing === undefined ? "WebKit's defaults and this environment" : `the same`}`);
      // With BENCH_STYLE, every second round runs with those rules added to the page: a change of
      // style measured against the page as built, by turns, in one session.
      const runs = Array.from({ length: ROUNDS }, (_, round) => RATES.map((rate) => [rate, STYLE && round % 2 === 1 ? STYLE : ''])).flat();
      for (const [rate, style] of runs) {
        const label = style ? `${name} + BENCH_STYLE` : name;
        // The bare page first, on the same display, then the application: rounds by turns.
        perfRuns += 1;
        const bare = await bareOnce(rate, drawing);
        // The thread view built for this run gets the timed observers.
        if (PROFILE) await browser.execute(installProfile);
        // A fresh thread each run, so earlier answers do not weigh on the next.
        await browser.execute(() => document.querySelector('.sidebar-new, button[aria-label="New chat"]')?.click());
        await new Promise((r) => setTimeout(r, 1000));
        const r = await streamOnce(browser, rate, TOKENS, log, pids, style);
        if (r.failed) throw new Error(r.failed);
        const load = os.loadavg().map((x) => x.toFixed(2)).join(' ');
        const n = Math.max(1, r.sent);
        console.log(`# window ${label}: ${r.sent} tokens at ${rate || 'full speed'}${rate ? ' tok/s' : ''} (emitted in ${r.emitMs.toFixed(0)} ms): ` +
          `page CPU ${(r.webCpuMs / n).toFixed(3)} ms/token (app process ${(r.appCpuMs / n).toFixed(3)})` +
          `${PROBE ? `, page busy ${(r.busy / n).toFixed(3)} ms/token, longest task ${fixed(r.maxGap, 1)} ms` : ''}, frames p50 ${fixed(r.p50, 1)} / p95 ${fixed(r.p95, 1)} / max ${fixed(r.max, 1)} ms ` +
          `(${r.frames} frames), key -> frame p50 ${fixed(r.keyP50, 1)} / max ${fixed(r.keyMax, 1)} ms (${r.keys} keys), ` +
          `command round trip p50 ${fixed(r.commandP50, 1)} / max ${fixed(r.commandMax, 1)} ms (${r.commands}), ` +
          `last token -> on screen ${r.lastToScreenMs.toFixed(0)} ms, -> final render ${r.lastToFinalMs.toFixed(0)} ms, ` +
          `complete ${r.complete}; load ${load}`);
        console.log(`# window ${label}: page threads, CPU ms/token (idle not subtracted): ${r.webThreads(n)}`);
        if (PROFILE) {
          const p = await browser.execute(() => window.__benchProfile);
          const f = Math.max(1, r.frames);
          console.log(`# window ${label}: in-page ms a frame over ${r.frames} frames: ` +
            `frame callbacks with the renders they start ${(p.frame / f).toFixed(2)} (${p.frameN}), ` +
            `mutation observers ${(p.mutation / f).toFixed(2)} (${p.mutationN}), resize observers ${(p.resize / f).toFixed(2)} (${p.resizeN})`);
        }
        if (bare) {
          const appRate = (r.frames * 1000) / r.streamMs, bareRate = (bare.frames * 1000) / bare.streamMs;
          console.log(`# bare page: ${bare.sent} tokens at ${rate || 'full speed'}${rate ? ' tok/s' : ''}: ${bareRate.toFixed(1)} frames/s, ` +
            `frames p50 ${fixed(bare.p50, 1)} / p95 ${fixed(bare.p95, 1)} / max ${fixed(bare.max, 1)} ms, first paint ${fixed(bare.firstPaintMs, 0)} ms; ` +
            `window / bare page: frames/s ${(appRate / bareRate).toFixed(2)} (target >= 0.9), p95 ${(r.p95 / bare.p95).toFixed(2)} (target <= 1.3); ` +
            `load ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
          console.log(`# web process CPU a frame, ms (idle not subtracted): window ${fixed(r.webThreadMs / Math.max(1, r.frames), 1)} ` +
            `(${r.webThreads(Math.max(1, r.frames))}); bare page ${fixed(bare.cpuMs / Math.max(1, bare.frames), 1)} (${bare.threads(Math.max(1, bare.frames))})`);
        }
      }
    } finally {
      await close();
    }
  } finally {
    await stop();
  }
});
