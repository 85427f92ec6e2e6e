import { describe, expect, test } from 'vitest';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { allChatsFileName, exportSlug, singleChatFileName } from './exportNames';
import { archiveMarkdown, escapeAnswerHtml, escapePlainText, personaName, threadMarkdown, type ThreadExport } from './exportMarkdown';
import type { ChatMessage, ThreadAttachment } from '../store/chatStore';

// The golden files hold the times of UTC in the en-US locale.
process.env.TZ = 'UTC';

const golden = (name: string) => readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'golden', name), 'utf8');

describe('export file names', () => {
  test.each([
    ['New Chat', 'new-chat'],
    ['  Hello, World!  ', 'hello-world'],
    ['?!… ¿', 'chat'],
    ['Привет мир', 'chat'],
    ['Café au lait: 2 cups', 'caf-au-lait-2-cups'],
    ['a'.repeat(60), 'a'.repeat(48)],
    ['--Rust__vs__C++--', 'rust-vs-c'],
  ])('slug of %j is %j', (title, slug) => {
    expect(exportSlug(title)).toBe(slug);
  });

  test('names carry the local date with two-digit month and day', () => {
    const early = new Date(2026, 0, 5, 0, 30); // local midnight-ish, not UTC-shifted
    expect(singleChatFileName('New Chat', early)).toBe('stillwend-chat-2026-01-05-new-chat.md');
    expect(allChatsFileName(new Date(2026, 11, 15, 23, 59))).toBe('stillwend-chat-all-chats-2026-12-15.md');
  });
});

const t = Date.UTC(2026, 11, 15, 7, 0, 0);
const message = (id: string, role: 'user' | 'assistant', content: string, at: number): ChatMessage => ({
  id, threadId: 'th1', role, content, createdAt: at,
});
const attachment = (filename: string, wordCount: number): ThreadAttachment => ({
  id: filename, threadId: 'th1', filename, mimeKind: 'pdf', content: '', charCount: 1, wordCount, pageCount: null, createdAt: t,
});

const withMessages: ThreadExport = {
  thread: { id: 'th1', title: 'Tax questions', promptId: 'finance', createdAt: t, updatedAt: t + 90_000 },
  messages: [
    message('m1', 'user', '  How do I file?\n', t + 1000),
    message('m2', 'assistant', 'Use **form A**.\n\n| a | b |\n|---|---|\n| 1 | 2 |', t + 2000),
    message('m3', 'user', ' \n\t ', t + 60_000),
  ],
  attachments: [attachment('report.pdf', 12345), attachment('notes.md', 7)],
  personaName: 'Finance Helper',
};
const empty: ThreadExport = {
  thread: { id: 'th2', title: 'New Chat', promptId: 'unknown', createdAt: t, updatedAt: t },
  messages: [],
  attachments: [],
  personaName: personaName([{ id: 'finance', name: 'Finance Helper' }], 'unknown'),
};

describe('export Markdown', () => {
  test('one thread, with messages and documents', () => {
    expect(threadMarkdown(withMessages, 'en-US')).toBe(golden('thread.md'));
  });

  test('one thread without messages', () => {
    expect(empty.personaName).toBe('General Assistant');
    expect(threadMarkdown(empty, 'en-US')).toBe(golden('empty-thread.md'));
  });

  test('archive of all threads in list order', () => {
    const text = archiveMarkdown([withMessages, empty], t + 3_600_000, 'en-US');
    expect(text).toBe(golden('archive.md'));
    expect(text).toContain('- **Total Messages:** 3\n');
  });
});

describe('escaping in the export', () => {
  test.each([
    ['a literal tag', 'Why does <think> show up?', 'Why does \\<think\\> show up?'],
    ['emphasis and code marks', 'use *args and `x`', 'use \\*args and \\`x\\`'],
    ['a heading, a list and a quote at line starts', '# not a heading\n- not a list\n1. nor this\n> nor a quote',
      '\\# not a heading  \n\\- not a list  \n1\\. nor this  \n\\> nor a quote'],
    ['a link and a table pipe', '[see](x) | y', '\\[see\\](x) \\| y'],
    ['plain words', 'How do I file?', 'How do I file?'],
  ])('user text: %s', (_name, text, escaped) => {
    expect(escapePlainText(text)).toBe(escaped);
  });

  test('answer text keeps its Markdown; raw tags outside code become text', () => {
    const answer = 'Use **form A** <think>x</think>\n\n```html\n<b>kept</b>\n```\n\nInline `<i>` too, and a < b.';
    expect(escapeAnswerHtml(answer)).toBe('Use **form A** &lt;think>x&lt;/think>\n\n```html\n<b>kept</b>\n```\n\nInline `<i>` too, and a < b.');
  });

  test('a thread whose question carries a tag exports it as text', () => {
    const text = threadMarkdown({
      ...withMessages,
      thread: { ...withMessages.thread, title: 'What is <think>?' },
      messages: [message('m1', 'user', 'What is <think>?', t + 1000)],
      attachments: [],
    }, 'en-US');
    expect(text.startsWith('# What is \\<think\\>?\n')).toBe(true);
    expect(text).toContain('\n\nWhat is \\<think\\>?\n\n---');
  });
});
