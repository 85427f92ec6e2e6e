// Long chats and many chats in the real window, run by hand (bench/window/long-chats.sh): one home is
// filled once through the page's own SQL plugin and vault (chats of 100 and BENCH_SIZES messages of
// about 620 characters, and BENCH_CHATS one-message chats), then each build (ours, and the reference
// given as STILLWEND_REF_BIN) is started on it in alternating rounds. Per round and build:
//   first load  pressing the boot screen's open button -> the chat list drawn (its newest title shown):
//            the chat screen's first load, which holds the mount of the chat screen and the list's read
//   list     the chat list asked for (the page's performance mark 'stillwend:chat-list', set as the chat
//            screen starts its list read) -> the same newest title shown; builds without the mark: n/a
//   first chat  the same press -> the list's first chat shown (its thread view and composer drawn)
//   open N   a click on the chat of N messages -> its last message shown
//   memory   the web process's resident memory after the list is drawn, and with the largest chat open
//   send N   Send in the chat of N messages -> the first text of the answer shown: a 20-token answer at
//            1,000 tokens/s from the core's scripted source (test builds, STILLWEND_TEST_SCRIPTED_ANSWERS),
//            so the figure is the page's, the store's and the request's cost, not the model's prefill
//   delete   a click on a chat's delete button -> its row gone
// Prints figures and the load average; asserts nothing.
import { test } from 'node:test';
import { readdirSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fixtureHome } from '../../tests/e2e/fixture_home.mjs';
import { launch, leaveBootScreen } from '../../tests/e2e/harness.mjs';

const SIZES = (process.env.BENCH_SIZES ?? '5000,10000,20000').split(',').map(Number);
const CHATS = Number(process.env.BENCH_CHATS ?? 10000);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 1);
// A step that takes longer than this is reported as "> limit".
const LIMIT_MS = Number(process.env.BENCH_LIMIT_MS ?? 180000);
// Chats larger than this are not opened on the reference (its web process grows by gigabytes with them).
const REF_MAX = Number(process.env.BENCH_REF_MAX ?? 10000);
const builds = [['ours', process.env.STILLWEND_BIN], ['reference', process.env.STILLWEND_REF_BIN]].filter(([, b]) => b);
const filler = 'The river keeps its slow course through the quarter while the bells mark the hours of the day. ';

function seed(browser, sizes, chats) {
  return browser.executeAsync((sizes, chats, filler, done) => {
    const invoke = (cmd, args) => window.__STILLWEND__.invoke(cmd, args);
    const db = 'sqlite:chat_history.db';
    const text = (n, i) => `Long ${n} marker m${i}. ${filler.repeat(6).trim()}`;
    const insertMany = async (table, columns, rows) => {
      const per = Math.floor(30000 / columns.length);
      for (let start = 0; start < rows.length; start += per) {
        const part = rows.slice(start, start + per);
        const values = [];
        const groups = part.map((r, k) => {
          values.push(...r);
          return `(${columns.map((_, c) => `$${k * columns.length + c + 1}`).join(', ')})`;
        });
        await invoke('plugin:sql|execute', { db, query: `INSERT OR IGNORE INTO ${table} (${columns.join(', ')}) VALUES ${groups.join(', ')}`, values });
      }
    };
    (async () => {
      // Many small chats, older than the long ones.
      for (let start = 0; start < chats; start += 2000) {
        const n = Math.min(2000, chats - start);
        const titles = await invoke('vault_encrypt_batch', { items: Array.from({ length: n }, (_, k) => `Small chat ${start + k}`) });
        const bodies = await invoke('vault_encrypt_batch', { items: Array.from({ length: n }, (_, k) => `Small question ${start + k}`) });
        await insertMany('threads', ['id', 'title', 'prompt_id', 'created_at', 'updated_at'],
          titles.map((t, k) => [`small-${start + k}`, t, 'general-assistant', 10 + start + k, 10 + start + k]));
        await insertMany('messages', ['id', 'thread_id', 'role', 'content', 'created_at'],
          bodies.map((b, k) => [`small-m-${start + k}`, `small-${start + k}`, 'user', b, 10 + start + k]));
      }
      for (const [k, n] of [100, ...sizes].entries()) {
        const [title] = await invoke('vault_encrypt_batch', { items: [`Long ${n}`] });
        await insertMany('threads', ['id', 'title', 'prompt_id', 'created_at', 'updated_at'],
          [[`long-${n}`, title, 'general-assistant', 1_000_000 + k, 1_000_000 + k]]);
        for (let start = 0; start < n; start += 1000) {
          const count = Math.min(1000, n - start);
          const sealed = await invoke('vault_encrypt_batch', { items: Array.from({ length: count }, (_, j) => text(n, start + j)) });
          await insertMany('messages', ['id', 'thread_id', 'role', 'content', 'created_at'],
            sealed.map((s, j) => [`long-${n}-${start + j}`, `long-${n}`, (start + j) % 2 === 0 ? 'user' : 'assistant', s, 2_000_000 + start + j]));
        }
      }
    })().then(() => done(null), (e) => done(String(e)));
  }, sizes, chats, filler);
}

// The resident memory of the application's web process (WebKitWebProcess under the application), MiB.
function webProcessMiB(appPid) {
  const children = (pid) => {
    const out = [];
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      try {
        out.push(...readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number));
      } catch { /* gone */ }
    }
    return out;
  };
  for (const pid of children(appPid)) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
      const rss = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
      if (rss) return Math.round(Number(rss[1]) / 1024);
    } catch { /* gone */ }
  }
  return NaN;
}

// Runs `start` (which clicks in the page), then waits in the page until `selector` has an element whose
// text includes `needle` (or, with `gone`, none has): the time from the click to the frame that shows
// it, measured in the page (the click's moment is taken by a capturing listener, so no WebDriver round
// trip is counted). With `lastOnly` only the last such element counts, and an alert in it (a failed
// answer) ends the wait with its text. The moment it was seen is left in `window.__benchSeenAt`.
async function timed(browser, start, selector, needle, gone = false, lastOnly = false) {
  await browser.execute(() => {
    window.__benchDone = null;
  });
  await browser.execute((sel, needle, gone, limit, lastOnly) => {
    let t0 = performance.now();
    document.addEventListener('click', () => {
      t0 = performance.now();
    }, { capture: true, once: true });
    const check = () => {
      const found = [...document.querySelectorAll(sel)];
      const last = found.at(-1);
      const alert = lastOnly ? last?.querySelector('[role="alert"]')?.textContent : null;
      const hit = (lastOnly ? found.slice(-1) : found).some((e) => (e.textContent ?? '').includes(needle));
      if (alert) window.__benchDone = `failed after ${Math.round(performance.now() - t0)} ms: ${alert}`;
      else if (hit !== gone) {
        window.__benchSeenAt = performance.now();
        window.__benchDone = window.__benchSeenAt - t0;
      }
      else if (performance.now() - t0 > limit) window.__benchDone = -1;
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  }, selector, needle, gone, LIMIT_MS, lastOnly);
  await start();
  await browser.waitUntil(() => browser.execute(() => window.__benchDone !== null), { timeout: LIMIT_MS + 60000, interval: 50 });
  const ms = await browser.execute(() => window.__benchDone);
  if (typeof ms === 'string') return ms;
  return ms < 0 ? `> ${LIMIT_MS}` : Math.round(ms);
}

async function clickIn(browser, selector) {
  await browser.execute((s) => document.querySelector(s).click(), selector);
}

async function round(name, binary, home, deleteIndex) {
  const figures = {};
  const { browser, close, appPid } = await launch(home, binary);
  try {
    // The boot screen; the list is timed from the press of its open button.
    // The disclaimer was accepted when the home was filled; the button opens once the engine is ready.
    await browser.waitUntil(async () => {
      const open = await browser.$('button.boot-open');
      return (await open.isExisting()) && open.isEnabled();
    }, { timeout: LIMIT_MS, interval: 100 });
    // The first chat listed (the window's own empty chat from the filling, then the last one sent to)
    // shown: its thread view and composer drawn, the loading note gone.
    await browser.execute(() => {
      window.__benchFirstChat = null;
      document.addEventListener('click', () => {
        const t0 = performance.now();
        const check = () => {
          if (!document.querySelector('.chat-body-status') && document.querySelector('.thread-root textarea')) {
            window.__benchFirstChat = performance.now() - t0;
          } else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }, { capture: true, once: true });
    });
    figures['first load'] = await timed(browser, () => clickIn(browser, 'button.boot-open'), '.thread-list .thread-title', `Long ${SIZES.at(-1)}`);
    figures.list = await browser.execute(() => {
      const mark = performance.getEntriesByName('stillwend:chat-list').at(-1);
      return mark ? Math.round(window.__benchSeenAt - mark.startTime) : 'n/a';
    });
    await browser.waitUntil(() => browser.execute(() => window.__benchFirstChat !== null), { timeout: LIMIT_MS, interval: 50 });
    figures['first chat'] = await browser.execute(() => Math.round(window.__benchFirstChat));
    await browser.waitUntil(async () => (await browser.$('textarea[aria-label="Message input"]')).isExisting(), { timeout: LIMIT_MS });
    await new Promise((r) => setTimeout(r, 2000));
    figures.memoryFresh = webProcessMiB(appPid());
    const sizes = name === 'reference' ? SIZES.filter((n) => n <= REF_MAX) : SIZES;
    for (const n of SIZES) if (!sizes.includes(n)) figures[`open ${n}`] = 'not run';
    for (const n of [100, ...sizes]) {
      figures[`open ${n}`] = await timed(browser, () => browser.execute((n) => {
        [...document.querySelectorAll('.thread-select')].find((b) => b.querySelector('.thread-title')?.textContent === `Long ${n}`).click();
      }, n), '[data-message-id], .msg-row', `Long ${n} marker m${n - 1}.`);
      if (n === sizes.at(-1)) {
        await new Promise((r) => setTimeout(r, 2000));
        figures['memory, largest chat open'] = `${webProcessMiB(appPid())} (${n})`;
      }
    }
    for (const n of [100, sizes.at(-1)]) {
      await browser.execute((n) => {
        [...document.querySelectorAll('.thread-select')].find((b) => b.querySelector('.thread-title')?.textContent === `Long ${n}`).click();
      }, n);
      await browser.waitUntil(() => browser.execute((n) => [...document.querySelectorAll('.msg-row')].some((e) => e.textContent.includes(`Long ${n} marker m${n - 1}.`)), n), { timeout: LIMIT_MS });
      const input = await browser.$('textarea[aria-label="Message input"]');
      await input.setValue(`Question ${name} ${n}: 20 tokens at 1000 tokens/s?`);
      figures[n === 100 ? 'send 100' : 'send largest'] = await timed(browser, () => clickIn(browser, 'button[aria-label="Send message"]'), '.msg-row', 'w0', false, true);
      await browser.waitUntil(async () => (await browser.$('button[aria-label="Send message"]')).isExisting(), { timeout: LIMIT_MS });
    }
    // A small chat's row, brought into view, then deleted.
    const title = `Small chat ${deleteIndex}`;
    await browser.execute(() => {
      document.querySelector('.thread-list').scrollTop = 0;
    });
    await browser.waitUntil(() => browser.execute((t) => [...document.querySelectorAll('.thread-title')].some((e) => e.textContent === t), title).then((found) => {
      if (!found) return browser.execute(() => {
        const l = document.querySelector('.thread-list');
        l.scrollTop += l.clientHeight;
      }).then(() => false);
      return true;
    }), { timeout: LIMIT_MS, interval: 20 });
    figures.delete = await timed(browser, () => browser.execute((t) => {
      document.querySelector(`button[aria-label="Delete ${t}"]`).click();
    }, title), '.thread-list .thread-title', title, true);
  } catch (e) {
    // What was measured before the step that failed is still worth printing.
    figures.failed = String(e?.message ?? e).slice(0, 200);
  } finally {
    await close();
  }
  return figures;
}

test('long chats and many chats', { timeout: 4 * 3600 * 1000 }, async () => {
  const { home, stop } = await fixtureHome({ installed: true });
  process.env.STILLWEND_TEST_SCRIPTED_ANSWERS = path.join(home.HOME, 'scripted-answers.log');
  try {
    {
      const { browser, close } = await launch(home, builds[0][1]);
      try {
        // As the tests enter the chat, with room for a loaded machine.
        await leaveBootScreen(browser);
        await browser.waitUntil(async () => {
          if (await browser.$('textarea[aria-label="Message input"]').isExisting()) return true;
          const retry = await browser.$('button=Retry Loading Chats');
          if (await retry.isExisting()) await retry.click();
          return false;
        }, { timeout: LIMIT_MS, interval: 500 });
        const t0 = Date.now();
        await browser.setTimeout({ script: 30 * 60 * 1000 });
        const failed = await seed(browser, SIZES, CHATS);
        if (failed) throw new Error(failed);
        const counts = await browser.executeAsync((done) => window.__STILLWEND__.invoke('plugin:sql|select', {
          db: 'sqlite:chat_history.db', query: 'SELECT (SELECT count(*) FROM threads) AS threads, (SELECT count(*) FROM messages) AS messages', values: [],
        }).then(done, (e) => done(String(e))));
        console.log(`stored: ${JSON.stringify(counts)}`);
        console.log(`seeded ${CHATS} chats and chats of ${[100, ...SIZES].join(', ')} messages in ${Date.now() - t0} ms`);
      } finally {
        await close();
      }
    }
    const results = builds.map(() => []);
    let del = CHATS - 1;
    for (let r = 0; r < ROUNDS; r += 1) {
      for (const [i, [name, binary]] of (r % 2 === 0 ? builds : [...builds].reverse()).map((b) => [builds.indexOf(b), b])) {
        const load = os.loadavg().map((x) => x.toFixed(1)).join(' ');
        const figures = await round(name, binary, home, del--);
        figures.load = load;
        results[i].push(figures);
        console.log(`round ${r + 1} ${name} (load ${load}): ${JSON.stringify(figures)}`);
      }
    }
    const keys = Object.keys(results[0][0]).filter((k) => k !== 'load');
    console.log(`\n| figure | ${builds.map(([n]) => n).join(' | ')} |`);
    console.log(`|---|${builds.map(() => '---|').join('')}`);
    for (const k of keys) console.log(`| ${k} | ${results.map((rs) => rs.map((f) => f[k]).join(' / ')).join(' | ')} |`);
    console.log(`load average at the end: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  } finally {
    await stop().catch(() => undefined);
  }
});
