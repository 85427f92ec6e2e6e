// The costliest single SQL call a page script could make, through the page's own bridge in the real
// window (bench/hostile/run.sh): how long the database thread stays busy with it (the call's own answer
// and a `SELECT 1` sent right behind it), and how long the application takes to end when its window is
// closed while the call (once, or ten times queued), or a statement that runs to its time budget, is on
// the database thread.
// Prints figures and the load average, asserts nothing.
import { test } from 'node:test';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import { invoke, launch, makeHome } from '../../tests/e2e/harness.mjs';

const DB = 'sqlite:chat_history.db';
// A 2,002-character pattern over a million characters, both built in SQL within the value limit: after
// its leading wildcard, SQLite's matcher compares up to 2,001 characters at each of a million positions.
const HOSTILE = "SELECT like('%' || printf('%.*c', 2000, 'a') || 'b', printf('%.*c', 1000000, 'a')) AS v";
const QUERIES = {
  'LIKE, 2,002-character pattern': HOSTILE,
  'LIKE, 2,002-character pattern of any-character wildcards': "SELECT like('%' || printf('%.*c', 2000, '_') || 'b', printf('%.*c', 1000000, 'a')) AS v",
  'GLOB, 2,002-character pattern': "SELECT printf('%.*c', 1000000, 'a') GLOB ('*' || printf('%.*c', 2000, 'a') || 'b') AS v",
  'LIKE, 60 characters after a wildcard': "SELECT printf('%.*c', 1000000, 'a') LIKE ('%' || printf('%.*c', 60, 'a') || 'b%') AS v",
  // The costliest calls still accepted: about 32 million character comparisons each.
  'LIKE, 33 characters after a wildcard, accepted': "SELECT printf('%.*c', 1000000, 'a') LIKE ('%' || printf('%.*c', 32, 'a') || 'b') AS v",
  'LIKE, many wildcards, accepted': "SELECT printf('%.*c', 1000000, 'a') LIKE '%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%b' AS v",
  'GLOB over 16 MB, accepted': "SELECT printf('%.*c', 16000000, 'a') GLOB '*ab' AS v",
  'instr, 61-character needle': "SELECT instr(printf('%.*c', 1000000, 'a'), printf('%.*c', 60, 'a') || 'b') AS v",
  // 10^10 rows of 100 chat threads (written first): runs until the statement's time budget stops it.
  'a join of 10^10 rows': 'SELECT count(*) AS n FROM threads a, threads b, threads c, threads d, threads e',
};
// The hundred threads the join reads; the page's store writes the same rows.
const THREADS = 'INSERT INTO threads (id, title, created_at, updated_at) VALUES ' +
  Array.from({ length: 100 }, (_, i) => `('bench-${i}', 'x', 0, 0)`).join(', ');
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');

// True once the process has ended (gone, or a zombie its parent has not reaped yet).
function ended(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').startsWith('Z');
  } catch {
    return true;
  }
}

// The call and a `SELECT 1` right behind it, timed in the page from the moment both are sent.
function busy(browser, query) {
  return browser.executeAsync((db, q, done) => {
    const b = window.__STILLWEND__;
    const t0 = performance.now();
    const timed = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, v: String(e) }))
      .then((r) => ({ ...r, ms: Math.round(performance.now() - t0) }));
    const call = timed(b.invoke('plugin:sql|select', { db, query: q, values: [] }));
    const next = timed(b.invoke('plugin:sql|select', { db, query: 'SELECT 1 AS v', values: [] }));
    Promise.all([call, next]).then(([c, n]) => done({ call: c, next: n }));
  }, DB, query);
}

test('hostile SQL calls: database thread busy time and exit time', { timeout: 1800000 }, async () => {
  const home = makeHome();
  console.log(`load average before: ${load()}`);
  let app = await launch(home);
  try {
    await app.browser.waitUntil(() => app.browser.execute(() => document.querySelector('.setup-card h1') !== null),
      { timeout: 120000, interval: 100 });
    const written = await invoke(app.browser, 'plugin:sql|execute', { db: DB, query: THREADS, values: [] });
    if (!written.ok) throw new Error(`the threads were not written: ${written.value}`);
    for (const [name, query] of Object.entries(QUERIES)) {
      const r = await busy(app.browser, query);
      console.log(`${name}: answered after ${r.call.ms} ms (${r.call.ok ? JSON.stringify(r.call.v) : r.call.v}); ` +
        `SELECT 1 behind it after ${r.next.ms} ms; load ${load()}`);
    }
  } finally {
    await app.close();
  }
  for (const [name, copies] of [['LIKE, 2,002-character pattern', 1], ['LIKE, 2,002-character pattern', 10], ['a join of 10^10 rows', 1]]) {
    app = await launch(home);
    try {
      await app.browser.waitUntil(() => app.browser.execute(() => document.querySelector('.setup-card h1') !== null),
        { timeout: 120000, interval: 100 });
      const pid = app.appPid();
      // The call is sent; 200 ms later the window is closed the way its close button does.
      await app.browser.execute((db, q, n) => {
        for (let i = 0; i < n; i += 1)
          void window.__STILLWEND__.invoke('plugin:sql|select', { db, query: q, values: [] }).catch(() => undefined);
      }, DB, QUERIES[name], copies);
      await new Promise((r) => setTimeout(r, 200));
      const t0 = Date.now();
      await app.browser.execute(() => void window.__STILLWEND__.invoke('__test_close_window').catch(() => undefined))
        .catch(() => undefined);
      while (!ended(pid) && Date.now() - t0 < 300000) await new Promise((r) => setTimeout(r, 20));
      const ms = Date.now() - t0;
      console.log(`${name} (${copies} queued), window closed 200 ms after the calls: the process ${ended(pid) ? `ended ${ms} ms after the close` : `still ran ${ms} ms after the close`} ` +
        `(load ${load()})`);
    } finally {
      await app.close();
    }
  }
});
