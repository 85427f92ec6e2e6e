// The chat history's operations, as the rest of the page calls them. The store behind them is chosen
// once, at the first operation, and kept for the life of the page: in the desktop shell the SQL store
// (sqlChatStore.ts: the SQLite database through the shell's SQL plugin, every readable text sealed by
// the vault); outside it the memory store (memoryChatStore.ts: plain lists, nothing sealed, nothing
// kept). A shell that went away later makes the operations fail rather than keep the history in
// lists that vanish with the page.

import { isDesktopShell } from '../../native/native';
import { MESSAGE_PAGE_SIZE, THREAD_PAGE_SIZE } from './chatRecords';
import type { ChatMessage, ChatRole, ChatStore, ChatThread, ExtractedAttachmentText, MessageCursor, MessagePage, StoredTurn, ThreadAttachment, ThreadCursor, ThreadPage } from './chatRecords';
import { createMemoryChatStore } from './memoryChatStore';
import { resetSqlChatStoreForTests, sqlChatStore } from './sqlChatStore';

export * from './chatRecords';
export { CHAT_DATABASE_URL, flushVacuumForTests, openChatDatabase, VACUUM_IDLE_MS, VACUUM_YIELDED } from './sqlChatStore';

let chosen: ChatStore | null = null;

function store(): ChatStore {
  chosen ??= isDesktopShell() ? sqlChatStore : createMemoryChatStore();
  return chosen;
}

export function sealTexts(texts: string[]): Promise<string[]> {
  return store().sealTexts(texts);
}

export function openTexts(texts: string[]): Promise<string[]> {
  return store().openTexts(texts);
}

export function sealLegacyRows(): Promise<void> {
  return store().sealLegacyRows();
}

export function listThreads(): Promise<ChatThread[]> {
  return store().listThreads();
}

export function listThreadPage(after: ThreadCursor | null, limit = THREAD_PAGE_SIZE): Promise<ThreadPage> {
  return store().listThreadPage(after, limit);
}

export function countThreads(): Promise<number> {
  return store().countThreads();
}

export function createThread(promptId: string): Promise<ChatThread> {
  return store().createThread(promptId);
}

export function setThreadPersona(threadId: string, promptId: string): Promise<void> {
  return store().setThreadPersona(threadId, promptId);
}

export function deleteThread(threadId: string): Promise<void> {
  return store().deleteThread(threadId);
}

export function listMessages(threadId: string): Promise<ChatMessage[]> {
  return store().listMessages(threadId);
}

export function listMessagePage(threadId: string, before: MessageCursor | null, limit = MESSAGE_PAGE_SIZE): Promise<MessagePage> {
  return store().listMessagePage(threadId, before, limit);
}

export function addMessage(threadId: string, role: ChatRole, content: string, time?: number): Promise<ChatMessage> {
  return store().addMessage(threadId, role, content, time);
}

export function saveTurn(threadId: string, userText: string, answerText: string, reload: boolean): Promise<void> {
  return store().saveTurn(threadId, userText, answerText, reload);
}

export function beginTurn(threadId: string, userText: string): Promise<StoredTurn | null> {
  return store().beginTurn(threadId, userText);
}

export function writeAnswer(turn: StoredTurn, answerText: string, stopped: boolean): Promise<void> {
  return store().writeAnswer(turn, answerText, stopped);
}

export function listAttachments(threadId: string): Promise<ThreadAttachment[]> {
  return store().listAttachments(threadId);
}

export function listAttachmentSummaries(threadId: string): Promise<ThreadAttachment[]> {
  return store().listAttachmentSummaries(threadId);
}

export function addAttachment(threadId: string, extraction: ExtractedAttachmentText): Promise<ThreadAttachment> {
  return store().addAttachment(threadId, extraction);
}

export function deleteAttachment(attachmentId: string): Promise<void> {
  return store().deleteAttachment(attachmentId);
}

export function chatStorageWarning(): Promise<string | null> {
  return store().chatStorageWarning();
}

export function wipeChatStore(): Promise<void> {
  return store().wipeChatStore();
}

// Test hook: a fresh page's store, chosen again at the next operation.
export function resetChatStoreForTests(): void {
  chosen = null;
  resetSqlChatStoreForTests();
}
