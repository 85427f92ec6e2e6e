import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import * as store from './chatStore';
import type { ChatMessage, ChatThread } from './chatStore';
import { FakeShell, fakeSeal } from './fakeShell.testkit';

let shell: FakeShell;

beforeEach(() => {
  store.resetChatStoreForTests();
  shell = new FakeShell();
  shell.install();
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(1_000_000);
});

afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
});

const everyStoredText = () => [
  ...shell.tables.threads.map((r) => r.title),
  ...shell.tables.messages.map((r) => r.content),
  ...shell.tables.attachments.flatMap((r) => [r.filename, r.content]),
];

async function threadWith(title: string, messages: [role: string, content: string, at: number][] = []) {
  const thread = await store.createThread('general-assistant');
  shell.tables.threads[0].title = title;
  for (const [role, content, at] of messages) {
    shell.tables.messages.push({ id: `m${at}`, thread_id: thread.id, role, content: fakeSeal(content), created_at: at });
  }
  shell.calls = [];
  return thread.id;
}

describe('opening the database', () => {
  test('one load for concurrent callers, then the connection pragmas', async () => {
    const [a, b] = await Promise.all([store.openChatDatabase(), store.openChatDatabase()]);
    expect(a).toBe('sqlite:chat_history.db');
    expect(b).toBe(a);
    expect(shell.calls.filter((c) => c.cmd === 'plugin:sql|load')).toHaveLength(1);
    expect(shell.statements()).toEqual(['ROLLBACK', 'PRAGMA secure_delete = ON', 'PRAGMA foreign_keys = ON']);
  });

  test('a handle whose statements fail is dropped: the next operation loads again', async () => {
    await store.listThreads();
    shell.failWhen = (c) => (c.cmd === 'plugin:sql|select' ? 'unable to open database file' : undefined);
    await expect(store.listThreads()).rejects.toBe('unable to open database file');
    shell.failWhen = () => undefined;
    await expect(store.listThreads()).resolves.toEqual([]);
    expect(shell.calls.filter((c) => c.cmd === 'plugin:sql|load')).toHaveLength(2);
  });

  test('a failed load is not cached', async () => {
    shell.failWhen = (c) => (c.cmd === 'plugin:sql|load' ? 'disk full' : undefined);
    await expect(store.listThreads()).rejects.toBe('disk full');
    shell.failWhen = () => undefined;
    await expect(store.listThreads()).resolves.toEqual([]);
  });
});

describe('threads and sealing', () => {
  test('titles are stored sealed and listed plain, one vault call per operation', async () => {
    const first = await store.createThread('coder');
    vi.setSystemTime(2_000_000);
    const second = await store.createThread('general-assistant');
    expect(first).toMatchObject({ title: 'New Chat', promptId: 'coder', createdAt: 1_000_000, updatedAt: 1_000_000 });
    expect(everyStoredText().every((t) => String(t).startsWith('enc:v1:'))).toBe(true);
    shell.calls = [];
    const listed = await store.listThreads();
    expect(listed.map((t) => t.id)).toEqual([second.id, first.id]);
    expect(listed.map((t) => t.title)).toEqual(['New Chat', 'New Chat']);
    expect(shell.vaultCalls()).toHaveLength(1);
  });

  test('an envelope that does not open shows the vault sentence, the others open', async () => {
    await store.createThread('a');
    await store.createThread('b');
    shell.tables.threads[0].title = 'enc:v1:foreign-key';
    const titles = (await store.listThreads()).map((t) => t.title).sort();
    expect(titles).toEqual(['New Chat', '[Encrypted item could not be decrypted]']);
  });

  test('a retired vault key fails the read with the vault sentence', async () => {
    await store.createThread('a');
    shell.failWhen = (c) => (c.cmd === 'vault_decrypt_batch' ? 'Local chat encryption key not found in OS Keychain (may have been retired).' : undefined);
    await expect(store.listThreads()).rejects.toBe('Local chat encryption key not found in OS Keychain (may have been retired).');
  });

  test('a locked keychain rejects the write before anything is written', async () => {
    shell.failWhen = (c) => (c.cmd === 'vault_encrypt_batch' ? 'OS Keychain / Credential Manager is currently locked or unavailable.' : undefined);
    await expect(store.createThread('a')).rejects.toBe('OS Keychain / Credential Manager is currently locked or unavailable.');
    expect(shell.tables.threads).toEqual([]);
  });

  test('an answer of the vault that lacks an envelope refuses the write', async () => {
    shell.failWhen = () => undefined;
    const original = shell.tables;
    const thread = await store.createThread('a');
    const spy = vi.spyOn(shell as unknown as { invoke: (c: string, a: Record<string, unknown>) => Promise<unknown> }, 'invoke');
    spy.mockImplementation(async (cmd, args) => (cmd === 'vault_encrypt_batch' ? [] : undefined));
    await expect(store.addMessage(thread.id, 'user', 'secret')).rejects.toThrow('Local chat encryption did not seal every text; nothing was saved.');
    spy.mockRestore();
    expect(original.messages).toEqual([]);
  });

  test('new ids are UUIDs, or time and base-36 characters without the facility', () => {
    expect(store.newRecordId()).toMatch(/^[0-9a-f-]{36}$/);
    const randomUUID = crypto.randomUUID;
    Object.defineProperty(crypto, 'randomUUID', { value: undefined, configurable: true });
    try {
      expect(store.newRecordId()).toMatch(/^1000000-[0-9a-z]{1,8}$/);
    } finally {
      Object.defineProperty(crypto, 'randomUUID', { value: randomUUID, configurable: true });
    }
  });
});

describe('the chat list a page at a time', () => {
  // 250 chats, most of them sharing a time with others, as chats created in the same millisecond do.
  function manyChats(): string[] {
    for (let i = 0; i < 250; i++) {
      shell.tables.threads.push({ id: `t${String(i).padStart(3, '0')}`, title: fakeSeal(`Chat ${i}`), prompt_id: 'general-assistant',
        created_at: 1, updated_at: 10 + Math.floor(i / 7) });
    }
    return shell.tables.threads
      .map((r) => r as { id: string; updated_at: number })
      .sort((a, b) => b.updated_at - a.updated_at || (a.id < b.id ? 1 : -1))
      .map((r) => r.id);
  }

  test('each page opens only its own titles, and the pages hold every chat once, in order', async () => {
    const order = manyChats();
    const seen: string[] = [];
    let cursor: store.ThreadCursor | null = null;
    let pages = 0;
    do {
      shell.calls = [];
      const page: store.ThreadPage = await store.listThreadPage(cursor);
      const opened = shell.vaultCalls().flatMap((c) => c.args.items as string[]);
      expect(opened).toHaveLength(page.threads.length);
      expect(page.threads.length).toBeLessThanOrEqual(store.THREAD_PAGE_SIZE);
      expect(shell.statements().every((q) => !q.includes('FROM threads') || q.includes('LIMIT'))).toBe(true);
      seen.push(...page.threads.map((t) => t.id));
      expect(page.threads.every((t) => t.title === `Chat ${Number(t.id.slice(1))}`)).toBe(true);
      cursor = page.next;
      pages += 1;
    } while (cursor);
    expect(pages).toBe(3);
    expect(seen).toEqual(order);
    expect(await store.countThreads()).toBe(250);
  });
});

describe('saveTurn', () => {
  test('a first exchange appends both messages in one transaction and titles the thread', async () => {
    const id = await threadWith(fakeSeal('New Chat'));
    await store.saveTurn(id, '  What   is\n the  capital of France and why is it that one? ', 'Paris.', false);
    const messages = await store.listMessages(id);
    expect(messages.map((m) => [m.role, m.content])).toEqual([['user', '  What   is\n the  capital of France and why is it that one? '], ['assistant', 'Paris.']]);
    expect(messages[0].createdAt).toBe(1_000_000);
    expect(messages[1].createdAt).toBeGreaterThan(messages[0].createdAt);
    const [thread] = await store.listThreads();
    expect(thread.title).toBe('What is the capital of France and why is it ');
    expect(thread.title).toHaveLength(44);
    expect(thread.updatedAt).toBe(1_000_000);
    expect(everyStoredText().every((t) => String(t).startsWith('enc:v1:'))).toBe(true);
    const writes = shell.statements().filter((q) => !q.startsWith('SELECT'));
    expect(writes[0]).toBe('BEGIN IMMEDIATE');
    expect(writes.at(-1)).toBe('COMMIT');
    expect(shell.calls.filter((c) => c.cmd === 'vault_encrypt_batch')).toHaveLength(1);
  });

  test.each([
    ['a whitespace-only question keeps "New Chat"', ' \n\t ', 'New Chat'],
    ['an unsealed legacy title is sealed unchanged', 'My old title', 'My old title'],
    ['a custom sealed title stays', fakeSeal('Kept'), 'Kept'],
    ['an envelope that does not open stays', 'enc:v1:foreign-key', '[Encrypted item could not be decrypted]'],
  ])('%s', async (_name, stored, expected) => {
    const id = await threadWith(stored === ' \n\t ' ? fakeSeal('New Chat') : stored);
    await store.saveTurn(id, stored === ' \n\t ' ? stored : 'A question', 'An answer', false);
    expect((await store.listThreads())[0].title).toBe(expected);
    expect(String(shell.tables.threads[0].title).startsWith('enc:v1:')).toBe(true);
  });

  test.each([
    ['the same question', 'Why?', 'Why?'],
    ['the stored question without its image note', 'Why?\n\n[Attached 1 image: a.png]', 'Why?'],
    ['the stored question with its image note', 'Why?', 'Why?\n\n[Attached 2 images: a.png, b.png]'],
  ])('a regenerated answer to %s replaces the last answer in place', async (_name, storedQuestion, userText) => {
    const id = await threadWith(fakeSeal('Why'), [['user', storedQuestion, 5_000_000], ['assistant', 'Old answer', 5_000_001]]);
    await store.saveTurn(id, userText, 'New answer', true);
    const messages = await store.listMessages(id);
    expect(messages.map((m) => m.content)).toEqual([storedQuestion, 'New answer']);
    expect(messages[1].createdAt).toBe(5_000_001); // not below the previous answer's time
    expect(shell.tables.threads[0].updated_at).toBe(5_000_001);
    expect(shell.tables.threads[0].title).toBe(fakeSeal('Why'));
  });

  test.each([
    ['the reload flag is false', 'Why?', 'Why?', false],
    ['the question differs', 'Why?', 'How?', true],
  ])('an exchange is appended when %s', async (_name, storedQuestion, userText, reload) => {
    const id = await threadWith(fakeSeal('Why'), [['user', storedQuestion, 5_000_000], ['assistant', 'Old', 5_000_001]]);
    await store.saveTurn(id, userText, 'New', reload);
    const messages = await store.listMessages(id);
    expect(messages.map((m) => m.content)).toEqual([storedQuestion, 'Old', userText, 'New']);
    expect(messages.map((m) => m.createdAt)).toEqual([5_000_000, 5_000_001, 5_000_002, 5_000_003]);
  });

  test('a failure in the middle of a turn leaves neither message', async () => {
    const id = await threadWith(fakeSeal('New Chat'));
    shell.failWhen = (c) =>
      c.cmd === 'plugin:sql|execute' && String(c.args.query).startsWith('INSERT INTO messages') && (c.args.values as unknown[])[2] === 'assistant'
        ? 'database or disk is full.'
        : undefined;
    await expect(store.saveTurn(id, 'Question', 'Answer', false)).rejects.toBe('database or disk is full.');
    expect(shell.tables.messages).toEqual([]);
    expect(shell.statements()).toContain('ROLLBACK');
    shell.failWhen = () => undefined;
    await store.saveTurn(id, 'Question', 'Answer', false);
    expect((await store.listMessages(id)).map((m) => m.content)).toEqual(['Question', 'Answer']);
  });

  test('an exchange of a thread wiped meanwhile is dropped without a vault call', async () => {
    const id = await threadWith(fakeSeal('New Chat'));
    await store.wipeChatStore();
    shell.calls = [];
    await store.saveTurn(id, 'Question', 'Answer', false);
    expect(everyStoredText()).toEqual([]);
    expect(shell.vaultCalls()).toEqual([]);
  });
});

describe('a question stored as it is sent', () => {
  test('question and an empty stopped answer in one transaction; the answer then written in place', async () => {
    const id = await threadWith(fakeSeal('New Chat'), [['user', 'Old', 500], ['assistant', 'Old answer', 2_000_000]]);
    const turn = await store.beginTurn(id, 'Why is the  sky\nblue?');
    expect(shell.statements().filter((q) => !q.startsWith('SELECT'))).toEqual([
      'BEGIN IMMEDIATE',
      'INSERT INTO messages (id, thread_id, role, content, created_at) VALUES ($1, $2, $3, $4, $5)',
      'INSERT INTO messages (id, thread_id, role, content, created_at) VALUES ($1, $2, $3, $4, $5)',
      'UPDATE threads SET updated_at = $1 WHERE id = $2',
      'UPDATE threads SET title = $1, updated_at = $2 WHERE id = $3',
      'COMMIT',
    ]);
    expect(everyStoredText().every((t) => String(t).startsWith('enc:v1:'))).toBe(true);
    let listed = await store.listMessages(id);
    expect(listed.slice(2).map((m) => [m.role, m.content, m.createdAt])).toEqual([
      ['user', 'Why is the  sky\nblue?', 2_000_001],
      ['assistant', '[Answer stopped]', 2_000_002],
    ]);
    expect((await store.listThreads())[0].title).toBe('Why is the sky blue?');

    await store.writeAnswer(turn!, 'Because of', true);
    expect((await store.listMessages(id))[3].content).toBe('Because of\n\n[Answer stopped]');
    vi.setSystemTime(3_000_000);
    await store.writeAnswer(turn!, 'Because of scattering.', false);
    listed = await store.listMessages(id);
    expect(listed).toHaveLength(4);
    expect([listed[3].content, listed[3].createdAt]).toEqual(['Because of scattering.', 3_000_000]);
    expect(store.readAnswerContent('Because of\n\n[Answer stopped]')).toEqual({ text: 'Because of', stopped: true });
    expect(store.readAnswerContent('[Answer stopped]')).toEqual({ text: '', stopped: true });
    expect(store.readAnswerContent('Fine.')).toEqual({ text: 'Fine.', stopped: false });
  });

  test('a thread deleted meanwhile: no question, and a late answer writes nothing', async () => {
    const id = await threadWith(fakeSeal('New Chat'));
    const turn = await store.beginTurn(id, 'Q');
    await store.deleteThread(id);
    shell.calls = [];
    await store.writeAnswer(turn!, 'late', false);
    expect(shell.calls.some((c) => c.cmd === 'vault_encrypt_batch')).toBe(false);
    expect(await store.beginTurn(id, 'Q again')).toBeNull();
    expect(shell.tables.messages).toHaveLength(0);
  });
});

describe('a thread a page at a time', () => {
  // Seven messages, two pairs sharing a time (the row order breaks the tie), read in pages of three.
  const times = [10, 20, 20, 30, 40, 40, 50];
  const stored = times.map((at, i) => ['user', `m${i}`, at] as [string, string, number]);

  test('newest page first, then older pages until the first message; each page opened in one vault batch', async () => {
    const id = await threadWith(fakeSeal('t'), []);
    stored.forEach(([role, content, at], i) => shell.tables.messages.push({ id: `m${i}`, thread_id: id, role, content: fakeSeal(content), created_at: at }));
    const pages: string[][] = [];
    let page = await store.listMessagePage(id, null, 3);
    pages.push(page.messages.map((m) => m.content));
    while (page.older) {
      page = await store.listMessagePage(id, page.older, 3);
      pages.push(page.messages.map((m) => m.content));
    }
    expect(pages).toEqual([['m4', 'm5', 'm6'], ['m1', 'm2', 'm3'], ['m0']]);
    expect(shell.vaultCalls().map((c) => (c.args.items as string[]).length)).toEqual([3, 3, 1]);
    const whole = await store.listMessages(id);
    expect(whole.map((m) => m.content)).toEqual(pages.reverse().flat());
  });

  test('the same pages outside the desktop shell', async () => {
    shell.uninstall();
    const thread = await store.createThread('general-assistant');
    for (const [role, content, at] of stored) await store.addMessage(thread.id, role as 'user', content, at);
    const first = await store.listMessagePage(thread.id, null, 3);
    const second = await store.listMessagePage(thread.id, first.older, 3);
    const third = await store.listMessagePage(thread.id, second.older, 3);
    expect([first, second, third].map((p) => p.messages.map((m) => m.content))).toEqual([['m4', 'm5', 'm6'], ['m1', 'm2', 'm3'], ['m0']]);
    expect(third.older).toBeNull();
  });

  test('a question sent to a long thread reads its last time only, and opens no stored message', async () => {
    const id = await threadWith(fakeSeal('t'), stored.map(([r, c, at]) => [r, c, at * 1_000_000] as [string, string, number]));
    const turn = await store.beginTurn(id, 'Next');
    expect(turn?.answerTime).toBe(50_000_002);
    expect(shell.statements()).not.toContain('SELECT id, thread_id, role, content, created_at FROM messages WHERE thread_id = $1 ORDER BY created_at ASC, rowid ASC');
    expect(shell.vaultCalls().filter((c) => c.cmd === 'vault_decrypt_batch').map((c) => c.args.items)).toEqual([[fakeSeal('t')]]);
  });
});

describe('attachments', () => {
  test('name and text are sealed together and opened in one call; summaries carry no text', async () => {
    const id = await threadWith(fakeSeal('Doc chat'));
    const added = await store.addAttachment(id, { filename: 'report.pdf', mimeKind: 'pdf', text: 'Secret body', charCount: 11, wordCount: 2, pageCount: 3 });
    await store.addAttachment(id, { filename: 'notes.txt', mimeKind: 'txt', text: 'More', charCount: 4, wordCount: 1 });
    expect(shell.calls.filter((c) => c.cmd === 'vault_encrypt_batch').map((c) => c.args.items)).toEqual([['report.pdf', 'Secret body'], ['notes.txt', 'More']]);
    expect(everyStoredText().every((t) => String(t).startsWith('enc:v1:'))).toBe(true);
    shell.calls = [];
    const full = await store.listAttachments(id);
    expect(full.map((a) => [a.filename, a.content, a.pageCount])).toEqual([['report.pdf', 'Secret body', 3], ['notes.txt', 'More', null]]);
    expect(shell.vaultCalls()).toHaveLength(1);
    const summaries = await store.listAttachmentSummaries(id);
    expect(summaries.map((a) => [a.filename, a.content])).toEqual([['report.pdf', ''], ['notes.txt', '']]);
    shell.calls = [];
    await store.deleteAttachment(added.id);
    expect(shell.statements()).toEqual(['DELETE FROM attachments WHERE id = $1']);
    await store.flushVacuumForTests();
    expect(shell.statements()).toEqual(['DELETE FROM attachments WHERE id = $1', 'VACUUM']);
  });
});

describe('deleting and wiping', () => {
  test('deleting a thread removes its rows in one transaction; one VACUUM follows once the store is idle (a failed one is ignored)', async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: 1_000_000 });
    const id = await threadWith(fakeSeal('x'), [['user', 'q', 1], ['assistant', 'a', 2]]);
    const other = await threadWith(fakeSeal('y'), [['user', 'q', 3]]);
    shell.failWhen = (c) => (c.args.query === 'VACUUM' ? 'database is locked.' : undefined);
    const deletion = [
      'BEGIN IMMEDIATE',
      'DELETE FROM attachments WHERE thread_id = $1',
      'DELETE FROM messages WHERE thread_id = $1',
      'DELETE FROM threads WHERE id = $1',
      'COMMIT',
    ];
    await store.deleteThread(id);
    expect(shell.statements()).toEqual(deletion);
    expect(shell.tables.threads.map((r) => r.id)).toEqual([other]);
    expect(shell.tables.messages.map((r) => r.thread_id)).toEqual([other]);
    // The page's next read and a second deletion go first; the VACUUM waits for a quiet store.
    await vi.advanceTimersByTimeAsync(store.VACUUM_IDLE_MS - 100);
    await store.listThreadPage(null);
    await store.deleteThread(other);
    await vi.advanceTimersByTimeAsync(store.VACUUM_IDLE_MS - 100);
    expect(shell.statements()).not.toContain('VACUUM');
    await vi.advanceTimersByTimeAsync(store.VACUUM_IDLE_MS);
    expect(shell.statements()).toEqual([...deletion, 'SELECT id, title, prompt_id, created_at, updated_at FROM threads ORDER BY updated_at DESC, id DESC LIMIT $1', ...deletion, 'VACUUM']);
    expect(everyStoredText()).toEqual([]);
    await expect(store.listThreads()).resolves.toEqual([]);
  });

  test('the VACUUM never holds the page: an operation meanwhile is sent at once, and a VACUUM that gave way to it runs again once the store is idle', async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: 1_000_000 });
    const id = await threadWith(fakeSeal('x'), [['user', 'q', 1]]);
    const kept = (await store.createThread('general-assistant')).id;
    await store.deleteThread(id);
    let release: (failure?: string) => void = () => undefined;
    shell.holdWhen = (c) =>
      c.args.query === 'VACUUM'
        ? new Promise<void>((resolve, reject) => {
            release = (failure) => (failure ? reject(failure) : resolve());
          })
        : undefined;
    shell.calls = [];
    await vi.advanceTimersByTimeAsync(store.VACUUM_IDLE_MS + 10);
    expect(shell.statements()).toEqual(['VACUUM']);
    // The VACUUM is still running: the page's read goes out and is answered beside it.
    const page = await store.listThreadPage(null);
    expect(page.threads.map((t) => t.id)).toEqual([kept]);
    release(store.VACUUM_YIELDED);
    await vi.advanceTimersByTimeAsync(store.VACUUM_IDLE_MS - 100);
    expect(shell.statements().filter((q) => q === 'VACUUM')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(200);
    expect(shell.statements().filter((q) => q === 'VACUUM')).toHaveLength(2);
    release();
    await vi.advanceTimersByTimeAsync(store.VACUUM_IDLE_MS * 3);
    expect(shell.statements().filter((q) => q === 'VACUUM')).toHaveLength(2);
    // Any other failure is ignored and not tried again.
    await store.deleteThread(page.threads[0].id);
    await vi.advanceTimersByTimeAsync(store.VACUUM_IDLE_MS + 10);
    release('database or disk is full.');
    await vi.advanceTimersByTimeAsync(store.VACUUM_IDLE_MS * 3);
    expect(shell.statements().filter((q) => q === 'VACUUM')).toHaveLength(3);
  });

  test('the wipe empties every table and flushes the file', async () => {
    const id = await threadWith(fakeSeal('x'), [['user', 'q', 1]]);
    await store.addAttachment(id, { filename: 'f', mimeKind: 'txt', text: 't', charCount: 1, wordCount: 1 });
    shell.calls = [];
    await store.wipeChatStore();
    expect(shell.statements()).toEqual([
      'PRAGMA secure_delete = ON',
      'DELETE FROM attachments',
      'DELETE FROM messages',
      'DELETE FROM threads',
      'VACUUM',
      'PRAGMA wal_checkpoint(TRUNCATE)',
    ]);
    expect(everyStoredText()).toEqual([]);
    await expect(store.createThread('a')).resolves.toMatchObject({ title: 'New Chat' });
  });
});

describe('space', () => {
  test("a new chat and a new question may use the room kept for the user's questions; an answer and a document may not", async () => {
    const thread = await store.createThread('general-assistant');
    const turn = await store.beginTurn(thread.id, 'Keep me');
    await store.writeAnswer(turn!, 'The answer', false);
    await store.addAttachment(thread.id, { filename: 'f', mimeKind: 'txt', text: 't', charCount: 1, wordCount: 1 });
    const writes = shell.calls.filter((c) => c.cmd === 'plugin:sql|execute' && !String(c.args.query).startsWith('PRAGMA') && c.args.query !== 'ROLLBACK');
    const marked = writes.filter((c) => c.args.reserve === true).map((c) => String(c.args.query).split(' (')[0]);
    expect(marked).toEqual([
      'INSERT INTO threads',
      'BEGIN IMMEDIATE',
      'INSERT INTO messages',
      'INSERT INTO messages',
      'UPDATE threads SET updated_at = $1 WHERE id = $2',
      'UPDATE threads SET title = $1, updated_at = $2 WHERE id = $3',
      'COMMIT',
    ]);
    expect(writes.filter((c) => c.args.reserve === undefined)).toHaveLength(8);
  });

  test("the shell's warning as it words it, or none", async () => {
    await expect(store.chatStorageWarning()).resolves.toBeNull();
    shell.storageWarning = 'The chat history is nearly full: it takes 9.8 GiB (documents 8.6 GiB, chats 1.2 GiB).';
    await expect(store.chatStorageWarning()).resolves.toBe(shell.storageWarning);
    shell.uninstall();
    store.resetChatStoreForTests(); // a page outside the shell
    await expect(store.chatStorageWarning()).resolves.toBeNull();
  });
});

describe('legacy sealing pass', () => {
  test('a store without unsealed rows costs three selects and nothing else', async () => {
    await threadWith(fakeSeal('x'), [['user', 'q', 1]]);
    await store.sealLegacyRows();
    expect(shell.statements().filter((q) => q !== 'ROLLBACK' && !q.startsWith('PRAGMA'))).toEqual([
      "SELECT id, title FROM threads WHERE title NOT GLOB 'enc:v1:*'",
      "SELECT id, content FROM messages WHERE content NOT GLOB 'enc:v1:*'",
      "SELECT id, filename, content FROM attachments WHERE filename NOT GLOB 'enc:v1:*' OR content NOT GLOB 'enc:v1:*'",
    ]);
    expect(shell.vaultCalls()).toEqual([]);
  });

  test('only unsealed values are sealed, each table in one batch, then one VACUUM when the store is idle', async () => {
    const id = await threadWith('Plain title', [['user', 'sealed q', 1]]);
    shell.tables.messages.push({ id: 'p', thread_id: id, role: 'assistant', content: 'plain answer', created_at: 2 });
    shell.tables.messages.push({ id: 'u', thread_id: id, role: 'user', content: 'ENC:V1:not an envelope', created_at: 3 });
    shell.tables.attachments.push({ id: 'a1', thread_id: id, filename: fakeSeal('n.pdf'), mime_kind: 'pdf', content: 'plain text', char_count: 1, word_count: 1, page_count: null, created_at: 1 });
    await store.sealLegacyRows();
    expect(shell.calls.filter((c) => c.cmd === 'vault_encrypt_batch').map((c) => c.args.items)).toEqual([
      ['Plain title'],
      ['plain answer', 'ENC:V1:not an envelope'],
      ['plain text'],
    ]);
    expect(everyStoredText().every((t) => String(t).startsWith('enc:v1:'))).toBe(true);
    expect(shell.statements().filter((q) => q === 'VACUUM')).toHaveLength(0);
    await store.flushVacuumForTests(); // once the store is idle
    expect(shell.statements().filter((q) => q === 'VACUUM')).toHaveLength(1);
    expect((await store.listAttachments(id))[0]).toMatchObject({ filename: 'n.pdf', content: 'plain text' });
    shell.calls = [];
    await store.sealLegacyRows(); // once per run
    expect(shell.calls).toEqual([]);
  });

  test('a failed pass reports nothing and runs again on the next call', async () => {
    await threadWith('Plain');
    shell.failWhen = (c) => (c.cmd === 'vault_encrypt_batch' ? 'locked' : undefined);
    await expect(store.sealLegacyRows()).resolves.toBeUndefined();
    shell.failWhen = () => undefined;
    await store.sealLegacyRows();
    expect(String(shell.tables.threads[0].title).startsWith('enc:v1:')).toBe(true);
  });
});

describe('outside the desktop shell', () => {
  test('every operation works on memory lists and no command is sent', async () => {
    shell.uninstall();
    const thread = await store.createThread('general-assistant');
    await store.saveTurn(thread.id, 'Hello there', 'Hi!', false);
    vi.setSystemTime(3_000_000);
    await store.saveTurn(thread.id, 'Hello there', 'Hi again!', true);
    await store.addAttachment(thread.id, { filename: 'a.txt', mimeKind: 'txt', text: 'body', charCount: 4, wordCount: 1 });
    expect((await store.listThreads())[0].title).toBe('Hello there');
    expect((await store.listMessages(thread.id)).map((m) => [m.content, m.createdAt])).toEqual([['Hello there', 1_000_000], ['Hi again!', 3_000_000]]);
    expect((await store.listAttachmentSummaries(thread.id))[0].content).toBe('');
    await store.sealLegacyRows();
    await store.deleteThread(thread.id);
    expect(await store.listThreads()).toEqual([]);
    expect(shell.calls).toEqual([]);
  });

  test('stripImageNote keeps the text before the first note', () => {
    expect(store.stripImageNote('Q\n\n[Attached 1 image: a.png]')).toBe('Q');
    expect(store.stripImageNote('no note')).toBe('no note');
    expect(store.stripImageNote('\n\n[Attached 2 images: a, b]')).toBe('');
  });
});

describe('the two stores', () => {
  // One script of operations, run on the SQL store through the fake shell and on the memory store of a
  // page outside it: after every step both read back the same threads and messages (ids aside).
  async function script() {
    let clock = 1_000_000;
    vi.setSystemTime(clock);
    const tick = () => vi.setSystemTime((clock += 1000));
    const names = new Map<string, string>();
    const states: { threads: Partial<ChatThread>[]; messages: Partial<ChatMessage>[][] }[] = [];
    const look = async () => {
      const threads = await store.listThreads();
      const messages = await Promise.all(threads.map((t) => store.listMessages(t.id)));
      states.push({
        threads: threads.map(({ id, ...t }) => ({ id: names.get(id), ...t })),
        messages: messages.map((list) => list.map(({ id, threadId, ...m }) => ({ threadId: names.get(threadId), ...m }))),
      });
    };
    const created = async (name: string, promptId: string) => {
      const thread = await store.createThread(promptId);
      names.set(thread.id, name);
      await look();
      return thread;
    };
    const first = await created('first', 'general-assistant');
    tick();
    const second = await created('second', 'coder');
    tick();
    await store.saveTurn(first.id, '  Where   is the\nferry? ', 'Pier four.', false);
    await look();
    tick();
    await store.saveTurn(first.id, '  Where   is the\nferry? ', 'At pier four.', true);
    await look();
    tick();
    const turn = await store.beginTurn(second.id, 'Q\n\n[Attached 1 image: a.png]');
    await look();
    tick();
    await store.writeAnswer(turn!, 'Half', true);
    await look();
    tick();
    await store.saveTurn(second.id, 'Q', 'Whole', true);
    await look();
    await store.addMessage(second.id, 'user', 'Late', 500);
    await look();
    await store.setThreadPersona(first.id, 'writer');
    await look();
    tick();
    const gone = await created('gone', 'general-assistant');
    await store.addMessage(gone.id, 'user', 'Deleted', clock);
    await store.deleteThread(gone.id);
    await look();
    const page = await store.listThreadPage(null, 1);
    const newest = await store.listMessagePage(second.id, null, 2);
    const older = await store.listMessagePage(second.id, newest.older, 2);
    // A document last: the SQL store moves its thread up the list, the memory store leaves it.
    tick();
    const added = await store.addAttachment(first.id, { filename: 'n.txt', mimeKind: 'txt', text: 'body', charCount: 4, wordCount: 1 });
    const attachments = [await store.listAttachments(first.id), await store.listAttachmentSummaries(first.id)];
    await store.deleteAttachment(added.id);
    return {
      states,
      page: { threads: page.threads.map((t) => names.get(t.id)), next: page.next && names.get(page.next.id) },
      count: await store.countThreads(),
      pages: [newest, older].map((p) => [p.messages.map((m) => m.content), p.older?.createdAt ?? null]),
      attachments: attachments.map((list) => list.map(({ id, threadId, ...a }) => ({ threadId: names.get(threadId), ...a }))),
      afterDelete: await store.listAttachments(first.id),
    };
  }

  test('the store is chosen once: a shell gone after the first operation fails the next, it is not kept in lists that vanish', async () => {
    const thread = await store.createThread('general-assistant');
    shell.uninstall();
    await expect(store.saveTurn(thread.id, 'Q', 'A', false)).rejects.toThrow('The desktop shell is not available');
    await expect(store.listThreads()).rejects.toThrow('The desktop shell is not available');
  });

  test('read back the same records after each of the same operations', async () => {
    const sql = await script();
    shell.uninstall();
    store.resetChatStoreForTests();
    const memory = await script();
    expect(shell.tables.threads).toHaveLength(2);
    expect(memory).toEqual(sql);
    const last = sql.states[sql.states.length - 1];
    expect(last.threads.map((t) => [t.title, t.promptId])).toEqual([['Where is the ferry?', 'writer'], ['Q [Attached 1 image: a.png]', 'coder']]);
    expect(last.messages.map((list) => list.map((m) => m.content))).toEqual([
      ['  Where   is the\nferry? ', 'At pier four.'],
      ['Late', 'Q\n\n[Attached 1 image: a.png]', 'Whole'],
    ]);
  });
});
