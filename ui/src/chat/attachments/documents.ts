// Document intake: limits, refusal sentences and the chip texts of thread attachments.
import { invokeCommand } from '../../native/native';
import type { ExtractedAttachmentText, ThreadAttachment } from '../store/chatStore';

const MIB = 1_048_576;
export const MAX_DOCUMENT_BYTES = 25 * MIB;
export const MAX_ATTACHMENTS = 10;
export const MAX_ATTACHMENT_CHARS = 2_000_000;
// The native reader keeps the first 600,000 characters of a document, and of a PDF at most 500 pages.
export const MAX_DOCUMENT_CHARS = 600_000;
export const MAX_PDF_PAGES = 500;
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

// A refusal that names its file: the native reader's sentences about a document's content (a PDF too
// complex, a parse failure) do not, and after a pick of several files they must still be told apart.
export function namingFile(name: string, sentence: string): string {
  const shown = displayName(name);
  return sentence.includes(shown) ? sentence : `'${shown}': ${sentence}`;
}

// The files of a pick that were never read, named so that none is dropped without a word.
export const notRead = (names: string[]) => `Not read: ${names.map((n) => `'${displayName(n)}'`).join(', ')}.`;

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

// The number of the last page whose text a PDF's reader output holds ("[Page N]" starts each page).
function lastPageMarked(content: string): number {
  const re = /(?:^|\n)\[Page (\d+)\]\n/g;
  let last = 0;
  // Only the end of the text is searched: the last marker lies within a page's length of it.
  const tail = content.length > 200_000 ? content.slice(content.indexOf('\n', content.length - 200_000)) : content;
  for (let m = re.exec(tail); m !== null; m = re.exec(tail)) last = Number(m[1]);
  return last;
}

// How much of a document the thread holds, when the reader had to cut it: a text at the character cap
// was cut (its last page possibly in the middle), and a PDF past the page cap was read only so far.
export function keptPart(a: ThreadAttachment): { pages: number; of: number } | { chars: number } | null {
  const charCut = a.charCount >= MAX_DOCUMENT_CHARS;
  if (a.pageCount !== null && a.pageCount > 0) {
    if (!charCut && a.pageCount <= MAX_PDF_PAGES) return null;
    const marked = lastPageMarked(a.content);
    const pages = Math.max(0, Math.min(charCut ? marked - 1 : marked, a.pageCount));
    return pages < a.pageCount ? { pages, of: a.pageCount } : null;
  }
  return charCut ? { chars: MAX_DOCUMENT_CHARS } : null;
}

export function chipDetail(a: ThreadAttachment): string {
  const words = wordsLabel(a.wordCount);
  const kept = keptPart(a);
  if (kept !== null && 'pages' in kept) return `${words} · first ${kept.pages} of ${kept.of} pages`;
  if (kept !== null) return `${words} · first ${kept.chars.toLocaleString('en-US')} characters`;
  return a.pageCount !== null && a.pageCount > 0 ? `${words} · ${a.pageCount}p` : words;
}

// The chip's tooltip for a cut document: what was kept and why.
export function cutNote(a: ThreadAttachment): string | null {
  const kept = keptPart(a);
  if (kept === null) return null;
  const what = 'pages' in kept ? `the first ${kept.pages} of its ${kept.of} pages` : `its first ${kept.chars.toLocaleString('en-US')} characters`;
  const cap = 'pages' in kept && a.charCount < MAX_DOCUMENT_CHARS
    ? `the ${MAX_PDF_PAGES}-page document limit` : `the ${MAX_DOCUMENT_CHARS.toLocaleString('en-US')}-character document limit`;
  return `Only ${what} were kept (${cap}); questions about the rest find nothing.`;
}

export function documentBadge(list: ThreadAttachment[]): string {
  return totalChars(list) > RETRIEVAL_THRESHOLD_CHARS ? 'Local BM25 RAG' : 'Full Doc Context';
}
