// The four thinking levels through the real window: one question at each level, the level and token
// budget the local generation handed the bridge (the test build's generation log), and the answer as
// the user sees it: the fixture model's reasoning block never shown (with thinking off the bridge leaves
// it in the text and the prompt guard takes it out; with thinking on the bridge splits it off).
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fixtureHome } from './fixture_home.mjs';
import { enterChat, launch } from './harness.mjs';

const VISIBLE = 'Hello, wörld! The end.';
const SLOW = { timeout: 150000, interval: 100 };
const LEVELS = [
  { value: 'off', level: 0, budget: 2048 },
  { value: 'low', level: 1, budget: 2560 },
  { value: 'medium', level: 2, budget: 3072 },
  { value: 'high', level: 3, budget: 4096 },
];

async function answers(browser) {
  return browser.execute(() => [...document.querySelectorAll('.msg-assistant .markdown-body')].map((e) => e.textContent));
}

test('each thinking level reaches the bridge and shapes the visible answer', async () => {
  const { home, stop } = await fixtureHome({ installed: true });
  const log = path.join(home.HOME, 'generation.log');
  const lines = () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').filter(Boolean) : []);
  try {
    const { browser, close } = await launch({ ...home, STILLWEND_TEST_GENERATION_LOG: log });
    try {
      await enterChat(browser);
      for (const [i, l] of LEVELS.entries()) {
        const radio = await browser.$(`input[name="thinking-level"][value="${l.value}"]`);
        await (await radio.parentElement()).click();
        await browser.waitUntil(() => radio.isSelected(), { timeout: 10000, timeoutMsg: `level ${l.value} not selected` });
        const input = await browser.$('textarea[aria-label="Message input"]');
        await input.setValue(`Question at thinking level ${l.value}?`);
        await (await browser.$('button[aria-label="Send message"]')).click();
        await browser.waitUntil(async () => (await answers(browser)).length === i + 1 &&
          (await answers(browser))[i].includes(VISIBLE) &&
          (await browser.$('button[aria-label="Send message"]')).isExisting(), SLOW);
        assert.equal(lines().at(-1), `level=${l.level} max_tokens=${l.budget}`, `generation of level ${l.value}`);
        assert.equal((await answers(browser))[i].trim(), VISIBLE, `level ${l.value}`);
      }
      assert.equal(lines().length, LEVELS.length);
    } finally {
      await close();
    }
  } finally {
    await stop();
  }
});
