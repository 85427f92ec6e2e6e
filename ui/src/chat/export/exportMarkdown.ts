// Markdown layouts of exported chats: one thread, and the archive of all threads.

import type { ChatMessage, ChatThread, ThreadAttachment } from '../store/chatStore';

export const DEFAULT_PERSONA_NAME = 'General Assistant';
const RULE = '='.repeat(40);

export interface PersonaPreset {
  id: string;
  name: string;
  description?: string;
}

// The name of the preset with this id, else "General Assistant".
export function personaName(presets: readonly PersonaPreset[], promptId: string): string {
  return presets.find((p) => p.id === promptId)?.name ?? DEFAULT_PERSONA_NAME;
}

// A time in the local date-and-time format of the web view's locale (or of `locale` when given); the
// millisecond number when that fails.
export function formatExportTime(ms: number, locale?: string): string {
  try {
    const formatted = new Date(ms).toLocaleString(typeof locale === 'string' ? locale : undefined);
    if (formatted === 'Invalid Date') return String(ms);
    return formatted;
  } catch {
    return String(ms);
  }
}

function formatCount(n: number, locale?: string): string {
  try {
    return n.toLocaleString(typeof locale === 'string' ? locale : undefined);
  } catch {
    return String(n);
  }
}

// User text (and titles and file names) is plain text: every character Markdown or HTML would read
// as markup is escaped, and its line breaks are kept as hard breaks.
export function escapePlainText(text: string): string {
  return text
    .split('\n')
    .map((line) => line
      .replace(/[\\`*_[\]<>|~]/g, (c) => `\\${c}`)
      .replace(/^(\s*)(#|[-+=]|\d+[.)])(?=\s|#|$)/, (_m, space: string, mark: string) => `${space}${mark.replace(/([-+=.)#])$/, '\\$1')}`))
    .join('  \n');
}

// Answer text is Markdown and stays so; only raw HTML outside code (such as a literal "<think>")
// is written as text, as the app shows it.
export function escapeAnswerHtml(text: string): string {
  let fence: string | null = null;
  return text
    .split('\n')
    .map((line) => {
      const opener = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
      if (fence !== null) {
        if (opener && opener[1][0] === fence[0] && opener[1].length >= fence.length) fence = null;
        return line;
      }
      if (opener) {
        fence = opener[1];
        return line;
      }
      // Inline code spans (runs of backticks) are kept as they are.
      return line
        .split(/(`+[^`]*`+)/)
        .map((piece, i) => (i % 2 === 1 ? piece : piece.replace(/<(?=[A-Za-z/!?])/g, '&lt;')))
        .join('');
    })
    .join('\n');
}

export interface ThreadExport {
  thread: ChatThread;
  messages: readonly ChatMessage[];
  // Summaries are enough: only the names and word counts are written.
  attachments: readonly ThreadAttachment[];
  personaName: string;
}

// `locale` is for tests; the page uses the web view's own.
export function threadMarkdown({ thread, messages, attachments, personaName: persona }: ThreadExport, locale?: string): string {
  const time = (ms: number) => formatExportTime(ms, locale);
  const lines = [
    `# ${escapePlainText(thread.title)}`,
    '',
    `- **Mode:** ${persona}`,
    `- **Created:** ${time(thread.createdAt)}`,
    `- **Last Updated:** ${time(thread.updatedAt)}`,
    `- **Messages:** ${messages.length}`,
  ];
  if (attachments.length > 0) {
    const names = attachments.map((a) => `${escapePlainText(a.filename)} (${formatCount(a.wordCount, locale)} words)`).join(', ');
    lines.push(`- **Attached Documents:** ${names}`);
  }
  lines.push('', '---', '');
  if (messages.length === 0) {
    lines.push('*(No messages in this conversation yet.)*', '');
  } else {
    for (const m of messages) {
      const body = m.role === 'user' ? escapePlainText(m.content.trim()) : escapeAnswerHtml(m.content.trim());
      lines.push(`### ${m.role === 'user' ? 'You' : 'Assistant'} — ${time(m.createdAt)}`, '', body, '', '---', '');
    }
  }
  return lines.join('\n');
}

// The archive of every thread, in the given (sidebar) order.
export function archiveMarkdown(threads: readonly ThreadExport[], now: number = Date.now(), locale?: string): string {
  const total = threads.reduce((sum, t) => sum + t.messages.length, 0);
  const header = [
    '# Stillwend — Full Conversation Archive',
    '',
    `- **Exported:** ${formatExportTime(now, locale)}`,
    `- **Total Conversations:** ${threads.length}`,
    `- **Total Messages:** ${total}`,
    '',
    '## Table of Contents',
    '',
    ...threads.map((t, i) => `${i + 1}. **${escapePlainText(t.thread.title)}** (${t.personaName} · ${t.messages.length} messages)`),
    '',
    RULE,
    '',
  ].join('\n');
  return `${header}\n${threads.map((t) => threadMarkdown(t, locale)).join(`\n\n${RULE}\n\n`)}`;
}
