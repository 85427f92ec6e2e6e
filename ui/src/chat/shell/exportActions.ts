// Saving Markdown exports: inside the desktop shell the native save dialog writes the file; in a plain
// browser the text is offered as a download.
import { invokeCommand, isDesktopShell } from '../../native/native';
import type { ChatThread } from '../store/chatStore';
import { listAttachmentSummaries, listMessages, listThreads } from '../store/chatStore';
import { allChatsFileName, singleChatFileName } from '../export/exportNames';
import { archiveMarkdown, personaName, threadMarkdown, type ThreadExport } from '../export/exportMarkdown';
import type { PromptPreset } from './statusView';

export async function saveExportFile(suggestedFilename: string, content: string): Promise<string | null> {
  if (isDesktopShell()) {
    return invokeCommand<string | null>('export_chat_file', { suggestedFilename, content });
  }
  const url = URL.createObjectURL(new Blob([content], { type: 'text/markdown;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = suggestedFilename;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  return suggestedFilename;
}

export async function exportOneChat(thread: ChatThread, presets: PromptPreset[]): Promise<string | null> {
  const [messages, attachments] = await Promise.all([listMessages(thread.id), listAttachmentSummaries(thread.id)]);
  const text = threadMarkdown({ thread, messages, attachments, personaName: personaName(presets, thread.promptId) });
  return saveExportFile(singleChatFileName(thread.title, new Date()), text);
}

export interface ExportAllResult {
  path: string;
  threads: number;
  messages: number;
}

// Every stored chat, not only the listed ones (the sidebar reads its list a page at a time).
export async function exportAllChats(presets: PromptPreset[]): Promise<ExportAllResult | null> {
  const threads = await listThreads();
  const sections: ThreadExport[] = [];
  let total = 0;
  for (const thread of threads) {
    const [messages, attachments] = await Promise.all([listMessages(thread.id), listAttachmentSummaries(thread.id)]);
    sections.push({ thread, messages, attachments, personaName: personaName(presets, thread.promptId) });
    total += messages.length;
  }
  const text = archiveMarkdown(sections, Date.now());
  const path = await saveExportFile(allChatsFileName(new Date()), text);
  return path === null ? null : { path, threads: threads.length, messages: total };
}
