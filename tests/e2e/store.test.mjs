// The chat store against the real window: its SQL through the real SQL plugin and SQLite file, its
// sealing through the real vault and keyring. The store module is bundled for this test and run in
// the page; its native layer is a thin recorder over the page's own bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { invoke, launch, makeHome } from './harness.mjs';

const uiDir = process.env.STILLWEND_UI_DIR;
const esbuild = createRequire(path.join(uiDir, 'package.json'))('esbuild');
const DB = 'sqlite:chat_history.db';

async function storeBundle() {
  const recorder = {
    name: 'recording-native',
    setup(build) {
      build.onResolve({ filter: /native\/native$/ }, () => ({ path: 'native', namespace: 'recorder' }));
      build.onLoad({ filter: /.*/, namespace: 'recorder' }, () => ({
        loader: 'js',
        contents: `
          const failures = (window.__storeFailures = []);
          export const isDesktopShell = () => '__STILLWEND__' in window;
          export function invokeCommand(cmd, args = {}) {
            return window.__STILLWEND__.invoke(cmd, args).catch((e) => {
              failures.push({ cmd, query: args.query ?? null, error: String(e) });
              throw e;
            });
          }`,
      }));
    },
  };
  const out = await esbuild.build({
    entryPoints: [path.join(uiDir, 'src/chat/store/chatStore.ts')],
    bundle: true,
    write: false,
    format: 'iife',
    globalName: 'storeUnderTest',
    target: 'es2022',
    plugins: [recorder],
    footer: { js: 'window.__storeUnderTest = storeUnderTest;' },
  });
  return out.outputFiles[0].text;
}

// Runs `body` (the body of an async function of the store `s` and `args`) in the page, through the
// automation channel (the page's own policy forbids evaluating strings); answers {value} or {failure}.
function inPage(browser, body, ...args) {
  return browser.executeAsync(
    `const done = arguments[arguments.length - 1];
     const s = window.__storeUnderTest, args = arguments[0];
     (async () => { ${body} })().then((value) => done({ value }), (e) => done({ failure: typeof e === 'string' ? e : String(e) }));`,
    args,
  );
}

function findFile(dir, name) {
  for (const entry of readdirSync(dir)) {
    const p = path.join(dir, entry);
    if (statSync(p).isDirectory()) {
      const found = findFile(p, name);
      if (found) return found;
    } else if (entry === name) return p;
  }
  return null;
}

// The bytes of the database and of any journal or log beside it.
function diskBytes(dbFile) {
  return ['', '-journal', '-wal', '-shm']
    .map((s) => dbFile + s)
    .filter((f) => existsSync(f))
    .map((f) => readFileSync(f).toString('latin1'))
    .join('\n');
}

// The web view's helper processes may still write their caches for a moment after the window closed.
async function removeHome(dir) {
  for (let i = 0; i < 50; i++) {
    try {
      rmSync(dir, { recursive: true, force: true });
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

const sql = (browser, query, values = []) => invoke(browser, 'plugin:sql|select', { db: DB, query, values });
const exec = (browser, query, values = []) => invoke(browser, 'plugin:sql|execute', { db: DB, query, values });

test('the chat store seals, transacts and wipes on the real database', { timeout: 120000 }, async () => {
  const bundle = await storeBundle();
  const home = makeHome();
  const { browser, close } = await launch(home);
  try {
    // The session keyring may still be starting when the window comes up.
    await browser.waitUntil(async () => (await invoke(browser, 'vault_encrypt_batch', { items: ['ready?'] })).ok,
      { timeout: 120000, interval: 250, timeoutMsg: 'the session keyring never answered' });
    await browser.execute(bundle);
    const first = await inPage(browser, `
      const t = await s.createThread('general-assistant');
      await s.saveTurn(t.id, 'PLAINQ alpha   question\\n about sealing', 'PLAINA first answer', false);
      await s.saveTurn(t.id, 'PLAINQ alpha   question\\n about sealing', 'PLAINA regenerated answer', true);
      await s.saveTurn(t.id, 'PLAINQ second question', 'PLAINA second answer', false);
      return { id: t.id, threads: await s.listThreads(), messages: await s.listMessages(t.id) };`);
    assert.equal(first.failure, undefined);
    const { id, threads, messages } = first.value;
    assert.deepEqual(threads.map((t) => t.title), ['PLAINQ alpha question about sealing']);
    assert.deepEqual(messages.map((m) => [m.role, m.content]), [
      ['user', 'PLAINQ alpha   question\n about sealing'],
      ['assistant', 'PLAINA regenerated answer'],
      ['user', 'PLAINQ second question'],
      ['assistant', 'PLAINA second answer'],
    ]);
    for (let i = 1; i < messages.length; i++) assert.ok(messages[i].createdAt > messages[i - 1].createdAt);

    // Stored sealed, never in the clear.
    const raw = await sql(browser, 'SELECT content FROM messages UNION ALL SELECT title FROM threads');
    assert.ok(raw.value.length === 5 && raw.value.every((r) => r.content.startsWith('enc:v1:')), JSON.stringify(raw.value));
    const dbFile = findFile(home.HOME, 'chat_history.db');
    assert.ok(dbFile, 'chat_history.db exists under the home');
    assert.ok(!diskBytes(dbFile).includes('PLAINQ') && !diskBytes(dbFile).includes('PLAINA'));

    // A turn is all or nothing: an answer too large to be stored (its envelope passes the database's
    // 16 MiB value limit) takes its question with it.
    const failed = await inPage(browser, `await s.saveTurn(args[0], 'PLAINQ lost question', 'x'.repeat(13 << 20), false);`, id);
    assert.notEqual(failed.failure ?? '', '', 'the oversized answer is refused');
    assert.equal((await sql(browser, 'SELECT COUNT(*) AS n FROM messages WHERE thread_id = $1', [id])).value[0].n, 4);

    // Rows written before sealing, one with an upper-case look-alike of the envelope prefix.
    await exec(browser, "INSERT INTO threads (id, title, prompt_id, created_at, updated_at) VALUES ('legacy', 'ENC:V1:LEGACYPLAIN title', 'general-assistant', 1, 1)");
    await exec(browser, "INSERT INTO messages (id, thread_id, role, content, created_at) VALUES ('lm', 'legacy', 'user', 'LEGACYPLAIN message', 1)");
    await exec(browser, "INSERT INTO attachments (id, thread_id, filename, mime_kind, content, char_count, word_count, page_count, created_at) VALUES ('la', 'legacy', 'LEGACYPLAIN.txt', 'txt', 'LEGACYPLAIN body', 16, 2, NULL, 1)");
    const legacy = await inPage(browser, `
      await s.sealLegacyRows();
      const t = (await s.listThreads()).find((x) => x.id === 'legacy');
      return { title: t.title, messages: await s.listMessages('legacy'), attachments: await s.listAttachments('legacy') };`);
    assert.equal(legacy.value.title, 'ENC:V1:LEGACYPLAIN title');
    assert.equal(legacy.value.messages[0].content, 'LEGACYPLAIN message');
    assert.deepEqual([legacy.value.attachments[0].filename, legacy.value.attachments[0].content], ['LEGACYPLAIN.txt', 'LEGACYPLAIN body']);
    const unsealed = await sql(browser, `SELECT COUNT(*) AS n FROM (
      SELECT title AS v FROM threads UNION ALL SELECT content FROM messages
      UNION ALL SELECT filename FROM attachments UNION ALL SELECT content FROM attachments) WHERE substr(v, 1, 7) <> 'enc:v1:'`);
    assert.equal(unsealed.value[0].n, 0);
    assert.ok(!diskBytes(dbFile).includes('LEGACYPLAIN'), 'the pass vacuumed the plain rows away');

    // Deleting a thread, then the wipe: nothing of the sealed texts stays in the file.
    const sealedBefore = (await sql(browser, 'SELECT content FROM messages')).value.map((r) => r.content);
    const wiped = await inPage(browser, `
      await s.deleteThread('legacy');
      await s.wipeChatStore();
      const after = await s.listThreads();
      const fresh = await s.createThread('general-assistant');
      return { after, fresh: (await s.listThreads()).map((t) => t.id).includes(fresh.id) };`);
    assert.deepEqual(wiped.value, { after: [], fresh: true });
    assert.deepEqual((await sql(browser, 'SELECT COUNT(*) AS n FROM messages')).value, [{ n: 0 }]);
    const bytes = diskBytes(dbFile);
    for (const envelope of sealedBefore) assert.ok(!bytes.includes(envelope.slice(7, 47)), 'a wiped envelope is gone from disk');

    // Every statement the store sent was accepted, apart from the two expected refusals: the
    // ROLLBACK at open (no transaction was left open) and the refused answer above.
    const failures = await browser.execute(() => window.__storeFailures);
    assert.deepEqual(
      failures.filter((f) => !(f.query === 'ROLLBACK' && /no transaction is active/i.test(f.error))).map((f) => /too big/i.test(f.error) ? 'refused' : f),
      ['refused'],
    );
  } finally {
    await close();
    await removeHome(home.HOME);
  }
});
