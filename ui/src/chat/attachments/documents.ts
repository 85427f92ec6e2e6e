// Document intake: limits, refusal sentences and the chip texts of thread attachments.
import { invokeCommand } from '../../native/native';
import type { ExtractedAttachmentText, ThreadAttachment } from '../store/chatStore';

const MIB = 1_048_576;
export const MAX_DOCUMENT_BYTES = 25 * MIB;
export const MAX_ATTACHMENTS = 10;
export const MAX_ATTACHMENT_CHARS = 2_000_000;
// Above this many characters the native side answers from retrieved passages instead of whole documents.
export const RETRIEVAL_THRESHOLD_CHARS = 12_000;

// A file name fit to be shown: control characters (C0, DEL, C1), the line and paragraph separators and
// the bidirectional embedding, override and isolate controls each become U+FFFD, so a name neither
// breaks a sentence across lines nor displays reordered. The native side words its sentences alike.
export const displayName = (name: string) =>
  name.replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]/g, '\ufffd');

export const tooLargeFile = (name: string) => `File '${displayName(name)}' exceeds the ${MAX_DOCUMENT_BYTES / MIB} MB local upload limit.`;
export const tooManyAttachments = () =>
  `Maximum of ${MAX_ATTACHMENTS} attachments per thread reached. Remove an attachment or start a new chat.`;
export const overCharBudget = (name: string) =>
  `Adding '${displayName(name)}' exceeds the ${MAX_ATTACHMENT_CHARS / 1_000_000}M-character per-thread attachment budget.`;
export const pasteTooLarge = () => `Pasted text exceeds the ${MAX_DOCUMENT_BYTES / MIB} MB local limit.`;
export const pasteOverCharBudget = () =>
  `Converting pasted text exceeds the ${MAX_ATTACHMENT_CHARS / 1_000_000}M-character per-thread attachment budget.`;

export const totalChars = (list: ThreadAttachment[]) => list.reduce((s, a) => s + a.charCount, 0);

export function pastedNoteName(attachmentCount: number): string {
  return `pasted-notes-${attachmentCount + 1}.txt`;
}

// Asks the native extractor for the text of one file. Its error sentence passes through unchanged;
// an answer without a text is refused rather than stored as an empty attachment.
export async function extractText(filename: string, bytes: Uint8Array): Promise<ExtractedAttachmentText> {
  const answer = await invokeCommand<ExtractedAttachmentText>('extract_attachment_text', { filename, bytes });
  if (!answer || typeof answer.text !== 'string' || typeof answer.charCount !== 'number') {
    throw new Error(`Could not read the text of '${displayName(filename)}'.`);
  }
  return answer;
}

// The record kept in memory only, for the private session.
export function memoryAttachment(threadId: string, id: string, x: ExtractedAttachmentText): ThreadAttachment {
  return {
    id, threadId, filename: x.filename, mimeKind: x.mimeKind, content: x.text, charCount: x.charCount,
    wordCount: x.wordCount, pageCount: x.pageCount ?? null, createdAt: Date.now(),
  };
}

export function wordsLabel(words: number): string {
  return words < 1000 ? `${Math.round(words)} words` : `${(words / 1000).toFixed(1)}k words`;
}

export function chipDetail(a: ThreadAttachment): string {
  const words = wordsLabel(a.wordCount);
  return a.pageCount !== null && a.pageCount > 0 ? `${words} · ${a.pageCount}p` : words;
}

export function documentBadge(list: ThreadAttachment[]): string {
  return totalChars(list) > RETRIEVAL_THRESHOLD_CHARS ? 'Local BM25 RAG' : 'Full Doc Context';
}
