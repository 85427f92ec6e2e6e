// Start-up benchmark, run by hand (bench/startup/run.sh): the application and a bare GTK/WebKitGTK
// window (bench/startup/bare_window) started by turns on the same private X server and session bus,
// each on a fresh home of its own (HOME and XDG folders in a new temporary folder). Both carry the same
// paint probe (the application's test build adds it when STILLWEND_TEST_PAINT_PROBE is set): a mark
// when the page first shows text ("content": the application's loading card) and one when the element
// [data-screen="boot"] is first drawn ("screen": the application's boot screen, the bare page's only
// content). Times run from just before the program is started to each mark's arrival, on the wall
// clock. Memory: the program and every process below it (the web and network processes), each one's
// resident set BENCH_SETTLE_MS after the screen (steady) and its high-water mark then (peak), summed.
// Prints each pair's ratios (application / bare window) and their medians; asserts nothing.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const ROUNDS = Math.max(1, Number(process.env.BENCH_ROUNDS ?? 7));
const WARMUP = Math.max(0, Number(process.env.BENCH_WARMUP ?? 1));
const SETTLE_MS = Number(process.env.BENCH_SETTLE_MS ?? 2000);
const LIMIT_MS = Number(process.env.BENCH_LIMIT_MS ?? 120000);
const SELECTOR = '[data-screen="boot"]';
const APP = process.env.STILLWEND_BIN;
const BARE = process.env.BENCH_BARE_BIN ?? path.join(path.dirname(APP ?? '.'), 'bench', 'startup', 'bare_window');

function children() {
  const map = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!map.has(ppid)) map.set(ppid, []);
      map.get(ppid).push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return map;
}

function tree(pid) {
  const map = children();
  const out = [];
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    out.push(p);
    todo.push(...(map.get(p) ?? []));
  }
  return out;
}

// Resident and high-water kB of a process, by name.
function memory(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'))?.[1] ?? 0);
    return { name: status.match(/^Name:\s+(.*)$/m)?.[1] ?? '?', rss: kb('VmRSS'), hwm: kb('VmHWM') };
  } catch {
    return null;
  }
}

async function startOnce(label, program, extraEnv) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'stillwend-startup-'));
  const env = {
    ...process.env, ...extraEnv,
    HOME: home, XDG_DATA_HOME: path.join(home, '.local/share'), XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'), STILLWEND_TEST_PAINT_PROBE: SELECTOR, MESA_SHADER_CACHE_DISABLE: 'true',
  };
  const marks = {};
  let stderr = '';
  const t0 = Date.now();
  const child = spawn(program, [], { env, cwd: home, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  const result = await new Promise((resolve) => {
    let settle = null;
    const limit = setTimeout(() => resolve({ error: `no boot screen within ${LIMIT_MS} ms` }), LIMIT_MS);
    child.on('exit', (code, signal) => {
      clearTimeout(limit);
      clearTimeout(settle);
      resolve({ error: `ended (${code ?? signal}) before the measure: ${stderr.slice(-400)}` });
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      for (const m of chunk.matchAll(/^paint-probe (\w+) ([\d.]+)$/gm)) {
        if (marks[m[1]] === undefined) marks[m[1]] = Number(m[2]) - t0;
        if (m[1] === 'screen' && !settle)
          settle = setTimeout(() => {
            clearTimeout(limit);
            const procs = tree(child.pid).map(memory).filter(Boolean);
            resolve({
              content: marks.content, screen: marks.screen, document: marks.document, parsed: marks.parsed,
              rss: procs.reduce((a, p) => a + p.rss, 0) / 1024, hwm: procs.reduce((a, p) => a + p.hwm, 0) / 1024,
              procs: procs.map((p) => `${p.name} ${(p.rss / 1024).toFixed(0)}/${(p.hwm / 1024).toFixed(0)}`).join(', '),
            });
          }, SETTLE_MS);
      }
    });
  });
  const pids = tree(child.pid);
  const ended = new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve() : child.once('exit', resolve)));
  for (const p of pids) {
    try {
      process.kill(p, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  await ended;
  rmSync(home, { recursive: true, force: true });
  if (result.error) throw new Error(`${label}: ${result.error}`);
  return result;
}

const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN;
};
const f = (x, d = 0) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

const APP_ENV = { STILLWEND_TEST_HOOKS: '1' };
console.log(`start-up: ${APP} against ${BARE}; ${ROUNDS} rounds after ${WARMUP} warm-up, settle ${SETTLE_MS} ms; load ${load()}`);
for (let i = 0; i < WARMUP; ++i) {
  await startOnce('bare window', BARE, {});
  await startOnce('application', APP, APP_ENV);
}
const rows = [];
for (let r = 0; r < ROUNDS; ++r) {
  // Alternating which one goes first, so neither always follows the other's exit.
  const order = r % 2 === 0 ? ['bare', 'app'] : ['app', 'bare'];
  const got = {};
  for (const who of order)
    got[who] = await startOnce(who === 'app' ? 'application' : 'bare window', who === 'app' ? APP : BARE, who === 'app' ? APP_ENV : {});
  const { app, bare } = got;
  const row = {
    content: app.content / bare.content, screen: app.screen / bare.screen, rss: app.rss / bare.rss, hwm: app.hwm / bare.hwm,
  };
  rows.push({ app, bare, row });
  console.log(`round ${r + 1} (${order.join(' then ')}), load ${load()}: ` +
    `text ${f(app.content)} / ${f(bare.content)} ms = ${f(row.content, 2)}; ` +
    `boot screen ${f(app.screen)} / ${f(bare.screen)} ms = ${f(row.screen, 2)}; ` +
    `steady RSS ${f(app.rss)} / ${f(bare.rss)} MiB = ${f(row.rss, 2)}; peak ${f(app.hwm)} / ${f(bare.hwm)} MiB = ${f(row.hwm, 2)}`);
  console.log(`  application: document begun ${f(app.document)}, parsed ${f(app.parsed)} ms; ${app.procs}`);
  console.log(`  bare window: document begun ${f(bare.document)}, parsed ${f(bare.parsed)} ms; ${bare.procs}`);
}
const col = (k) => rows.map((x) => x.row[k]);
const span = (xs) => `${f(Math.min(...xs), 2)}-${f(Math.max(...xs), 2)}`;
console.log(`medians, application / bare window, by pair: first text ${f(median(col('content')), 2)} (${span(col('content'))}), ` +
  `boot screen ${f(median(col('screen')), 2)} (${span(col('screen'))}), steady RSS ${f(median(col('rss')), 2)} (${span(col('rss'))}), ` +
  `peak RSS ${f(median(col('hwm')), 2)} (${span(col('hwm'))})`);
console.log(`medians, ms: application text ${f(median(rows.map((x) => x.app.content)))}, boot screen ${f(median(rows.map((x) => x.app.screen)))}; ` +
  `bare window ${f(median(rows.map((x) => x.bare.screen)))}; load ${load()}`);
