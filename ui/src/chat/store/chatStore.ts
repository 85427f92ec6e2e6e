// The chat history: threads, their messages and their attached documents, kept in the SQLite database
// "sqlite:chat_history.db" through the shell's SQL plugin. Every readable text (titles, message texts,
// attachment names and texts) is sealed by the core's vault before it is written; ids, persona ids,
// roles, kinds, counts and times stay plain. Outside the desktop shell three in-memory lists stand in
// for the tables and nothing is sealed.
//
// All statements of this page's database go through one queue (`exclusive`), so a multi-statement
// write can hold a transaction without another operation's statements landing inside it.

import { invokeCommand, isDesktopShell } from '../../native/native';

export interface ChatThread {
  id: string;
  title: string;
  promptId: string;
  createdAt: number;
  updatedAt: number;
}

export type ChatRole = 'user' | 'assistant';

export interface ChatMessage {
  id: string;
  threadId: string;
  role: ChatRole;
  content: string;
  createdAt: number;
}

export interface ThreadAttachment {
  id: string;
  threadId: string;
  filename: string;
  mimeKind: string;
  content: string;
  charCount: number;
  wordCount: number;
  pageCount: number | null;
  createdAt: number;
}

// The answer of `extract_attachment_text`, as far as the store uses it.
export interface ExtractedAttachmentText {
  filename: string;
  mimeKind: string;
  text: string;
  charCount: number;
  wordCount: number;
  pageCount?: number | null;
  truncated?: boolean;
}

export const CHAT_DATABASE_URL = 'sqlite:chat_history.db';
export const SEALED_PREFIX = 'enc:v1:';
export const NEW_CHAT_TITLE = 'New Chat';
const IMAGE_NOTE_MARK = '\n\n[Attached ';
// Closes an answer that did not end normally (stopped, or cut by a close, a wipe or an update).
export const STOPPED_NOTE = '[Answer stopped]';
const STOPPED_MARK = `\n\n${STOPPED_NOTE}`;
const TITLE_LIMIT = 44;

// ---------------------------------------------------------------------------------------------
// Ids

export function newRecordId(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
}

export function isSealed(text: string): boolean {
  return text.startsWith(SEALED_PREFIX);
}

// The text before its image note ("\n\n[Attached N image(s): …]"), or the whole text.
export function stripImageNote(text: string): string {
  const at = text.indexOf(IMAGE_NOTE_MARK);
  return at < 0 ? text : text.slice(0, at);
}

// The stored form of an answer: marked when it did not end normally.
export function answerContent(text: string, stopped: boolean): string {
  if (!stopped) return text;
  return /\S/.test(text) ? `${text}${STOPPED_MARK}` : STOPPED_NOTE;
}

// A stored answer's text without its mark, and whether it was marked.
export function readAnswerContent(content: string): { text: string; stopped: boolean } {
  if (content === STOPPED_NOTE) return { text: '', stopped: true };
  if (content.endsWith(STOPPED_MARK)) return { text: content.slice(0, -STOPPED_MARK.length), stopped: true };
  return { text: content, stopped: false };
}

// The title a first question gives its thread: white space collapsed, trimmed, first 44 code units.
export function titleFromQuestion(question: string): string {
  const title = question.replace(/\s+/g, ' ').trim().slice(0, TITLE_LIMIT);
  return title === '' ? NEW_CHAT_TITLE : title;
}

// ---------------------------------------------------------------------------------------------
// Plugin access

type Row = Record<string, unknown>;

// A statement that fails drops the cached handle: the next operation loads the database again, so
// a database that could not be opened (or went away) is reopened rather than failing for good.
function forgetDatabaseOnFailure<T>(work: Promise<T>): Promise<T> {
  return work.catch((failure: unknown) => {
    databasePromise = null;
    throw failure;
  });
}

// `reserve`: the write keeps the user's own new question, which the shell still stores when the
// history has reached the space the disk can spare (it keeps room for it).
function execute(db: string, query: string, values: unknown[] = [], reserve = false): Promise<unknown> {
  const args = reserve ? { db, query, values, reserve } : { db, query, values };
  return forgetDatabaseOnFailure(invokeCommand('plugin:sql|execute', args));
}

function select(db: string, query: string, values: unknown[] = []): Promise<Row[]> {
  return forgetDatabaseOnFailure(invokeCommand<Row[]>('plugin:sql|select', { db, query, values }));
}

async function executeQuietly(db: string, query: string): Promise<void> {
  try {
    await invokeCommand('plugin:sql|execute', { db, query, values: [] });
  } catch {
    // pragmas, VACUUM and the checkpoint are best effort
  }
}

type Statement = [query: string, values: unknown[]];

// Runs the statements as one transaction: all of them or none.
async function transaction(db: string, statements: Statement[], reserve = false): Promise<void> {
  await execute(db, 'BEGIN IMMEDIATE', [], reserve);
  try {
    for (const [query, values] of statements) await execute(db, query, values, reserve);
    await execute(db, 'COMMIT', [], reserve);
  } catch (failure) {
    await executeQuietly(db, 'ROLLBACK');
    throw failure;
  }
}

let queueTail: Promise<unknown> = Promise.resolve();

// Runs `work` after every operation queued before it has finished.
function exclusive<T>(work: () => Promise<T>): Promise<T> {
  return runExclusive(work, true);
}

function runExclusive<T>(work: () => Promise<T>, pageOperation: boolean): Promise<T> {
  if (pageOperation) {
    queued += 1;
    lastQueuedAt = Date.now();
  }
  const run = queueTail.then(work, work);
  const settled = run.catch(() => undefined);
  queueTail = settled;
  if (pageOperation) void settled.then(() => {
    queued -= 1;
    lastQueuedAt = Date.now();
  });
  return run;
}

let databasePromise: Promise<string> | null = null;

export function openChatDatabase(): Promise<string> {
  if (databasePromise) return databasePromise;
  const opening = (async () => {
    const db = await invokeCommand<string>('plugin:sql|load', { db: CHAT_DATABASE_URL });
    // A page that went away in the middle of a write may have left its transaction open on the
    // shared connection; it is undone here so it can neither commit half a turn nor swallow ours.
    await executeQuietly(db, 'ROLLBACK');
    await executeQuietly(db, 'PRAGMA secure_delete = ON');
    await executeQuietly(db, 'PRAGMA foreign_keys = ON');
    openedDatabase = db;
    return db;
  })();
  databasePromise = opening;
  opening.catch(() => {
    if (databasePromise === opening) databasePromise = null;
  });
  return opening;
}

// ---------------------------------------------------------------------------------------------
// Sealing

export async function sealTexts(texts: string[]): Promise<string[]> {
  if (texts.length === 0 || !isDesktopShell()) return texts;
  const sealed = await invokeCommand<string[]>('vault_encrypt_batch', { items: texts });
  // A position without an envelope would be written in the clear: refuse the write instead.
  if (!Array.isArray(sealed) || sealed.length !== texts.length || !sealed.every((s) => typeof s === 'string' && isSealed(s))) {
    throw new Error('Local chat encryption did not seal every text; nothing was saved.');
  }
  return sealed;
}

export async function openTexts(texts: string[]): Promise<string[]> {
  if (texts.length === 0 || !isDesktopShell()) return texts;
  const opened = await invokeCommand<string[]>('vault_decrypt_batch', { items: texts });
  return texts.map((t, i) => (Array.isArray(opened) && typeof opened[i] === 'string' ? opened[i] : t));
}

// ---------------------------------------------------------------------------------------------
// Stand-in lists outside the shell

const memory = {
  threads: [] as ChatThread[],
  messages: [] as ChatMessage[],
  attachments: [] as ThreadAttachment[],
};

function byTimeAscending<T extends { createdAt: number }>(list: T[]): T[] {
  return list
    .map((item, index) => ({ item, index }))
    .sort((a, b) => a.item.createdAt - b.item.createdAt || a.index - b.index)
    .map(({ item }) => item);
}

// ---------------------------------------------------------------------------------------------
// Row mapping

const text = (v: unknown): string => (typeof v === 'string' ? v : v == null ? '' : String(v));
const num = (v: unknown): number => (typeof v === 'number' ? v : Number(v ?? 0));

function threadFrom(row: Row, title: string): ChatThread {
  return {
    id: text(row.id),
    title,
    promptId: text(row.prompt_id),
    createdAt: num(row.created_at),
    updatedAt: num(row.updated_at),
  };
}

function messageFrom(row: Row, content: string): ChatMessage {
  return {
    id: text(row.id),
    threadId: text(row.thread_id),
    role: row.role === 'user' ? 'user' : 'assistant',
    content,
    createdAt: num(row.created_at),
  };
}

function attachmentFrom(row: Row, filename: string, content: string): ThreadAttachment {
  return {
    id: text(row.id),
    threadId: text(row.thread_id),
    filename,
    mimeKind: text(row.mime_kind),
    content,
    charCount: num(row.char_count),
    wordCount: num(row.word_count),
    pageCount: row.page_count == null ? null : num(row.page_count),
    createdAt: num(row.created_at),
  };
}

const SELECT_ALL_THREADS = 'SELECT id, title, prompt_id, created_at, updated_at FROM threads ORDER BY updated_at DESC, id DESC';
const SELECT_FIRST_THREADS = 'SELECT id, title, prompt_id, created_at, updated_at FROM threads ORDER BY updated_at DESC, id DESC LIMIT $1';
const SELECT_THREADS_AFTER =
  'SELECT id, title, prompt_id, created_at, updated_at FROM threads WHERE (updated_at, id) < ($1, $2) ORDER BY updated_at DESC, id DESC LIMIT $3';
const SELECT_MESSAGES =
  'SELECT id, thread_id, role, content, created_at FROM messages WHERE thread_id = $1 ORDER BY created_at ASC, rowid ASC';
// A page of a thread, newest first: the newest messages, or those before a cursor (time, then rowid).
const SELECT_NEWEST_MESSAGES =
  'SELECT rowid AS seq, id, thread_id, role, content, created_at FROM messages WHERE thread_id = $1 ORDER BY created_at DESC, rowid DESC LIMIT $2';
const SELECT_OLDER_MESSAGES =
  'SELECT rowid AS seq, id, thread_id, role, content, created_at FROM messages WHERE thread_id = $1 AND (created_at < $2 OR (created_at = $2 AND rowid < $3)) ORDER BY created_at DESC, rowid DESC LIMIT $4';
const SELECT_LAST_MESSAGE_TIME = 'SELECT max(created_at) AS last FROM messages WHERE thread_id = $1';
const UPDATE_THREAD_TIME = 'UPDATE threads SET updated_at = $1 WHERE id = $2';
const INSERT_MESSAGE = 'INSERT INTO messages (id, thread_id, role, content, created_at) VALUES ($1, $2, $3, $4, $5)';

// ---------------------------------------------------------------------------------------------
// Threads

function threadsInMemory(): ChatThread[] {
  return memory.threads
    .map((t, index) => ({ t, index }))
    .sort((a, b) => b.t.updatedAt - a.t.updatedAt || a.index - b.index)
    .map(({ t }) => ({ ...t }));
}

// Every thread, most recently used first, every title opened (the export of all chats).
export function listThreads(): Promise<ChatThread[]> {
  if (!isDesktopShell()) return Promise.resolve(threadsInMemory());
  return exclusive(async () => {
    const db = await openChatDatabase();
    const rows = await select(db, SELECT_ALL_THREADS);
    const titles = await openTexts(rows.map((r) => text(r.title)));
    return rows.map((r, i) => threadFrom(r, titles[i]));
  });
}

// Where the next page of the chat list starts: the last listed thread's time and id.
export interface ThreadCursor {
  updatedAt: number;
  id: string;
}

export interface ThreadPage {
  // Most recently used first.
  threads: ChatThread[];
  // The cursor of the next page, or null when this page holds the last thread.
  next: ThreadCursor | null;
}

// The chat list is read a page at a time (what the sidebar shows first, then more as it is scrolled):
// only the page's titles are opened by the vault, and the index on (updated_at, id) keeps a page's
// read from sorting the whole table.
export const THREAD_PAGE_SIZE = 100;

export function listThreadPage(after: ThreadCursor | null, limit = THREAD_PAGE_SIZE): Promise<ThreadPage> {
  const pageOf = (threads: ChatThread[]): ThreadPage => {
    const kept = threads.slice(0, limit);
    const last = kept[kept.length - 1];
    return { threads: kept, next: threads.length > limit && last ? { updatedAt: last.updatedAt, id: last.id } : null };
  };
  if (!isDesktopShell()) {
    const all = threadsInMemory();
    const from = after ? all.findIndex((t) => t.id === after.id) + 1 : 0;
    return Promise.resolve(pageOf(all.slice(from, from + limit + 1)));
  }
  return exclusive(async () => {
    const db = await openChatDatabase();
    const rows = after
      ? await select(db, SELECT_THREADS_AFTER, [after.updatedAt, after.id, limit + 1])
      : await select(db, SELECT_FIRST_THREADS, [limit + 1]);
    const titles = await openTexts(rows.slice(0, limit).map((r) => text(r.title)));
    return pageOf(rows.map((r, i) => threadFrom(r, titles[i] ?? '')));
  });
}

export function countThreads(): Promise<number> {
  if (!isDesktopShell()) return Promise.resolve(memory.threads.length);
  return exclusive(async () => {
    const rows = await select(await openChatDatabase(), 'SELECT count(*) AS n FROM threads');
    return num(rows[0]?.n);
  });
}

export function createThread(promptId: string): Promise<ChatThread> {
  const now = Date.now();
  const thread: ChatThread = { id: newRecordId(), title: NEW_CHAT_TITLE, promptId, createdAt: now, updatedAt: now };
  if (!isDesktopShell()) {
    memory.threads.unshift({ ...thread });
    return Promise.resolve(thread);
  }
  return exclusive(async () => {
    const db = await openChatDatabase();
    const [sealedTitle] = await sealTexts([thread.title]);
    // A new chat is where the user's next question goes: it may use the room kept for questions.
    await execute(db, 'INSERT INTO threads (id, title, prompt_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $5)', [
      thread.id,
      sealedTitle,
      promptId,
      now,
      now,
    ], true);
    return thread;
  });
}

export function setThreadPersona(threadId: string, promptId: string): Promise<void> {
  const now = Date.now();
  if (!isDesktopShell()) {
    const t = memory.threads.find((x) => x.id === threadId);
    if (t) {
      t.promptId = promptId;
      t.updatedAt = now;
    }
    return Promise.resolve();
  }
  return exclusive(async () => {
    const db = await openChatDatabase();
    await execute(db, 'UPDATE threads SET prompt_id = $1, updated_at = $2 WHERE id = $3', [promptId, now, threadId]);
  });
}

// ---------------------------------------------------------------------------------------------
// Deferred VACUUM

// Secure delete zeroes the bytes of deleted rows as they are deleted; the VACUUM that also shrinks
// the file runs later, once no page operation has been queued for a while, so a deletion answers at
// once. It is sent beside the queue, not in it: a page operation that starts meanwhile sends its
// statements at once, and the shell stops the VACUUM for them (it answers VACUUM_YIELDED and leaves
// the file as it was); it is then tried again at the next idle moment. Its other failures are ignored.
export const VACUUM_IDLE_MS = 1500;
export const VACUUM_YIELDED = 'The VACUUM gave way to another statement; the database file is unchanged.';
let vacuumTimer: ReturnType<typeof setTimeout> | null = null;
let vacuumRunning: Promise<void> | null = null;
let openedDatabase: string | null = null;
let queued = 0;
let lastQueuedAt = 0;

function cancelVacuum(): void {
  if (vacuumTimer !== null) clearTimeout(vacuumTimer);
  vacuumTimer = null;
}

function scheduleVacuum(delay = VACUUM_IDLE_MS): void {
  cancelVacuum();
  vacuumTimer = setTimeout(() => {
    vacuumTimer = null;
    const idleFor = Date.now() - lastQueuedAt;
    if (queued > 0 || idleFor < VACUUM_IDLE_MS) {
      scheduleVacuum(Math.max(50, VACUUM_IDLE_MS - idleFor));
      return;
    }
    void vacuumBesideQueue();
  }, delay);
}

// Sends the VACUUM now, in the same turn of the page's script as the idle test, so no operation's
// transaction can have begun in between.
function vacuumBesideQueue(): Promise<void> {
  if (vacuumRunning) return vacuumRunning;
  const db = openedDatabase;
  if (db === null) return Promise.resolve();
  const running = vacuumQuietly(db).finally(() => {
    if (vacuumRunning === running) vacuumRunning = null;
  });
  vacuumRunning = running;
  return running;
}

// A VACUUM whose failure is ignored, and which comes back at the next idle moment when it gave way.
async function vacuumQuietly(db: string): Promise<void> {
  try {
    await invokeCommand('plugin:sql|execute', { db, query: 'VACUUM', values: [] });
  } catch (failure) {
    if (String(failure) === VACUUM_YIELDED) scheduleVacuum();
  }
}

// Test hook: runs a pending VACUUM now (and waits for one already sent).
export function flushVacuumForTests(): Promise<void> {
  if (vacuumTimer === null) return vacuumRunning ?? Promise.resolve();
  cancelVacuum();
  return vacuumBesideQueue();
}

export function deleteThread(threadId: string): Promise<void> {
  if (!isDesktopShell()) {
    memory.attachments = memory.attachments.filter((a) => a.threadId !== threadId);
    memory.messages = memory.messages.filter((m) => m.threadId !== threadId);
    memory.threads = memory.threads.filter((t) => t.id !== threadId);
    return Promise.resolve();
  }
  return exclusive(async () => {
    const db = await openChatDatabase();
    await transaction(db, [
      ['DELETE FROM attachments WHERE thread_id = $1', [threadId]],
      ['DELETE FROM messages WHERE thread_id = $1', [threadId]],
      ['DELETE FROM threads WHERE id = $1', [threadId]],
    ]);
    scheduleVacuum();
  });
}

// ---------------------------------------------------------------------------------------------
// Messages

async function readMessages(db: string, threadId: string): Promise<ChatMessage[]> {
  const rows = await select(db, SELECT_MESSAGES, [threadId]);
  const contents = await openTexts(rows.map((r) => text(r.content)));
  return rows.map((r, i) => messageFrom(r, contents[i]));
}

// Where the next older page of a thread starts: the oldest loaded message's time and row.
export interface MessageCursor {
  createdAt: number;
  seq: number;
}

export interface MessagePage {
  // Oldest first.
  messages: ChatMessage[];
  // The cursor of the page before this one, or null when this page holds the thread's first message.
  older: MessageCursor | null;
}

// The page a thread opens with, and the larger pages read as the view nears the top: each older page
// costs the runtime a new history of everything loaded, so fewer, larger ones keep that cost low.
export const MESSAGE_PAGE_SIZE = 100;
export const OLDER_PAGE_SIZE = 500;

function pageFrom(items: { message: ChatMessage; seq: number }[], limit: number): MessagePage {
  // One row beyond the page was asked for: it only tells whether an older page exists.
  const more = items.length > limit;
  const kept = items.slice(0, limit).reverse();
  const first = kept[0];
  return {
    messages: kept.map((k) => k.message),
    older: more && first ? { createdAt: first.message.createdAt, seq: first.seq } : null,
  };
}

// One page of a thread's messages, newest first: the newest `limit` ones, or the `limit` before
// `before`; only that page is opened by the vault, in one batch.
export function listMessagePage(threadId: string, before: MessageCursor | null, limit = MESSAGE_PAGE_SIZE): Promise<MessagePage> {
  if (!isDesktopShell()) {
    const all = memory.messages
      .map((message, seq) => ({ message, seq }))
      .filter((x) => x.message.threadId === threadId)
      .sort((a, b) => b.message.createdAt - a.message.createdAt || b.seq - a.seq)
      .filter((x) => !before || x.message.createdAt < before.createdAt || (x.message.createdAt === before.createdAt && x.seq < before.seq))
      .slice(0, limit + 1)
      .map((x) => ({ message: { ...x.message }, seq: x.seq }));
    return Promise.resolve(pageFrom(all, limit));
  }
  return exclusive(async () => {
    const db = await openChatDatabase();
    const rows = before
      ? await select(db, SELECT_OLDER_MESSAGES, [threadId, before.createdAt, before.seq, limit + 1])
      : await select(db, SELECT_NEWEST_MESSAGES, [threadId, limit + 1]);
    const page = rows.slice(0, limit);
    const contents = await openTexts(page.map((r) => text(r.content)));
    const items = page.map((r, i) => ({ message: messageFrom(r, contents[i]), seq: num(r.seq) }));
    if (rows.length > limit) items.push({ message: messageFrom(rows[limit], ''), seq: num(rows[limit].seq) });
    return pageFrom(items, limit);
  });
}

// The whole thread, oldest first (the export).
export function listMessages(threadId: string): Promise<ChatMessage[]> {
  if (!isDesktopShell()) {
    return Promise.resolve(byTimeAscending(memory.messages.filter((m) => m.threadId === threadId)).map((m) => ({ ...m })));
  }
  return exclusive(async () => readMessages(await openChatDatabase(), threadId));
}

function rememberMessage(message: ChatMessage): void {
  memory.messages.push({ ...message });
  const t = memory.threads.find((x) => x.id === message.threadId);
  if (t) t.updatedAt = message.createdAt;
}

export function addMessage(threadId: string, role: ChatRole, content: string, time?: number): Promise<ChatMessage> {
  const message: ChatMessage = { id: newRecordId(), threadId, role, content, createdAt: time ?? Date.now() };
  if (!isDesktopShell()) {
    rememberMessage(message);
    return Promise.resolve(message);
  }
  return exclusive(async () => {
    const db = await openChatDatabase();
    const [sealed] = await sealTexts([content]);
    await transaction(db, [
      [INSERT_MESSAGE, [message.id, threadId, role, sealed, message.createdAt]],
      [UPDATE_THREAD_TIME, [message.createdAt, threadId]],
    ]);
    return message;
  });
}

// Whether the stored question before the last answer is the question now being answered again.
function sameQuestion(previous: ChatMessage | undefined, userText: string): boolean {
  if (!previous || previous.role !== 'user') return false;
  return previous.content === userText || stripImageNote(previous.content) === stripImageNote(userText);
}

// Stores one finished exchange: either replaces the last answer (a regenerated answer to the same
// question) or appends the question and the answer, and titles a "New Chat" thread after the
// question. Appending is one transaction, so a failure never leaves a question without its answer.
export function saveTurn(threadId: string, userText: string, answerText: string, reload: boolean): Promise<void> {
  if (!isDesktopShell()) {
    saveTurnInMemory(threadId, userText, answerText, reload);
    return Promise.resolve();
  }
  return exclusive(async () => {
    const t0 = Date.now();
    const db = await openChatDatabase();
    const titleRows = await select(db, 'SELECT title FROM threads WHERE id = $1', [threadId]);
    // A thread deleted or wiped while its answer ran has nowhere to keep the exchange; nothing is
    // sealed either (sealing after a wipe would create a fresh vault key).
    if (titleRows.length === 0) return;
    const storedTitle = text(titleRows[0].title);
    // The last two messages and the title are opened together: one vault call.
    const tail = (await select(db, SELECT_NEWEST_MESSAGES, [threadId, 2])).reverse();
    const opened = await openTexts([...tail.map((r) => text(r.content)), storedTitle]);
    const tailMessages = tail.map((r, i) => messageFrom(r, opened[i]));
    const last = tailMessages[tailMessages.length - 1];
    const previous = tailMessages.length > 1 ? tailMessages[0] : undefined;

    if (last && last.role === 'assistant' && reload && sameQuestion(previous, userText)) {
      const time = Math.max(t0, last.createdAt, (previous?.createdAt ?? 0) + 1);
      const [sealedAnswer] = await sealTexts([answerText]);
      await transaction(db, [
        ['UPDATE messages SET content = $1, created_at = $2 WHERE id = $3', [sealedAnswer, time, last.id]],
        [UPDATE_THREAD_TIME, [time, threadId]],
      ]);
      return;
    }

    const openedTitle = opened[tail.length];
    let newTitle: string | null = null;
    if (openedTitle === NEW_CHAT_TITLE) newTitle = titleFromQuestion(userText);
    else if (!isSealed(storedTitle)) newTitle = openedTitle;
    const plain = newTitle === null ? [userText, answerText] : [userText, answerText, newTitle];
    const sealed = await sealTexts(plain);
    const userTime = Math.max(t0, (last?.createdAt ?? 0) + 1);
    const answerTime = Math.max(Date.now(), userTime + 1);
    const statements: Statement[] = [
      [INSERT_MESSAGE, [newRecordId(), threadId, 'user', sealed[0], userTime]],
      [UPDATE_THREAD_TIME, [userTime, threadId]],
      [INSERT_MESSAGE, [newRecordId(), threadId, 'assistant', sealed[1], answerTime]],
      [UPDATE_THREAD_TIME, [answerTime, threadId]],
    ];
    if (newTitle !== null) statements.push(['UPDATE threads SET title = $1, updated_at = $2 WHERE id = $3', [sealed[2], t0, threadId]]);
    await transaction(db, statements);
  });
}

// A question stored as it is sent: its row and the row of its answer, empty and marked stopped
// until the answer is written, in one transaction (so no question is ever stored without its
// answer, and one cut short by a kill still reads as a stopped turn). Answers null when the thread
// is gone.
export interface StoredTurn {
  threadId: string;
  answerId: string;
  answerTime: number;
}

export function beginTurn(threadId: string, userText: string): Promise<StoredTurn | null> {
  if (!isDesktopShell()) return Promise.resolve(beginTurnInMemory(threadId, userText));
  return exclusive(async () => {
    const t0 = Date.now();
    const db = await openChatDatabase();
    const titleRows = await select(db, 'SELECT title FROM threads WHERE id = $1', [threadId]);
    if (titleRows.length === 0) return null;
    const storedTitle = text(titleRows[0].title);
    const lastRows = await select(db, SELECT_LAST_MESSAGE_TIME, [threadId]);
    const lastTime = lastRows.length > 0 && lastRows[0].last != null ? num(lastRows[0].last) : 0;
    const [openedTitle] = await openTexts([storedTitle]);
    let newTitle: string | null = null;
    if (openedTitle === NEW_CHAT_TITLE) newTitle = titleFromQuestion(userText);
    else if (!isSealed(storedTitle)) newTitle = openedTitle;
    const plain = [userText, answerContent('', true)];
    if (newTitle !== null) plain.push(newTitle);
    const sealed = await sealTexts(plain);
    const userTime = Math.max(t0, lastTime + 1);
    const turn: StoredTurn = { threadId, answerId: newRecordId(), answerTime: userTime + 1 };
    const statements: Statement[] = [
      [INSERT_MESSAGE, [newRecordId(), threadId, 'user', sealed[0], userTime]],
      [INSERT_MESSAGE, [turn.answerId, threadId, 'assistant', sealed[1], turn.answerTime]],
      [UPDATE_THREAD_TIME, [turn.answerTime, threadId]],
    ];
    if (newTitle !== null) statements.push(['UPDATE threads SET title = $1, updated_at = $2 WHERE id = $3', [sealed[2], t0, threadId]]);
    // The question is the user's own text: it is kept even when nothing else fits any more.
    await transaction(db, statements, true);
    return turn;
  });
}

// Writes the answer of a turn begun with `beginTurn`: the text so far while it streams and when it
// was cut short (`stopped`), the whole text when it ended normally. A turn whose rows were deleted
// meanwhile is left alone, and nothing is sealed for it.
export function writeAnswer(turn: StoredTurn, answerText: string, stopped: boolean): Promise<void> {
  const content = answerContent(answerText, stopped);
  if (!isDesktopShell()) {
    const stored = memory.messages.find((m) => m.id === turn.answerId);
    if (stored) {
      stored.content = content;
      stored.createdAt = Math.max(Date.now(), turn.answerTime);
      const t = memory.threads.find((x) => x.id === turn.threadId);
      if (t) t.updatedAt = stored.createdAt;
    }
    return Promise.resolve();
  }
  return exclusive(async () => {
    const db = await openChatDatabase();
    const rows = await select(db, 'SELECT id FROM messages WHERE id = $1', [turn.answerId]);
    if (rows.length === 0) return;
    const [sealed] = await sealTexts([content]);
    const time = Math.max(Date.now(), turn.answerTime);
    await transaction(db, [
      ['UPDATE messages SET content = $1, created_at = $2 WHERE id = $3', [sealed, time, turn.answerId]],
      [UPDATE_THREAD_TIME, [time, turn.threadId]],
    ]);
  });
}

function beginTurnInMemory(threadId: string, userText: string): StoredTurn | null {
  const thread = memory.threads.find((t) => t.id === threadId);
  if (!thread) return null;
  const t0 = Date.now();
  const last = byTimeAscending(memory.messages.filter((m) => m.threadId === threadId)).pop();
  const userTime = Math.max(t0, (last?.createdAt ?? 0) + 1);
  const turn: StoredTurn = { threadId, answerId: newRecordId(), answerTime: userTime + 1 };
  rememberMessage({ id: newRecordId(), threadId, role: 'user', content: userText, createdAt: userTime });
  rememberMessage({ id: turn.answerId, threadId, role: 'assistant', content: answerContent('', true), createdAt: turn.answerTime });
  if (thread.title === NEW_CHAT_TITLE) {
    thread.title = titleFromQuestion(userText);
    thread.updatedAt = t0;
  }
  return turn;
}

function saveTurnInMemory(threadId: string, userText: string, answerText: string, reload: boolean): void {
  const t0 = Date.now();
  const list = byTimeAscending(memory.messages.filter((m) => m.threadId === threadId));
  const last = list[list.length - 1];
  const previous = list[list.length - 2];
  const thread = memory.threads.find((t) => t.id === threadId);
  if (last && last.role === 'assistant' && reload && sameQuestion(previous, userText)) {
    const time = Math.max(t0, last.createdAt, (previous?.createdAt ?? 0) + 1);
    const stored = memory.messages.find((m) => m.id === last.id);
    if (stored) {
      stored.content = answerText;
      stored.createdAt = time;
    }
    if (thread) thread.updatedAt = time;
    return;
  }
  const userTime = Math.max(t0, (last?.createdAt ?? 0) + 1);
  rememberMessage({ id: newRecordId(), threadId, role: 'user', content: userText, createdAt: userTime });
  rememberMessage({ id: newRecordId(), threadId, role: 'assistant', content: answerText, createdAt: Math.max(Date.now(), userTime + 1) });
  if (thread && thread.title === NEW_CHAT_TITLE) {
    thread.title = titleFromQuestion(userText);
    thread.updatedAt = t0;
  }
}

// ---------------------------------------------------------------------------------------------
// Attachments

export function listAttachments(threadId: string): Promise<ThreadAttachment[]> {
  if (!isDesktopShell()) {
    return Promise.resolve(byTimeAscending(memory.attachments.filter((a) => a.threadId === threadId)).map((a) => ({ ...a })));
  }
  return exclusive(async () => {
    const db = await openChatDatabase();
    const rows = await select(
      db,
      'SELECT id, thread_id, filename, mime_kind, content, char_count, word_count, page_count, created_at FROM attachments WHERE thread_id = $1 ORDER BY created_at ASC',
      [threadId],
    );
    const opened = await openTexts(rows.flatMap((r) => [text(r.filename), text(r.content)]));
    return rows.map((r, i) => attachmentFrom(r, opened[2 * i], opened[2 * i + 1]));
  });
}

export function listAttachmentSummaries(threadId: string): Promise<ThreadAttachment[]> {
  if (!isDesktopShell()) {
    return Promise.resolve(
      byTimeAscending(memory.attachments.filter((a) => a.threadId === threadId)).map((a) => ({ ...a, content: '' })),
    );
  }
  return exclusive(async () => {
    const db = await openChatDatabase();
    const rows = await select(
      db,
      'SELECT id, thread_id, filename, mime_kind, char_count, word_count, page_count, created_at FROM attachments WHERE thread_id = $1 ORDER BY created_at ASC',
      [threadId],
    );
    const names = await openTexts(rows.map((r) => text(r.filename)));
    return rows.map((r, i) => attachmentFrom(r, names[i], ''));
  });
}

export function addAttachment(threadId: string, extraction: ExtractedAttachmentText): Promise<ThreadAttachment> {
  const now = Date.now();
  const attachment: ThreadAttachment = {
    id: newRecordId(),
    threadId,
    filename: extraction.filename,
    mimeKind: extraction.mimeKind,
    content: extraction.text,
    charCount: extraction.charCount,
    wordCount: extraction.wordCount,
    pageCount: extraction.pageCount ?? null,
    createdAt: now,
  };
  if (!isDesktopShell()) {
    memory.attachments.push({ ...attachment });
    return Promise.resolve(attachment);
  }
  return exclusive(async () => {
    const db = await openChatDatabase();
    const [sealedName, sealedText] = await sealTexts([attachment.filename, attachment.content]);
    await transaction(db, [
      [
        'INSERT INTO attachments (id, thread_id, filename, mime_kind, content, char_count, word_count, page_count, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)',
        [
          attachment.id,
          threadId,
          sealedName,
          attachment.mimeKind,
          sealedText,
          attachment.charCount,
          attachment.wordCount,
          attachment.pageCount,
          now,
        ],
      ],
      [UPDATE_THREAD_TIME, [now, threadId]],
    ]);
    return attachment;
  });
}

export function deleteAttachment(attachmentId: string): Promise<void> {
  if (!isDesktopShell()) {
    memory.attachments = memory.attachments.filter((a) => a.id !== attachmentId);
    return Promise.resolve();
  }
  return exclusive(async () => {
    const db = await openChatDatabase();
    await execute(db, 'DELETE FROM attachments WHERE id = $1', [attachmentId]);
    scheduleVacuum();
  });
}

// ---------------------------------------------------------------------------------------------
// Space

// The shell's sentence when the history nears the space the disk can spare for it (what uses the
// space, how much room is left), or null.
export function chatStorageWarning(): Promise<string | null> {
  if (!isDesktopShell()) return Promise.resolve(null);
  return exclusive(async () => {
    const db = await openChatDatabase();
    const usage = await invokeCommand<{ warning?: unknown }>('plugin:sql|usage', { db });
    return typeof usage?.warning === 'string' ? usage.warning : null;
  });
}

// ---------------------------------------------------------------------------------------------
// Sealing rows written before sealing existed

// GLOB, unlike LIKE, compares case-sensitively, as `isSealed` does.
const UNSEALED = (column: string) => `${column} NOT GLOB 'enc:v1:*'`;

let legacyPassStarted = false;

export async function sealLegacyRows(): Promise<void> {
  if (!isDesktopShell() || legacyPassStarted) return;
  legacyPassStarted = true;
  try {
    await exclusive(async () => {
      const db = await openChatDatabase();
      let found = false;

      const threads = await select(db, `SELECT id, title FROM threads WHERE ${UNSEALED('title')}`);
      if (threads.length > 0) {
        found = true;
        const sealed = await sealTexts(threads.map((r) => text(r.title)));
        for (let i = 0; i < threads.length; i++) {
          await execute(db, `UPDATE threads SET title = $1 WHERE id = $2 AND ${UNSEALED('title')}`, [sealed[i], threads[i].id]);
        }
      }

      const messages = await select(db, `SELECT id, content FROM messages WHERE ${UNSEALED('content')}`);
      if (messages.length > 0) {
        found = true;
        const sealed = await sealTexts(messages.map((r) => text(r.content)));
        for (let i = 0; i < messages.length; i++) {
          await execute(db, `UPDATE messages SET content = $1 WHERE id = $2 AND ${UNSEALED('content')}`, [sealed[i], messages[i].id]);
        }
      }

      const attachments = await select(
        db,
        `SELECT id, filename, content FROM attachments WHERE ${UNSEALED('filename')} OR ${UNSEALED('content')}`,
      );
      if (attachments.length > 0) {
        found = true;
        const batch: string[] = [];
        const slots = attachments.map((r) => {
          const name = text(r.filename);
          const body = text(r.content);
          const nameAt = isSealed(name) ? -1 : batch.push(name) - 1;
          const bodyAt = isSealed(body) ? -1 : batch.push(body) - 1;
          return { name, body, nameAt, bodyAt };
        });
        const sealed = await sealTexts(batch);
        for (let i = 0; i < attachments.length; i++) {
          const s = slots[i];
          await execute(
            db,
            `UPDATE attachments SET filename = $1, content = $2 WHERE id = $3 AND (${UNSEALED('filename')} OR ${UNSEALED('content')})`,
            [s.nameAt < 0 ? s.name : sealed[s.nameAt], s.bodyAt < 0 ? s.body : sealed[s.bodyAt], attachments[i].id],
          );
        }
      }

      if (found) scheduleVacuum();
    });
  } catch {
    legacyPassStarted = false; // a later call tries again
  }
}

// ---------------------------------------------------------------------------------------------
// Wipe

// Empties the three tables and leaves no deleted text readable in the file: secure delete zeroes
// freed pages, VACUUM rebuilds the file and the checkpoint empties a write-ahead log.
export function wipeChatStore(): Promise<void> {
  legacyPassStarted = false;
  cancelVacuum();
  if (!isDesktopShell()) {
    memory.threads = [];
    memory.messages = [];
    memory.attachments = [];
    return Promise.resolve();
  }
  return exclusive(async () => {
    const db = await openChatDatabase();
    await executeQuietly(db, 'PRAGMA secure_delete = ON');
    await execute(db, 'DELETE FROM attachments');
    await execute(db, 'DELETE FROM messages');
    await execute(db, 'DELETE FROM threads');
    await vacuumQuietly(db);
    await executeQuietly(db, 'PRAGMA wal_checkpoint(TRUNCATE)');
  });
}

// Test hook: forget the cached handle, the pass guard and the stand-in lists.
export function resetChatStoreForTests(): void {
  databasePromise = null;
  openedDatabase = null;
  vacuumRunning = null;
  legacyPassStarted = false;
  cancelVacuum();
  queued = 0;
  queueTail = Promise.resolve();
  memory.threads = [];
  memory.messages = [];
  memory.attachments = [];
}
