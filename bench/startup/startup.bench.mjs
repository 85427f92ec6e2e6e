// Start-up benchmark, run by hand (bench/startup/run.sh): the application and a bare GTK/WebKitGTK
// window (bench/startup/bare_window) started by turns on the same private X server and session bus,
// each on a fresh home of its own (HOME and XDG folders in a new temporary folder). Both carry the same
// paint probe (the application's test build adds it when STILLWEND_TEST_PAINT_PROBE is set): a mark
// when the page first shows text ("content": the application's loading card) and one when the element
// [data-screen="boot"] is first drawn ("screen": the application's boot screen, the bare page's only
// content). Times run from just before the program is started to each mark's arrival, on the wall
// clock. Memory: the program and every process below it (the web and network processes), each one's
// resident set BENCH_SETTLE_MS after the screen (steady) and its high-water mark then (peak), summed; CPU:
// the user and system time each of them has used when the screen's mark arrives (/proc ticks of 10 ms).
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

// A process's name and the fields of its /proc stat line after the name (state first); throws when it
// is gone.
function stat(pid) {
  const line = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const end = line.lastIndexOf(')');
  return { name: line.slice(line.indexOf('(') + 1, end), fields: line.slice(end + 2).split(' ') };
}

function children() {
  const map = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const ppid = Number(stat(name).fields[1]);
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

// CPU milliseconds a process has used (user and system), by name.
function cpu(pid) {
  try {
    const { name, fields } = stat(pid);
    return { name, ms: (Number(fields[11]) + Number(fields[12])) * 10 };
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
        if (m[1] === 'screen' && !settle) {
          marks.cpu = tree(child.pid).map(cpu).filter(Boolean);
          settle = setTimeout(() => {
            clearTimeout(limit);
            const procs = tree(child.pid).map(memory).filter(Boolean);
            resolve({
              content: marks.content, screen: marks.screen, document: marks.document, parsed: marks.parsed,
              cpu: marks.cpu.reduce((a, p) => a + p.ms, 0), cpus: marks.cpu.map((p) => `${p.name} ${p.ms}`).join(', '),
              rss: procs.reduce((a, p) => a + p.rss, 0) / 1024, hwm: procs.reduce((a, p) => a + p.hwm, 0) / 1024,
              procs: procs.map((p) => `${p.name} ${(p.rss / 1024).toFixed(0)}/${(p.hwm / 1024).toFixed(0)}`).join(', '),
            });
          }, SETTLE_MS);
        }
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
// BENCH_COMPARE_BIN: another build of the application (say, the one before a change), run in the same
// rounds, by turns with the other two, and held against the bare window and against the application.
const COMPARE = process.env.BENCH_COMPARE_BIN;
const subjects = [
  { key: 'bare', label: 'bare window', program: BARE, env: {} },
  { key: 'app', label: 'application', program: APP, env: APP_ENV },
  ...(COMPARE ? [{ key: 'other', label: 'compared build', program: COMPARE, env: APP_ENV }] : []),
];
console.log(`start-up: ${subjects.map((x) => `${x.label} ${x.program}`).join('; ')}; ${ROUNDS} rounds after ${WARMUP} warm-up, ` +
  `settle ${SETTLE_MS} ms; load ${load()}`);
for (let i = 0; i < WARMUP; ++i) for (const x of subjects) await startOnce(x.label, x.program, x.env);
const rows = [];
const KEYS = ['content', 'screen', 'cpu', 'rss', 'hwm'];
const ratio = (a, b) => Object.fromEntries(KEYS.map((k) => [k, a[k] / b[k]]));
for (let r = 0; r < ROUNDS; ++r) {
  // The order turns each round, so none always follows the same one's exit.
  const order = subjects.map((_, i) => subjects[(i + r) % subjects.length]);
  const got = {};
  for (const x of order) got[x.key] = await startOnce(x.label, x.program, x.env);
  const row = { app: ratio(got.app, got.bare), ...(COMPARE ? { other: ratio(got.other, got.bare), appOther: ratio(got.app, got.other) } : {}) };
  rows.push({ got, row });
  console.log(`round ${r + 1} (${order.map((x) => x.key).join(', ')}), load ${load()}`);
  for (const x of subjects) {
    const g = got[x.key];
    const vs = x.key === 'bare' ? '' : ` = ${f(row[x.key].screen, 2)} of the bare window's; RSS ${f(row[x.key].rss, 2)}, peak ${f(row[x.key].hwm, 2)}`;
    console.log(`  ${x.label}: text ${f(g.content)}, boot screen ${f(g.screen)} ms${vs}; document begun ${f(g.document)}, ` +
      `parsed ${f(g.parsed)} ms; CPU to the screen ${f(g.cpu)} ms (${g.cpus}); steady ${f(g.rss)} MiB, peak ${f(g.hwm)} MiB (${g.procs})`);
  }
  if (COMPARE) console.log(`  application / compared build: boot screen ${f(row.appOther.screen, 2)}, RSS ${f(row.appOther.rss, 2)}, peak ${f(row.appOther.hwm, 2)}`);
}
const span = (xs) => `${f(median(xs), 2)} (${f(Math.min(...xs), 2)}-${f(Math.max(...xs), 2)})`;
const summary = (key, what) => console.log(`medians by pair, ${what}: first text ${span(rows.map((x) => x.row[key].content))}, ` +
  `boot screen ${span(rows.map((x) => x.row[key].screen))}, CPU to it ${span(rows.map((x) => x.row[key].cpu))}, steady RSS ${span(rows.map((x) => x.row[key].rss))}, ` +
  `peak RSS ${span(rows.map((x) => x.row[key].hwm))}`);
summary('app', 'application / bare window');
if (COMPARE) {
  summary('other', 'compared build / bare window');
  summary('appOther', 'application / compared build');
}
console.log(`medians, ms to the boot screen: ${subjects.map((x) => `${x.label} ${f(median(rows.map((y) => y.got[x.key].screen)))}`).join(', ')}; ` +
  `load ${load()}`);
