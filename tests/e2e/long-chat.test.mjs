// A long chat in the real window: 5,000 sealed messages written through the page's own SQL plugin and
// vault, opened, scrolled back to the first message a page at a time, asked one more question, and
// exported whole. Only the rows in view are built at any moment.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fixtureHome } from './fixture_home.mjs';
import { artifactsDir, enterChat, invoke, launch } from './harness.mjs';

const ANSWER = 'Hello, wörld! The end.';
const COUNT = 5000;
const T = { timeout: 30000, interval: 50 };
const SLOW = { timeout: 480000, interval: 100 };
// More rows than this built at once means the list is not virtualized.
const MAX_BUILT_ROWS = 80;

// About 620 characters a message; each starts with its own marker.
const filler = 'The river keeps its slow course through the quarter while the bells mark the hours of the day. ';
const messageText = (i) => `Marker m${String(i).padStart(5, '0')}. ${filler.repeat(6).trim()}`;

// Writes a thread of `count` messages, sealed by the vault in batches, in multi-row inserts.
function seed(browser, count) {
  return browser.executeAsync((count, filler, done) => {
    const invoke = (cmd, args) => window.__STILLWEND__.invoke(cmd, args);
    const db = 'sqlite:chat_history.db';
    const text = (i) => `Marker m${String(i).padStart(5, '0')}. ${filler.repeat(6).trim()}`;
    (async () => {
      const [title] = await invoke('vault_encrypt_batch', { items: ['Long chat'] });
      await invoke('plugin:sql|execute', {
        db, query: 'INSERT INTO threads (id, title, prompt_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $5)',
        values: ['long-thread', title, 'general-assistant', 1, 2],
      });
      const batch = 500;
      for (let start = 0; start < count; start += batch) {
        const ids = [];
        for (let i = start; i < Math.min(count, start + batch); i += 1) ids.push(i);
        const sealed = await invoke('vault_encrypt_batch', { items: ids.map(text) });
        const values = [];
        const rows = ids.map((i, k) => {
          values.push(`long-${i}`, 'long-thread', i % 2 === 0 ? 'user' : 'assistant', sealed[k], 1_000_000 + i * 10);
          const b = k * 5;
          return `($${b + 1}, $${b + 2}, $${b + 3}, $${b + 4}, $${b + 5})`;
        });
        await invoke('plugin:sql|execute', {
          db, query: `INSERT INTO messages (id, thread_id, role, content, created_at) VALUES ${rows.join(', ')}`, values,
        });
      }
    })().then(() => done(null), (e) => done(String(e)));
  }, count, filler);
}

function view(browser) {
  return browser.execute(() => {
    const v = document.querySelector('.thread-viewport');
    // While the chat loads, the view is not there yet.
    if (!v) return { rows: 0, texts: [], top: -1, bottomGap: 1e9 };
    const rows = [...document.querySelectorAll('.thread-viewport [data-message-id]')];
    return {
      rows: rows.length,
      texts: rows.map((r) => r.textContent ?? ''),
      top: v.scrollTop,
      bottomGap: v.scrollHeight - v.clientHeight - v.scrollTop,
    };
  });
}

async function shot(browser, name) {
  mkdirSync(artifactsDir, { recursive: true });
  writeFileSync(path.join(artifactsDir, name), Buffer.from(await browser.takeScreenshot(), 'base64'));
}

test('a 5,000-message chat: opened, scrolled to its first message, asked, exported whole', async () => {
  const { home, stop } = await fixtureHome({ installed: true });
  try {
    const { browser, close } = await launch(home);
    try {
      await enterChat(browser);
      // Sealing and writing 5,000 messages can outlast the default script timeout on a loaded machine.
      await browser.setTimeout({ script: SLOW.timeout });
      assert.equal(await seed(browser, COUNT), null);
      // The page reads the list anew: back through the boot screen.
      await browser.refresh();
      await enterChat(browser);
      const row = await browser.$('.thread-select*=Long chat');
      await row.waitForClickable(T);
      await row.click();

      // The newest messages are shown, the view at the bottom, and only the rows in view are built.
      await browser.waitUntil(async () => (await view(browser)).texts.some((t) => t.includes('Marker m04999.')), SLOW);
      let v = await view(browser);
      assert.ok(v.rows > 0 && v.rows <= MAX_BUILT_ROWS, `${v.rows} rows built`);
      assert.ok(v.bottomGap <= 2, `the view is ${v.bottomGap}px above the bottom`);
      await shot(browser, 'long-chat-open.png');

      // To the top, again and again: older pages arrive until the first message shows.
      await browser.waitUntil(async () => {
        await browser.execute(() => {
          document.querySelector('.thread-viewport').scrollTop = 0;
        });
        v = await view(browser);
        assert.ok(v.rows <= MAX_BUILT_ROWS, `${v.rows} rows built`);
        return v.texts.some((t) => t.includes('Marker m00000.'));
      }, { ...SLOW, interval: 200 });
      // The first message is the top row: nothing older was left to load. The last page's rows are
      // measured as they are drawn, so the view is taken to the top again as a user would.
      await browser.waitUntil(async () => {
        await browser.execute(() => {
          document.querySelector('.thread-viewport').scrollTop = 0;
        });
        v = await view(browser);
        return v.top === 0 && v.texts.length > 0 && v.texts[0].includes('Marker m00000.');
      }, { ...T, interval: 200 });
      v = await view(browser);
      assert.ok(v.texts[0].includes('Marker m00000.'), v.texts[0]);
      await shot(browser, 'long-chat-first.png');

      // A question from the top: the view goes to the bottom and follows the answer there.
      const input = await browser.$('textarea[aria-label="Message input"]');
      await input.setValue('One more question after five thousand messages?');
      await (await browser.$('button[aria-label="Send message"]')).click();
      await browser.waitUntil(async () => (await view(browser)).texts.some((t) => t.includes(ANSWER)), SLOW);
      await browser.waitUntil(async () => (await browser.$('button[aria-label="Send message"]')).isExisting(), SLOW);
      await browser.waitUntil(async () => (await view(browser)).bottomGap <= 2, T);
      v = await view(browser);
      assert.ok(v.texts.at(-1).includes(ANSWER), v.texts.at(-1));
      assert.ok(v.texts.at(-2).includes('One more question after five thousand messages?'));
      // Far more than the context holds was loaded: the answer comes from the newest turns, not a failure.
      assert.equal(await browser.execute(() => document.querySelectorAll('.thread-viewport [role="alert"]').length), 0);
      await shot(browser, 'long-chat-answered.png');
      const stored = await invoke(browser, 'plugin:sql|select', {
        db: 'sqlite:chat_history.db', query: 'SELECT COUNT(*) AS n FROM messages WHERE thread_id = $1', values: ['long-thread'],
      });
      assert.equal(stored.value[0].n, COUNT + 2);

      // The export holds every message, in order.
      const file = path.join(home.HOME, 'Documents', 'long-chat.md');
      await invoke(browser, '__test_answer_dialog', { path: file });
      const exportButton = await browser.$('.chat-header button[title="Choose where to save current chat as Markdown"]');
      await exportButton.waitForClickable(T);
      await exportButton.click();
      await browser.waitUntil(async () => (await browser.execute(() => document.querySelector('.export-toast strong')?.textContent)) === 'Chat Exported Successfully', SLOW);
      const exported = readFileSync(file, 'utf8');
      let at = 0;
      for (let i = 0; i < COUNT; i += 1) {
        const next = exported.indexOf(messageText(i), at);
        assert.ok(next >= at, `message ${i} missing or out of order in the export`);
        at = next;
      }
      assert.ok(exported.indexOf(ANSWER, at) > at, 'the new answer is exported last');
    } catch (e) {
      await shot(browser, 'long-chat-failure.png').catch(() => undefined);
      throw e;
    } finally {
      await close();
    }
  } finally {
    await stop().catch(() => new Promise((r) => setTimeout(r, 1000)).then(stop));
  }
});

// Many chats in the real window: the list is read a page at a time, so its end is reached by scrolling,
// page after page, down to the oldest chat; the delete-everything dialog counts every stored chat.
test('250 chats: the list scrolls page after page to the oldest, and every chat is counted', async () => {
  const CHATS = 250;
  const { home, stop } = await fixtureHome({ installed: true });
  try {
    const { browser, close } = await launch(home);
    try {
      await enterChat(browser);
      const failed = await browser.executeAsync((n, done) => {
        const invoke = (cmd, args) => window.__STILLWEND__.invoke(cmd, args);
        (async () => {
          const titles = await invoke('vault_encrypt_batch', { items: Array.from({ length: n }, (_, i) => `Chat ${String(i).padStart(3, '0')}`) });
          const values = [];
          const rows = titles.map((t, i) => {
            // Pairs of chats share a time, as chats made in the same millisecond do.
            values.push(`many-${i}`, t, 'general-assistant', 1, 10 + Math.floor(i / 2));
            const b = i * 5;
            return `($${b + 1}, $${b + 2}, $${b + 3}, $${b + 4}, $${b + 5})`;
          });
          await invoke('plugin:sql|execute', {
            db: 'sqlite:chat_history.db', query: `INSERT INTO threads (id, title, prompt_id, created_at, updated_at) VALUES ${rows.join(', ')}`, values,
          });
        })().then(() => done(null), (e) => done(String(e)));
      }, CHATS);
      assert.equal(failed, null);
      await browser.refresh();
      await enterChat(browser);
      const seen = new Set();
      await browser.waitUntil(async () => {
        const titles = await browser.execute(() => {
          const list = document.querySelector('.thread-list');
          list.scrollTop = list.scrollHeight;
          return [...document.querySelectorAll('.thread-list .thread-title')].map((e) => e.textContent);
        });
        for (const t of titles) seen.add(t);
        return titles.includes('Chat 000');
      }, { ...SLOW, interval: 200 });
      // The newest chat (the window's own) and every seeded one were listed once each, in order of use.
      const listed = await browser.execute(() => [...document.querySelectorAll('.thread-list .thread-title')].map((e) => e.textContent));
      assert.equal(listed.at(-1), 'Chat 000');
      assert.ok(seen.has('Chat 249') && seen.has('Chat 000'));
      // Each chat is one row: a page read twice (or a row lost) would show in the list's height.
      const height = parseFloat(await browser.execute(() => document.querySelector('.thread-list-rows').style.height));
      assert.ok(height > CHATS * 40 && height < (CHATS + 1) * 80, `the list is ${height}px high for ${CHATS + 1} chats`);
      await (await browser.$('button*=Delete all local data')).click();
      await browser.waitUntil(async () => (await browser.execute(() => document.querySelector('.delete-box li')?.textContent ?? '')).includes(`(${CHATS + 1} chats)`), T);
      await shot(browser, 'many-chats-end.png');
    } catch (e) {
      await shot(browser, 'many-chats-failure.png').catch(() => undefined);
      throw e;
    } finally {
      await close();
    }
  } finally {
    await stop().catch(() => new Promise((r) => setTimeout(r, 1000)).then(stop));
  }
});
