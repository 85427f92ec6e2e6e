// The shell's document intake: picked or dropped documents and converted pastes become thread
// attachments (stored sealed by the chat store, or kept in memory during the private session).
// Every step notes the thread-change counter first and drops its result once the counter has moved.
import { useCallback, useRef, useState, type MutableRefObject } from 'react';
import { errorText } from '../../native/native';
import * as store from '../store/chatStore';
import type { ChatThread, ThreadAttachment } from '../store/chatStore';
import {
  MAX_ATTACHMENT_CHARS, MAX_ATTACHMENTS, MAX_DOCUMENT_BYTES, displayName, extractText, memoryAttachment, namingFile, notRead,
  overCharBudget, pasteOverCharBudget, pastedNoteName, pasteTooLarge, tooLargeFile, tooManyAttachments, totalChars,
} from './documents';

export interface DocumentIntakeState {
  thread: ChatThread | null;
  privateSession: boolean;
  attachments: ThreadAttachment[];
  streaming: boolean;
}

export interface DocumentIntakeOptions {
  threadChange: MutableRefObject<number>;
  setIntakeError: (text: string | null) => void;
  // The current thread, its attachment list and whether an answer runs, as of the latest render.
  current: () => DocumentIntakeState;
  // Updates the current thread's attachment list (the stored or the private one); a state setter, so
  // the change shows in `current()` only from the next render on.
  updateAttachments: (update: (list: ThreadAttachment[]) => ThreadAttachment[]) => void;
}

async function fileBytes(file: File): Promise<Uint8Array> {
  try {
    if (typeof file.arrayBuffer === 'function') return new Uint8Array(await file.arrayBuffer());
    return await new Promise<Uint8Array>((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
      reader.onerror = () => reject(reader.error);
      reader.readAsArrayBuffer(file);
    });
  } catch {
    throw new Error(`Could not read the file '${displayName(file.name)}'.`);
  }
}

export function useDocumentIntake(o: DocumentIntakeOptions) {
  const [attachmentBusy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const opts = useRef(o);
  opts.current = o;

  const setBusy = (on: boolean) => {
    busyRef.current = on;
    setBusyState(on);
  };

  // The list as this intake last left it. An update reaches `current()` only with the next render, and
  // an upload queued behind another may start before that render: its limits are checked against this
  // list while the rendered one is still the one the update was made on.
  const written = useRef<{ base: ThreadAttachment[]; list: ThreadAttachment[] } | null>(null);
  const latestAttachments = (): ThreadAttachment[] => {
    const rendered = opts.current.current().attachments;
    const w = written.current;
    return w !== null && w.base === rendered ? w.list : rendered;
  };
  const update = (change: (list: ThreadAttachment[]) => ThreadAttachment[]) => {
    const base = opts.current.current().attachments;
    written.current = { base, list: change(latestAttachments()) };
    opts.current.updateAttachments(change);
  };

  const make = async (thread: ChatThread, privateSession: boolean, x: store.ExtractedAttachmentText) =>
    privateSession ? memoryAttachment(thread.id, store.newRecordId(), x) : store.addAttachment(thread.id, x);

  // Uploads that arrived while one ran, in arrival order; each is answered in its turn.
  const queue = useRef<{ files: File[]; change: number; done: () => void }[]>([]);

  // One upload's documents, in order. A refusal names its file and the others are still read; once
  // the thread is full the files left are named as not read. The answers of uploads run back to back
  // are shown together, so none hides another's.
  const runUpload = async (files: File[], changeAtStart: number, earlier: string[]) => {
    const { threadChange, setIntakeError, current } = opts.current;
    const { thread, privateSession } = current();
    const moved = () => threadChange.current !== changeAtStart;
    if (thread === null || moved()) return;
    const attachments = latestAttachments();
    const made: ThreadAttachment[] = [];
    const refusals: string[] = [];
    let count = attachments.length;
    let chars = totalChars(attachments);
    for (let i = 0; i < files.length; i++) {
      const file = files[i];
      if (moved()) break;
      if (count >= MAX_ATTACHMENTS) {
        refusals.push(tooManyAttachments(), notRead(files.slice(i).map((f) => f.name)));
        break;
      }
      try {
        if (file.size > MAX_DOCUMENT_BYTES) throw new Error(tooLargeFile(file.name));
        const extracted = await extractText(file.name, await fileBytes(file));
        if (moved()) break;
        if (chars + extracted.charCount > MAX_ATTACHMENT_CHARS) throw new Error(overCharBudget(file.name));
        const attachment = await make(thread, privateSession, extracted);
        if (moved()) break;
        made.push(attachment);
        count += 1;
        chars += attachment.charCount;
      } catch (e) {
        refusals.push(namingFile(file.name, errorText(e)));
      }
    }
    if (moved()) return;
    if (made.length > 0) update((list) => [...list, ...made]);
    if (refusals.length > 0) {
      earlier.push(...refusals);
      setIntakeError(earlier.join(' '));
    }
  };

  // Runs the queued uploads one after another while nothing else holds the intake. Uploads of a
  // thread left behind are dropped like a late result.
  const pump = async () => {
    if (busyRef.current || queue.current.length === 0) return;
    setBusy(true);
    let answers: string[] = [];
    let answersChange = queue.current[0].change;
    try {
      for (let item = queue.current.shift(); item; item = queue.current.shift()) {
        try {
          if (opts.current.threadChange.current === item.change) {
            if (item.change !== answersChange) {
              answers = [];
              answersChange = item.change;
            }
            await runUpload(item.files, item.change, answers);
          }
        } finally {
          item.done();
        }
      }
    } finally {
      setBusy(false);
    }
  };

  // Documents of one upload. The shell has checked that new files may be taken; while another
  // upload, a paste conversion or a removal runs, this one waits for its turn instead of being dropped.
  const documents = useCallback(async (files: File[], changeAtStart: number) => {
    const { threadChange, current } = opts.current;
    if (files.length === 0 || current().thread === null || threadChange.current !== changeAtStart) return;
    await new Promise<void>((done) => {
      queue.current.push({ files, change: changeAtStart, done });
      void pump();
    });
  }, []);

  const onAttachPastedText = useCallback(async (text: string): Promise<boolean> => {
    const { threadChange, setIntakeError, current } = opts.current;
    const { thread, privateSession, streaming } = current();
    if (thread === null || text.trim() === '' || streaming || busyRef.current) return false;
    const attachments = latestAttachments();
    const change = threadChange.current;
    const moved = () => threadChange.current !== change;
    setIntakeError(null);
    setBusy(true);
    try {
      if (attachments.length >= MAX_ATTACHMENTS) throw new Error(tooManyAttachments());
      const bytes = new TextEncoder().encode(text);
      if (bytes.length > MAX_DOCUMENT_BYTES) throw new Error(pasteTooLarge());
      const extracted = await extractText(pastedNoteName(attachments.length), bytes);
      if (moved()) return false;
      if (totalChars(attachments) + extracted.charCount > MAX_ATTACHMENT_CHARS) throw new Error(pasteOverCharBudget());
      const attachment = await make(thread, privateSession, extracted);
      if (moved()) return false;
      update((list) => [...list, attachment]);
      return true;
    } catch (e) {
      if (!moved()) setIntakeError(errorText(e));
      return false;
    } finally {
      setBusy(false);
      void pump();
    }
  }, []);

  const onRemoveAttachment = useCallback(async (id: string) => {
    const { threadChange, setIntakeError, current } = opts.current;
    const { privateSession, streaming } = current();
    if (busyRef.current || streaming) return;
    const drop = (list: ThreadAttachment[]) => list.filter((a) => a.id !== id);
    if (privateSession) {
      update(drop);
      return;
    }
    const change = threadChange.current;
    setBusy(true);
    setIntakeError(null);
    try {
      await store.deleteAttachment(id);
      if (threadChange.current === change) update(drop);
    } catch (e) {
      if (threadChange.current === change) setIntakeError(errorText(e));
    } finally {
      setBusy(false);
      void pump();
    }
  }, []);

  return { attachmentBusy, documents, onAttachPastedText, onRemoveAttachment };
}
