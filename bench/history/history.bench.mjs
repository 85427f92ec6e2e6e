// The chat history's cost against its size, in the real window, run by hand (bench/history/run.sh).
// Two homes a build: a five-year home (BENCH_CHATS chats holding BENCH_MESSAGES messages of about 620
// characters and BENCH_DOCS documents of BENCH_DOC_CHARS characters, all sealed by the vault and
// written through the page's SQL plugin, as the page writes them) and a fresh one holding only the
// chats the steps use. Both hold a chat of 55 messages with a document ("Bench chat") and small chats
// to delete ("Delete me N"). The five-year home is filled once, by the build before, and copied for
// ours (which then applies its own migrations at its warm-up start). Each build (ours, and the build
// before given as STILLWEND_REF_BIN) then starts on each home in alternating rounds. Per start:
//   first call  the page's first moment under automation -> a `SELECT 1` sent then answered: what a
//               call waits behind while the page's start-up work (the legacy sealing pass) holds the
//               database; `at` is that moment in ms since the page began
//   legacy      the legacy pass's three selects, sent one after another once the page is idle
//   first chat  the boot screen's open button pressed -> the chat screen's thread view and composer drawn
//   list        the chat list's first page read and its titles opened (as the sidebar reads it)
//   open        a click on "Bench chat" -> its last message shown
//   delete      a click on a "Delete me" chat's delete button -> its row gone
//   behind delete  after that deletion, a `SELECT 1` sent at each of BENCH_PROBES ms past the store's
//               idle delay (1.5 s), each after the one before was answered: the longest wait, the
//               median one, and each
//   vacuumed    the deletion -> the database file smaller than before it (the VACUUM that completed),
//               or "> N ms" when it had not within BENCH_VACUUM_WAIT_MS
// Prints the figures per round, a table with the five-year home over the fresh one for each build,
// and the load average; asserts nothing.
import { test } from 'node:test';
import { copyFileSync, existsSync, mkdirSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fixtureHome } from '../../tests/e2e/fixture_home.mjs';
import { bootScreenReady, databaseFiles, launch } from '../../tests/e2e/harness.mjs';

const CHATS = Number(process.env.BENCH_CHATS ?? 1825);
const MESSAGES = Number(process.env.BENCH_MESSAGES ?? 100000);
const DOCS = Number(process.env.BENCH_DOCS ?? 2000);
const DOC_CHARS = Number(process.env.BENCH_DOC_CHARS ?? 30000);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const PROBES = (process.env.BENCH_PROBES ?? '100,300,600,900,1200,1800,2500').split(',').map(Number);
const VACUUM_WAIT_MS = Number(process.env.BENCH_VACUUM_WAIT_MS ?? 60000);
const LIMIT_MS = 180000;
const IDLE_MS = 1500;
const DB = 'sqlite:chat_history.db';
const builds = [['ours', process.env.STILLWEND_BIN], ['before', process.env.STILLWEND_REF_BIN]].filter(([, b]) => b);
const filler = 'The river keeps its slow course through the quarter while the bells mark the hours of the day. ';
const DAY = 86_400_000;
const START = Date.UTC(2021, 0, 1);

// Fills the page's database: `chats` chats with `messages` messages between them and `docs`
// documents, every text sealed, older than the bench chats; then the bench chat and the chats to delete.
function seed(browser, chats, messages, docs, docChars) {
  return browser.executeAsync((chats, messages, docs, docChars, filler, START, DAY, done) => {
    const invoke = (cmd, args) => window.__STILLWEND__.invoke(cmd, args);
    const db = 'sqlite:chat_history.db';
    const seal = (items) => invoke('vault_encrypt_batch', { items });
    const insertMany = async (table, columns, rows, perStatement = Math.floor(30000 / columns.length)) => {
      for (let start = 0; start < rows.length; start += perStatement) {
        const part = rows.slice(start, start + perStatement);
        const values = [];
        const groups = part.map((r, k) => {
          values.push(...r);
          return `(${columns.map((_, c) => `$${k * columns.length + c + 1}`).join(', ')})`;
        });
        await invoke('plugin:sql|execute', { db, query: `INSERT INTO ${table} (${columns.join(', ')}) VALUES ${groups.join(', ')}`, values });
      }
    };
    const messageText = (i) => `Message ${i} of the years. ${filler.repeat(6).trim()}`;
    const docText = (i) => `Document ${i}. ${filler.repeat(Math.ceil(docChars / filler.length))}`.slice(0, docChars);
    const THREAD = ['id', 'title', 'prompt_id', 'created_at', 'updated_at'];
    const MESSAGE = ['id', 'thread_id', 'role', 'content', 'created_at'];
    const ATTACHMENT = ['id', 'thread_id', 'filename', 'mime_kind', 'content', 'char_count', 'word_count', 'page_count', 'created_at'];
    const chatOf = (i) => Math.floor((i * chats) / Math.max(1, messages));
    const addChat = async (id, title, at, count, withDoc, marker) => {
      const [sealedTitle] = await seal([title]);
      await insertMany('threads', THREAD, [[id, sealedTitle, 'general-assistant', at, at + count + 1]]);
      const texts = Array.from({ length: count }, (_, j) => (j === count - 1 ? `${marker} ${filler}` : messageText(j)));
      const sealed = await seal(texts);
      await insertMany('messages', MESSAGE, sealed.map((s, j) => [`${id}-m${j}`, id, j % 2 === 0 ? 'user' : 'assistant', s, at + j + 1]));
      if (withDoc) {
        const [name, body] = await seal([`${id}.txt`, docText(0)]);
        await insertMany('attachments', ATTACHMENT, [[`${id}-a`, id, name, 'text', body, docChars, Math.round(docChars / 6), null, at]]);
      }
    };
    (async () => {
      for (let start = 0; start < chats; start += 1000) {
        const n = Math.min(1000, chats - start);
        const titles = await seal(Array.from({ length: n }, (_, k) => `Chat of day ${start + k}`));
        await insertMany('threads', THREAD, titles.map((t, k) => [`year-${start + k}`, t, 'general-assistant', START + (start + k) * DAY, START + (start + k) * DAY + DAY / 2]));
      }
      for (let start = 0; start < messages; start += 1000) {
        const n = Math.min(1000, messages - start);
        const sealed = await seal(Array.from({ length: n }, (_, k) => messageText(start + k)));
        await insertMany('messages', MESSAGE, sealed.map((s, k) => {
          const i = start + k;
          return [`year-m${i}`, `year-${chatOf(i)}`, i % 2 === 0 ? 'user' : 'assistant', s, START + chatOf(i) * DAY + i];
        }));
      }
      for (let start = 0; start < docs; start += 20) {
        const n = Math.min(20, docs - start);
        const sealed = await seal(Array.from({ length: n }, (_, k) => [`document-${start + k}.txt`, docText(start + k)]).flat());
        await insertMany('attachments', ATTACHMENT, Array.from({ length: n }, (_, k) => {
          const i = start + k;
          const chat = Math.floor((i * chats) / Math.max(1, docs));
          return [`year-a${i}`, `year-${chat}`, sealed[2 * k], 'text', sealed[2 * k + 1], docChars, Math.round(docChars / 6), null, START + chat * DAY + 1];
        }), 20);
      }
      const now = Date.now();
      for (let k = 0; k < 8; k++) await addChat(`delete-${k}`, `Delete me ${k}`, now - 1_000_000 + k * 1000, 55, true, `Delete marker ${k}`);
      await addChat('bench', 'Bench chat', now - 100_000, 55, true, 'Bench marker last.');
    })().then(() => done(null), (e) => done(String(e)));
  }, chats, messages, docs, docChars, filler, START, DAY);
}

function inPage(browser, fn, ...args) {
  return browser.executeAsync(fn, ...args);
}

// A cheap call straight to the SQL plugin: how long the database made it wait, in ms.
function probe(browser) {
  return inPage(browser, (db, done) => {
    const t0 = performance.now();
    window.__STILLWEND__.invoke('plugin:sql|select', { db, query: 'SELECT 1 AS one', values: [] })
      .then(() => done(Math.round(performance.now() - t0)), (e) => done(`failed: ${e}`));
  }, DB);
}

// Clicks by `start`, then waits in the page for `selector` to have an element whose text includes
// `needle` (or, with `gone`, none): ms from the click to the frame that shows it.
async function timed(browser, start, selector, needle, gone = false) {
  await browser.execute(() => { window.__benchDone = null; });
  await browser.execute((sel, needle, gone, limit) => {
    let t0 = performance.now();
    document.addEventListener('click', () => { t0 = performance.now(); }, { capture: true, once: true });
    const check = () => {
      const hit = [...document.querySelectorAll(sel)].some((e) => (e.textContent ?? '').includes(needle));
      if (hit !== gone) window.__benchDone = performance.now() - t0;
      else if (performance.now() - t0 > limit) window.__benchDone = -1;
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  }, selector, needle, gone, LIMIT_MS);
  await start();
  await browser.waitUntil(() => browser.execute(() => window.__benchDone !== null), { timeout: LIMIT_MS + 60000, interval: 20 });
  const ms = await browser.execute(() => window.__benchDone);
  return ms < 0 ? `> ${LIMIT_MS}` : Math.round(ms);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const enterWhenReady = (browser) => bootScreenReady(browser, { appear: LIMIT_MS, ready: LIMIT_MS, interval: 100 });

async function round(binary, home, dbFile, deleteIndex, warmUp) {
  const figures = {};
  const { browser, close } = await launch(home, binary);
  try {
    const at = await browser.execute(() => Math.round(performance.now()));
    figures['first call'] = await probe(browser);
    figures.at = at;
    await enterWhenReady(browser);
    await browser.execute(() => {
      window.__benchFirstChat = null;
      document.addEventListener('click', () => {
        const t0 = performance.now();
        const check = () => {
          if (!document.querySelector('.chat-body-status') && document.querySelector('.thread-root textarea')) window.__benchFirstChat = performance.now() - t0;
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }, { capture: true, once: true });
    });
    await browser.execute(() => document.querySelector('button.boot-open').click());
    await browser.waitUntil(async () => {
      if (await browser.execute(() => window.__benchFirstChat !== null)) return true;
      const retry = await browser.$('button=Retry Loading Chats');
      if (await retry.isExisting()) await retry.click();
      return false;
    }, { timeout: LIMIT_MS, interval: 50 });
    figures['first chat'] = await browser.execute(() => Math.round(window.__benchFirstChat));
    if (warmUp) return figures;
    await sleep(2000);
    figures.legacy = await inPage(browser, (db, done) => {
      const select = (query) => window.__STILLWEND__.invoke('plugin:sql|select', { db, query, values: [] });
      const t0 = performance.now();
      (async () => {
        await select("SELECT id, title FROM threads WHERE title NOT GLOB 'enc:v1:*'");
        await select("SELECT id, content FROM messages WHERE content NOT GLOB 'enc:v1:*'");
        await select("SELECT id, filename, content FROM attachments WHERE filename NOT GLOB 'enc:v1:*' OR content NOT GLOB 'enc:v1:*'");
      })().then(() => done(Math.round(performance.now() - t0)), (e) => done(`failed: ${e}`));
    }, DB);
    figures.list = await inPage(browser, (db, done) => {
      const t0 = performance.now();
      (async () => {
        const rows = await window.__STILLWEND__.invoke('plugin:sql|select', {
          db, query: 'SELECT id, title, prompt_id, created_at, updated_at FROM threads ORDER BY updated_at DESC, id DESC LIMIT $1', values: [101],
        });
        await window.__STILLWEND__.invoke('vault_decrypt_batch', { items: rows.slice(0, 100).map((r) => r.title) });
      })().then(() => done(Math.round(performance.now() - t0)), (e) => done(`failed: ${e}`));
    }, DB);
    figures.open = await timed(browser, () => browser.execute(() => {
      [...document.querySelectorAll('.thread-select')].find((b) => b.querySelector('.thread-title')?.textContent === 'Bench chat').click();
    }), '[data-message-id], .msg-row', 'Bench marker last.');
    await sleep(IDLE_MS + 1000);
    const title = `Delete me ${deleteIndex}`;
    const sizeBefore = statSync(dbFile).size;
    const deletedAt = Date.now();
    figures.delete = await timed(browser, () => browser.execute((t) => {
      document.querySelector(`button[aria-label="Delete ${t}"]`).click();
    }, title), '.thread-list .thread-title', title, true);
    const waits = [];
    for (const offset of PROBES) {
      await sleep(IDLE_MS + offset);
      waits.push(await probe(browser));
    }
    const numbers = waits.filter((w) => typeof w === 'number').sort((a, b) => a - b);
    figures['behind delete'] = numbers.at(-1);
    figures['behind delete, median probe'] = numbers[Math.floor((numbers.length - 1) / 2)];
    figures.probes = waits.join('/');
    let shrunk = null;
    while (shrunk === null && Date.now() - deletedAt < VACUUM_WAIT_MS) {
      if (statSync(dbFile).size < sizeBefore) shrunk = Date.now() - deletedAt;
      else await sleep(100);
    }
    figures.vacuumed = shrunk ?? `> ${VACUUM_WAIT_MS}`;
    figures.MiB = (statSync(dbFile).size / 2 ** 20).toFixed(1);
  } catch (e) {
    figures.failed = String(e?.message ?? e).slice(0, 200);
  } finally {
    await close();
  }
  return figures;
}

test('history against a fresh home', { timeout: 6 * 3600 * 1000 }, async () => {
  const homes = [];
  try {
    // One home of each kind per build; the five-year home is filled once and copied.
    const made = {};
    for (const [name] of builds) {
      for (const kind of ['five-year', 'fresh']) made[`${name} ${kind}`] = await fixtureHome({ installed: true });
    }
    homes.push(...Object.values(made));
    const dbFiles = {};
    let seeded = null;
    // The build before fills it, so its copy carries only that build's migrations.
    for (const kind of ['five-year', 'fresh']) {
      for (const [name, binary] of [...builds].reverse()) {
        const { home } = made[`${name} ${kind}`];
        if (kind === 'five-year' && seeded) {
          // The filled file, copied while no application has it open.
          const target = path.join(home.HOME, path.relative(seeded.home, seeded.file));
          mkdirSync(path.dirname(target), { recursive: true });
          copyFileSync(seeded.file, target);
          dbFiles[`${name} ${kind}`] = target;
          continue;
        }
        const { browser, close } = await launch(home, binary);
        try {
          await enterWhenReady(browser);
          await browser.setTimeout({ script: 60 * 60 * 1000 });
          const t0 = Date.now();
          const failed = kind === 'five-year' ? await seed(browser, CHATS, MESSAGES, DOCS, DOC_CHARS) : await seed(browser, 0, 0, 0, DOC_CHARS);
          if (failed) throw new Error(failed);
          console.log(`${name} ${kind}: filled in ${Date.now() - t0} ms`);
        } finally {
          await close();
        }
        const [file] = databaseFiles(home);
        for (const side of ['-journal', '-wal']) if (existsSync(file + side)) throw new Error(`${file}${side} left behind`);
        dbFiles[`${name} ${kind}`] = file;
        if (kind === 'five-year') seeded = { file, home: home.HOME };
      }
    }
    for (const [key, file] of Object.entries(dbFiles)) console.log(`${key}: ${(statSync(file).size / 2 ** 20).toFixed(1)} MiB`);
    // A warm-up start on every home: the build's migrations, the page's first pass, the caches.
    for (const [name, binary] of builds) {
      for (const kind of ['five-year', 'fresh']) {
        const f = await round(binary, made[`${name} ${kind}`].home, dbFiles[`${name} ${kind}`], 0, true);
        console.log(`warm-up ${name} ${kind}: ${JSON.stringify(f)}`);
      }
    }
    const results = {};
    for (let r = 0; r < ROUNDS; r++) {
      const order = r % 2 === 0 ? builds : [...builds].reverse();
      for (const [name, binary] of order) {
        for (const kind of r % 2 === 0 ? ['five-year', 'fresh'] : ['fresh', 'five-year']) {
          const key = `${name} ${kind}`;
          const load = os.loadavg().map((x) => x.toFixed(1)).join(' ');
          const f = await round(binary, made[key].home, dbFiles[key], r, false);
          f.load = load;
          (results[key] ??= []).push(f);
          console.log(`round ${r + 1} ${key} (load ${load}): ${JSON.stringify(f)}`);
        }
      }
    }
    const keys = ['first call', 'legacy', 'first chat', 'list', 'open', 'delete', 'behind delete', 'behind delete, median probe', 'vacuumed'];
    const median = (xs) => {
      const n = xs.filter((x) => typeof x === 'number').sort((a, b) => a - b);
      return n.length ? n[Math.floor((n.length - 1) / 2)] : NaN;
    };
    console.log('\n| figure (median ms) | ' + builds.map(([n]) => `${n}: five-year | fresh | ratio`).join(' | ') + ' |');
    console.log('|---|' + builds.map(() => '---|---|---|').join(''));
    for (const k of keys) {
      const cells = builds.map(([n]) => {
        const five = median((results[`${n} five-year`] ?? []).map((f) => f[k]));
        const fresh = median((results[`${n} fresh`] ?? []).map((f) => f[k]));
        return `${five} | ${fresh} | ${(five / fresh).toFixed(2)}`;
      });
      console.log(`| ${k} | ${cells.join(' | ')} |`);
    }
    console.log(`load average at the end: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  } finally {
    for (const h of homes) await h.stop().catch(() => undefined);
  }
});
