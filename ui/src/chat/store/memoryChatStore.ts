// The chat history of a page outside the desktop shell: three lists of plain records stand in for the
// tables. Nothing is sealed, nothing is sent to a native side, and nothing outlives the store. Every
// operation does its work when it is called and answers a settled promise.

import { answerContent, messagePageOf, NEW_CHAT_TITLE, newAttachment, newRecordId, newThread, sameQuestion, threadPageOf, titleFromQuestion } from './chatRecords';
import type { ChatMessage, ChatStore, ChatThread, StoredTurn, ThreadAttachment } from './chatRecords';

// Oldest first; equal times keep the order they were added in.
function byTimeAscending<T extends { createdAt: number }>(list: T[]): T[] {
  return list
    .map((item, index) => ({ item, index }))
    .sort((a, b) => a.item.createdAt - b.item.createdAt || a.index - b.index)
    .map(({ item }) => item);
}

export function createMemoryChatStore(): ChatStore {
  let threads: ChatThread[] = [];
  let messages: ChatMessage[] = [];
  let attachments: ThreadAttachment[] = [];

  const threadOf = (id: string) => threads.find((t) => t.id === id);
  const messagesOf = (threadId: string) => byTimeAscending(messages.filter((m) => m.threadId === threadId));
  const attachmentsOf = (threadId: string) => byTimeAscending(attachments.filter((a) => a.threadId === threadId));

  // Most recently used first; equal times keep the list's order (a new thread goes to the front).
  const threadsByUse = () =>
    threads
      .map((t, index) => ({ t, index }))
      .sort((a, b) => b.t.updatedAt - a.t.updatedAt || a.index - b.index)
      .map(({ t }) => ({ ...t }));

  const remember = (message: ChatMessage) => {
    messages.push({ ...message });
    const t = threadOf(message.threadId);
    if (t) t.updatedAt = message.createdAt;
  };

  // A thread still titled "New Chat" is titled after its first question.
  const titleAfter = (thread: ChatThread | undefined, userText: string, t0: number) => {
    if (thread && thread.title === NEW_CHAT_TITLE) {
      thread.title = titleFromQuestion(userText);
      thread.updatedAt = t0;
    }
  };

  return {
    async sealTexts(texts) {
      return texts;
    },

    async openTexts(texts) {
      return texts;
    },

    async sealLegacyRows() {},

    async listThreads() {
      return threadsByUse();
    },

    async listThreadPage(after, limit) {
      const all = threadsByUse();
      const from = after ? all.findIndex((t) => t.id === after.id) + 1 : 0;
      return threadPageOf(all.slice(from, from + limit + 1), limit);
    },

    async countThreads() {
      return threads.length;
    },

    async createThread(promptId) {
      const thread = newThread(promptId);
      threads.unshift({ ...thread });
      return thread;
    },

    async setThreadPersona(threadId, promptId) {
      const t = threadOf(threadId);
      if (t) {
        t.promptId = promptId;
        t.updatedAt = Date.now();
      }
    },

    async deleteThread(threadId) {
      attachments = attachments.filter((a) => a.threadId !== threadId);
      messages = messages.filter((m) => m.threadId !== threadId);
      threads = threads.filter((t) => t.id !== threadId);
    },

    async listMessages(threadId) {
      return messagesOf(threadId).map((m) => ({ ...m }));
    },

    async listMessagePage(threadId, before, limit) {
      // A message's place in the list stands for its row.
      const items = messages
        .map((message, seq) => ({ message, seq }))
        .filter((x) => x.message.threadId === threadId)
        .sort((a, b) => b.message.createdAt - a.message.createdAt || b.seq - a.seq)
        .filter((x) => !before || x.message.createdAt < before.createdAt || (x.message.createdAt === before.createdAt && x.seq < before.seq))
        .slice(0, limit + 1)
        .map((x) => ({ message: { ...x.message }, seq: x.seq }));
      return messagePageOf(items, limit);
    },

    async addMessage(threadId, role, content, time) {
      const message: ChatMessage = { id: newRecordId(), threadId, role, content, createdAt: time ?? Date.now() };
      remember(message);
      return message;
    },

    async saveTurn(threadId, userText, answerText, reload) {
      const t0 = Date.now();
      const list = messagesOf(threadId);
      const last = list[list.length - 1];
      const previous = list[list.length - 2];
      const thread = threadOf(threadId);
      if (last && last.role === 'assistant' && reload && sameQuestion(previous, userText)) {
        const time = Math.max(t0, last.createdAt, (previous?.createdAt ?? 0) + 1);
        const stored = messages.find((m) => m.id === last.id);
        if (stored) {
          stored.content = answerText;
          stored.createdAt = time;
        }
        if (thread) thread.updatedAt = time;
        return;
      }
      const userTime = Math.max(t0, (last?.createdAt ?? 0) + 1);
      remember({ id: newRecordId(), threadId, role: 'user', content: userText, createdAt: userTime });
      remember({ id: newRecordId(), threadId, role: 'assistant', content: answerText, createdAt: Math.max(Date.now(), userTime + 1) });
      titleAfter(thread, userText, t0);
    },

    async beginTurn(threadId, userText) {
      const thread = threadOf(threadId);
      if (!thread) return null;
      const t0 = Date.now();
      const last = messagesOf(threadId).pop();
      const userTime = Math.max(t0, (last?.createdAt ?? 0) + 1);
      const turn: StoredTurn = { threadId, answerId: newRecordId(), answerTime: userTime + 1 };
      remember({ id: newRecordId(), threadId, role: 'user', content: userText, createdAt: userTime });
      remember({ id: turn.answerId, threadId, role: 'assistant', content: answerContent('', true), createdAt: turn.answerTime });
      titleAfter(thread, userText, t0);
      return turn;
    },

    async writeAnswer(turn, answerText, stopped) {
      const stored = messages.find((m) => m.id === turn.answerId);
      if (!stored) return;
      stored.content = answerContent(answerText, stopped);
      stored.createdAt = Math.max(Date.now(), turn.answerTime);
      const t = threadOf(turn.threadId);
      if (t) t.updatedAt = stored.createdAt;
    },

    async listAttachments(threadId) {
      return attachmentsOf(threadId).map((a) => ({ ...a }));
    },

    async listAttachmentSummaries(threadId) {
      return attachmentsOf(threadId).map((a) => ({ ...a, content: '' }));
    },

    async addAttachment(threadId, extraction) {
      const attachment = newAttachment(threadId, extraction);
      // The thread is left as it was: a document does not move its chat up the list.
      attachments.push({ ...attachment });
      return attachment;
    },

    async deleteAttachment(attachmentId) {
      attachments = attachments.filter((a) => a.id !== attachmentId);
    },

    async chatStorageWarning() {
      return null;
    },

    async wipeChatStore() {
      threads = [];
      messages = [];
      attachments = [];
    },
  };
}
