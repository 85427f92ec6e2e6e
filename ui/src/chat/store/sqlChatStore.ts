// The chat history in the desktop shell: threads, their messages and their attached documents, kept in
// the SQLite database "sqlite:chat_history.db" through the shell's SQL plugin. Every readable text
// (titles, message texts, attachment names and texts) is sealed by the core's vault before it is
// written; ids, persona ids, roles, kinds, counts and times stay plain.
//
// All statements of this page's database go through one queue (`exclusive`), so a multi-statement
// write can hold a transaction without another operation's statements landing inside it.

import { invokeCommand } from '../../native/native';
import { answerContent, isSealed, messagePageOf, NEW_CHAT_TITLE, newAttachment, newRecordId, newThread, sameQuestion, threadPageOf, titleFromQuestion } from './chatRecords';
import type { ChatMessage, ChatRole, ChatStore, ChatThread, ExtractedAttachmentText, MessageCursor, MessagePage, StoredTurn, ThreadAttachment, ThreadCursor, ThreadPage } from './chatRecords';

export const CHAT_DATABASE_URL = 'sqlite:chat_history.db';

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

async function sealTexts(texts: string[]): Promise<string[]> {
  if (texts.length === 0) return texts;
  const sealed = await invokeCommand<string[]>('vault_encrypt_batch', { items: texts });
  // A position without an envelope would be written in the clear: refuse the write instead.
  if (!Array.isArray(sealed) || sealed.length !== texts.length || !sealed.every((s) => typeof s === 'string' && isSealed(s))) {
    throw new Error('Local chat encryption did not seal every text; nothing was saved.');
  }
  return sealed;
}

async function openTexts(texts: string[]): Promise<string[]> {
  if (texts.length === 0) return texts;
  const opened = await invokeCommand<string[]>('vault_decrypt_batch', { items: texts });
  return texts.map((t, i) => (Array.isArray(opened) && typeof opened[i] === 'string' ? opened[i] : t));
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
// A page of the chat list: the index on (updated_at, id) keeps its read from sorting the whole table.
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
const SELECT_ATTACHMENTS =
  'SELECT id, thread_id, filename, mime_kind, content, char_count, word_count, page_count, created_at FROM attachments WHERE thread_id = $1 ORDER BY created_at ASC';
const SELECT_ATTACHMENT_SUMMARIES =
  'SELECT id, thread_id, filename, mime_kind, char_count, word_count, page_count, created_at FROM attachments WHERE thread_id = $1 ORDER BY created_at ASC';

// ---------------------------------------------------------------------------------------------
// Threads

function listThreads(): Promise<ChatThread[]> {
  return exclusive(async () => {
    const db = await openChatDatabase();
    const rows = await select(db, SELECT_ALL_THREADS);
    const titles = await openTexts(rows.map((r) => text(r.title)));
    return rows.map((r, i) => threadFrom(r, titles[i]));
  });
}

function listThreadPage(after: ThreadCursor | null, limit: number): Promise<ThreadPage> {
  return exclusive(async () => {
    const db = await openChatDatabase();
    const rows = after
      ? await select(db, SELECT_THREADS_AFTER, [after.updatedAt, after.id, limit + 1])
      : await select(db, SELECT_FIRST_THREADS, [limit + 1]);
    // Only the page's titles are opened; the row beyond it only tells that a next page exists.
    const titles = await openTexts(rows.slice(0, limit).map((r) => text(r.title)));
    return threadPageOf(rows.map((r, i) => threadFrom(r, titles[i] ?? '')), limit);
  });
}

function countThreads(): Promise<number> {
  return exclusive(async () => {
    const rows = await select(await openChatDatabase(), 'SELECT count(*) AS n FROM threads');
    return num(rows[0]?.n);
  });
}

function createThread(promptId: string): Promise<ChatThread> {
  const thread = newThread(promptId);
  return exclusive(async () => {
    const db = await openChatDatabase();
    const [sealedTitle] = await sealTexts([thread.title]);
    // A new chat is where the user's next question goes: it may use the room kept for questions.
    await execute(db, 'INSERT INTO threads (id, title, prompt_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $5)', [
      thread.id,
      sealedTitle,
      promptId,
      thread.createdAt,
      thread.updatedAt,
    ], true);
    return thread;
  });
}

function setThreadPersona(threadId: string, promptId: string): Promise<void> {
  const now = Date.now();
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

function deleteThread(threadId: string): Promise<void> {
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

// Each page is opened by the vault in one batch, and only that page.
function listMessagePage(threadId: string, before: MessageCursor | null, limit: number): Promise<MessagePage> {
  return exclusive(async () => {
    const db = await openChatDatabase();
    const rows = before
      ? await select(db, SELECT_OLDER_MESSAGES, [threadId, before.createdAt, before.seq, limit + 1])
      : await select(db, SELECT_NEWEST_MESSAGES, [threadId, limit + 1]);
    const page = rows.slice(0, limit);
    const contents = await openTexts(page.map((r) => text(r.content)));
    const items = page.map((r, i) => ({ message: messageFrom(r, contents[i]), seq: num(r.seq) }));
    if (rows.length > limit) items.push({ message: messageFrom(rows[limit], ''), seq: num(rows[limit].seq) });
    return messagePageOf(items, limit);
  });
}

function listMessages(threadId: string): Promise<ChatMessage[]> {
  return exclusive(async () => {
    const db = await openChatDatabase();
    const rows = await select(db, SELECT_MESSAGES, [threadId]);
    const contents = await openTexts(rows.map((r) => text(r.content)));
    return rows.map((r, i) => messageFrom(r, contents[i]));
  });
}

function addMessage(threadId: string, role: ChatRole, content: string, time?: number): Promise<ChatMessage> {
  const message: ChatMessage = { id: newRecordId(), threadId, role, content, createdAt: time ?? Date.now() };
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

// Appending is one transaction, so a failure never leaves a question without its answer.
function saveTurn(threadId: string, userText: string, answerText: string, reload: boolean): Promise<void> {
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

    const newTitle = retitle(storedTitle, opened[tail.length], userText);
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

// The title a thread is stored with after a question: the question's for a "New Chat" thread, the
// same title sealed for one stored in the clear, or null when it stays as it is.
function retitle(storedTitle: string, openedTitle: string, userText: string): string | null {
  if (openedTitle === NEW_CHAT_TITLE) return titleFromQuestion(userText);
  if (!isSealed(storedTitle)) return openedTitle;
  return null;
}

// The question and its answer's row are written in one transaction.
function beginTurn(threadId: string, userText: string): Promise<StoredTurn | null> {
  return exclusive(async () => {
    const t0 = Date.now();
    const db = await openChatDatabase();
    const titleRows = await select(db, 'SELECT title FROM threads WHERE id = $1', [threadId]);
    if (titleRows.length === 0) return null;
    const storedTitle = text(titleRows[0].title);
    const lastRows = await select(db, SELECT_LAST_MESSAGE_TIME, [threadId]);
    const lastTime = lastRows.length > 0 && lastRows[0].last != null ? num(lastRows[0].last) : 0;
    const [openedTitle] = await openTexts([storedTitle]);
    const newTitle = retitle(storedTitle, openedTitle, userText);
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

// Nothing is sealed for a turn whose rows are gone.
function writeAnswer(turn: StoredTurn, answerText: string, stopped: boolean): Promise<void> {
  const content = answerContent(answerText, stopped);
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

// ---------------------------------------------------------------------------------------------
// Attachments

function listAttachments(threadId: string): Promise<ThreadAttachment[]> {
  return exclusive(async () => {
    const rows = await select(await openChatDatabase(), SELECT_ATTACHMENTS, [threadId]);
    const opened = await openTexts(rows.flatMap((r) => [text(r.filename), text(r.content)]));
    return rows.map((r, i) => attachmentFrom(r, opened[2 * i], opened[2 * i + 1]));
  });
}

// The texts are not read, only the names opened.
function listAttachmentSummaries(threadId: string): Promise<ThreadAttachment[]> {
  return exclusive(async () => {
    const rows = await select(await openChatDatabase(), SELECT_ATTACHMENT_SUMMARIES, [threadId]);
    const names = await openTexts(rows.map((r) => text(r.filename)));
    return rows.map((r, i) => attachmentFrom(r, names[i], ''));
  });
}

function addAttachment(threadId: string, extraction: ExtractedAttachmentText): Promise<ThreadAttachment> {
  const attachment = newAttachment(threadId, extraction);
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
          attachment.createdAt,
        ],
      ],
      [UPDATE_THREAD_TIME, [attachment.createdAt, threadId]],
    ]);
    return attachment;
  });
}

function deleteAttachment(attachmentId: string): Promise<void> {
  return exclusive(async () => {
    const db = await openChatDatabase();
    await execute(db, 'DELETE FROM attachments WHERE id = $1', [attachmentId]);
    scheduleVacuum();
  });
}

// ---------------------------------------------------------------------------------------------
// Space

// The shell words the warning: what uses the space, how much room is left.
function chatStorageWarning(): Promise<string | null> {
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

// Seals the unsealed values of one column in one batch, each row's update guarded so a row sealed
// meanwhile is left alone; answers whether any row had one.
async function sealColumn(db: string, table: 'threads' | 'messages', column: 'title' | 'content'): Promise<boolean> {
  const rows = await select(db, `SELECT id, ${column} FROM ${table} WHERE ${UNSEALED(column)}`);
  if (rows.length === 0) return false;
  const sealed = await sealTexts(rows.map((r) => text(r[column])));
  for (let i = 0; i < rows.length; i++) {
    await execute(db, `UPDATE ${table} SET ${column} = $1 WHERE id = $2 AND ${UNSEALED(column)}`, [sealed[i], rows[i].id]);
  }
  return true;
}

async function sealLegacyRows(): Promise<void> {
  if (legacyPassStarted) return;
  legacyPassStarted = true;
  try {
    await exclusive(async () => {
      const db = await openChatDatabase();
      const titlesFound = await sealColumn(db, 'threads', 'title');
      const contentsFound = await sealColumn(db, 'messages', 'content');
      let found = titlesFound || contentsFound;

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

// Leaves no deleted text readable in the file: secure delete zeroes freed pages, VACUUM rebuilds the
// file and the checkpoint empties a write-ahead log.
function wipeChatStore(): Promise<void> {
  legacyPassStarted = false;
  cancelVacuum();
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

export const sqlChatStore: ChatStore = {
  sealTexts,
  openTexts,
  sealLegacyRows,
  listThreads,
  listThreadPage,
  countThreads,
  createThread,
  setThreadPersona,
  deleteThread,
  listMessages,
  listMessagePage,
  addMessage,
  saveTurn,
  beginTurn,
  writeAnswer,
  listAttachments,
  listAttachmentSummaries,
  addAttachment,
  deleteAttachment,
  chatStorageWarning,
  wipeChatStore,
};

// Test hook: forget the cached handle, the pass guard, the queue and a pending VACUUM.
export function resetSqlChatStoreForTests(): void {
  databasePromise = null;
  openedDatabase = null;
  vacuumRunning = null;
  legacyPassStarted = false;
  cancelVacuum();
  queued = 0;
  queueTail = Promise.resolve();
}
