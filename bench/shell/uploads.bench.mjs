// What the page's arguments cost the application process, in the real window (run by bench/shell/uploads.sh):
// a 120 s dictation clip (1,920,000 samples at 16 kHz) handed to transcribe_voice as a list of numbers
// and as its Float32Array, four 8 MiB byte arguments under other names in one message, and one 1 GiB
// upload piece (the page's own Uint8Array.prototype.subarray made to answer the whole array, so the
// bridge posts it in one piece); with BENCH_PROBES=trip, 2,000 command round trips (not by default).
// For each: the answer, the application's CPU time over the call and its peak memory over what it
// held before. With STILLWEND_BEFORE_BIN, that build runs by turns with
// STILLWEND_BIN (BENCH_ROUNDS rounds, default 2). Prints figures, asserts nothing.
import { test } from 'node:test';
import { readFileSync, writeFileSync } from 'node:fs';
import { launch, makeHome } from '../../tests/e2e/harness.mjs';

const rounds = Number(process.env.BENCH_ROUNDS ?? 2);
const builds = [['now', process.env.STILLWEND_BIN]];
if (process.env.STILLWEND_BEFORE_BIN) builds.unshift(['before', process.env.STILLWEND_BEFORE_BIN]);
const only = (process.env.BENCH_PROBES ?? 'list,floats,four,piece').split(',');

const status = (pid, key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
// utime + stime of the whole process, in seconds (clock ticks of 1/100 s).
const cpu = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;
};

async function probe(browser, pid, name, [setup, ...args], call) {
  await browser.executeAsync(setup, ...args);
  writeFileSync(`/proc/${pid}/clear_refs`, '5');  // the peak from here on
  const rss = status(pid, 'VmRSS');
  const c0 = cpu(pid);
  const t0 = Date.now();
  const answer = await browser.executeAsync(call);
  const ms = Date.now() - t0;
  const peak = status(pid, 'VmHWM');
  console.log(`  ${name.padEnd(28)} ${String(ms).padStart(6)} ms, app CPU ${(cpu(pid) - c0).toFixed(2)} s, app peak +${(peak - rss).toFixed(0)} MiB over ${rss.toFixed(0)} MiB: ${String(answer).slice(0, 140)}`);
  await browser.executeAsync((done) => { delete window.__arg; done(); });
}

async function run(label, binary) {
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const { browser, close, appPid } = await launch(makeHome(), binary);
  try {
    await browser.waitUntil(() => browser.execute(() => !!window.__STILLWEND__ && document.readyState === 'complete'), { timeout: 60000 });
    const pid = appPid();
    console.log(`${label} (load average ${load}), app ${status(pid, 'VmRSS').toFixed(0)} MiB at start`);
    // Each function runs in the page on its own: no names of this file reach it.
    const clip = (asList, done) => {
      const s = new Float32Array(1_920_000);
      for (let i = 0; i < s.length; i++) s[i] = Math.sin(i / 7) * 0.4 * Math.sin(i / 9000);
      window.__arg = asList ? Array.from(s) : s;
      done();
    };
    const transcribe = (done) => window.__STILLWEND__.invoke('transcribe_voice', { samples: window.__arg, sampleRate: 16000 })
      .then(() => done('answered'), (e) => done(String(e)));
    if (only.includes('list')) await probe(browser, pid, '120 s clip as a list', [clip, true], transcribe);
    if (only.includes('floats')) await probe(browser, pid, '120 s clip as Float32Array', [clip, false], transcribe);
    if (only.includes('four'))
      await probe(browser, pid, 'four 8 MiB byte arguments', [(done) => { window.__arg = [0, 1, 2, 3].map(() => new Uint8Array(8 << 20).fill(7)); done(); }],
        (done) => {
          const [a, b, c, d] = window.__arg;
          window.__STILLWEND__.invoke('no_such_command', { a, b, c, d }).then(() => done('answered'), (e) => done(String(e)));
        });
    // The command channel alone (`plugin:app|version` is answered by the shell itself): round trips one
    // after another, and as many sent at once (window.__arg).
    const trips = (done) => {
      const bridge = window.__STILLWEND__;
      const atOnce = window.__arg;
      const count = 2000;
      const times = [];
      const one = () => {
        const t0 = performance.now();
        return bridge.invoke('plugin:app|version').then(() => times.push(performance.now() - t0));
      };
      const t0 = performance.now();
      const all = atOnce ? Promise.all(Array.from({ length: count }, one))
        : Array.from({ length: count }).reduce((p) => p.then(one), Promise.resolve());
      all.then(() => {
        const total = performance.now() - t0;
        times.sort((a, b) => a - b);
        const at = (q) => times[Math.floor(q * (times.length - 1))].toFixed(3);
        done(`${count} calls in ${total.toFixed(0)} ms, each median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${at(1)} ms`);
      }, (e) => done(String(e)));
    };
    if (only.includes('trip')) {
      const atOnce = (v, done) => { window.__arg = v; done(); };
      await probe(browser, pid, 'round trips one at a time', [atOnce, false], trips);
      await probe(browser, pid, 'round trips all at once', [atOnce, true], trips);
    }
    if (only.includes('piece'))
      await probe(browser, pid, 'one 1 GiB upload piece', [(done) => { window.__arg = new Uint8Array(1 << 30); done(); }],
        (done) => {
          const sub = Uint8Array.prototype.subarray;
          Uint8Array.prototype.subarray = function () { return this; };
          const p = window.__STILLWEND__.invoke('no_such_command', { bytes: window.__arg });
          Uint8Array.prototype.subarray = sub;
          p.then(() => done('answered'), (e) => done(String(e)));
        });
  } finally {
    await close();
  }
}

test('argument costs', { timeout: 3600000 }, async () => {
  for (let r = 0; r < rounds; r++) for (const [label, binary] of builds) await run(`round ${r + 1}, ${label}`, binary);
});
