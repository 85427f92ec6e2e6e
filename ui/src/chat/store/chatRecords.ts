// The chat history's records, the operations every store of them answers (`ChatStore`), and the
// rules the stores share: ids, titles, the stopped mark, the image note, and how a page is cut.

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

// A question stored as it is sent: its row and the row of its answer, empty and marked stopped
// until the answer is written (so no question is ever stored without its answer, and one cut short
// by a kill still reads as a stopped turn).
export interface StoredTurn {
  threadId: string;
  answerId: string;
  answerTime: number;
}

// The chat history's operations. Two stores answer them: the SQL store over the shell's SQL plugin,
// every readable text sealed by the vault, and, for a page outside the desktop shell, the memory
// store, three plain lists that stand in for the tables and outlive nothing.
export interface ChatStore {
  // Seals (opens) a list of texts in one vault call; the memory store gives them back unchanged.
  sealTexts(texts: string[]): Promise<string[]>;
  openTexts(texts: string[]): Promise<string[]>;
  // Seals the rows written before sealing existed, once a run; never reports a failure.
  sealLegacyRows(): Promise<void>;

  // Every thread, most recently used first, every title opened (the export of all chats).
  listThreads(): Promise<ChatThread[]>;
  // One page of the chat list: the first, or the one after `after`.
  listThreadPage(after: ThreadCursor | null, limit: number): Promise<ThreadPage>;
  countThreads(): Promise<number>;
  createThread(promptId: string): Promise<ChatThread>;
  setThreadPersona(threadId: string, promptId: string): Promise<void>;
  deleteThread(threadId: string): Promise<void>;

  // The whole thread, oldest first (the export).
  listMessages(threadId: string): Promise<ChatMessage[]>;
  // One page of a thread's messages, newest first: the newest `limit` ones, or the `limit` before
  // `before`.
  listMessagePage(threadId: string, before: MessageCursor | null, limit: number): Promise<MessagePage>;
  addMessage(threadId: string, role: ChatRole, content: string, time?: number): Promise<ChatMessage>;
  // Stores one finished exchange: either replaces the last answer (a regenerated answer to the same
  // question) or appends the question and the answer, and titles a "New Chat" thread after the
  // question.
  saveTurn(threadId: string, userText: string, answerText: string, reload: boolean): Promise<void>;
  // Stores a question as it is sent, with its answer's row marked stopped; null when the thread is gone.
  beginTurn(threadId: string, userText: string): Promise<StoredTurn | null>;
  // Writes the answer of a turn begun with `beginTurn`: the text so far while it streams and when it
  // was cut short (`stopped`), the whole text when it ended normally. A turn whose rows were deleted
  // meanwhile is left alone.
  writeAnswer(turn: StoredTurn, answerText: string, stopped: boolean): Promise<void>;

  listAttachments(threadId: string): Promise<ThreadAttachment[]>;
  // The same list with every `content` empty: the texts are not read.
  listAttachmentSummaries(threadId: string): Promise<ThreadAttachment[]>;
  addAttachment(threadId: string, extraction: ExtractedAttachmentText): Promise<ThreadAttachment>;
  deleteAttachment(attachmentId: string): Promise<void>;

  // The shell's sentence when the history nears the space the disk can spare for it, or null.
  chatStorageWarning(): Promise<string | null>;
  // Empties the three tables.
  wipeChatStore(): Promise<void>;
}

export const SEALED_PREFIX = 'enc:v1:';
export const NEW_CHAT_TITLE = 'New Chat';
const IMAGE_NOTE_MARK = '\n\n[Attached ';
// Closes an answer that did not end normally (stopped, or cut by a close, a wipe or an update).
export const STOPPED_NOTE = '[Answer stopped]';
const STOPPED_MARK = `\n\n${STOPPED_NOTE}`;
const TITLE_LIMIT = 44;

// The chat list is read a page at a time (what the sidebar shows first, then more as it is scrolled):
// only the page's titles are opened by the vault.
export const THREAD_PAGE_SIZE = 100;

// The page a thread opens with, and the larger pages read as the view nears the top: each older page
// costs the runtime a new history of everything loaded, so fewer, larger ones keep that cost low.
export const MESSAGE_PAGE_SIZE = 100;
export const OLDER_PAGE_SIZE = 500;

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

// A new thread's record, titled "New Chat".
export function newThread(promptId: string): ChatThread {
  const now = Date.now();
  return { id: newRecordId(), title: NEW_CHAT_TITLE, promptId, createdAt: now, updatedAt: now };
}

// A new attachment's record from an extraction.
export function newAttachment(threadId: string, extraction: ExtractedAttachmentText): ThreadAttachment {
  return {
    id: newRecordId(),
    threadId,
    filename: extraction.filename,
    mimeKind: extraction.mimeKind,
    content: extraction.text,
    charCount: extraction.charCount,
    wordCount: extraction.wordCount,
    pageCount: extraction.pageCount ?? null,
    createdAt: Date.now(),
  };
}

// Whether the stored question before the last answer is the question now being answered again.
export function sameQuestion(previous: ChatMessage | undefined, userText: string): boolean {
  if (!previous || previous.role !== 'user') return false;
  return previous.content === userText || stripImageNote(previous.content) === stripImageNote(userText);
}

// The first `limit` of `threads` (which holds one more when a next page exists) as a page.
export function threadPageOf(threads: ChatThread[], limit: number): ThreadPage {
  const kept = threads.slice(0, limit);
  const last = kept[kept.length - 1];
  return { threads: kept, next: threads.length > limit && last ? { updatedAt: last.updatedAt, id: last.id } : null };
}

// A page from messages newest first, each with its row: one row beyond the page was asked for, and
// only tells whether an older page exists.
export function messagePageOf(items: { message: ChatMessage; seq: number }[], limit: number): MessagePage {
  const more = items.length > limit;
  const kept = items.slice(0, limit).reverse();
  const first = kept[0];
  return {
    messages: kept.map((k) => k.message),
    older: more && first ? { createdAt: first.message.createdAt, seq: first.seq } : null,
  };
}
