// The shell's image intake: the pending images of the next message and the handlers that fill them.
// Documents reach `onUploadFiles` too; they go to the document intake when one is given.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from 'react';
import {
  compressImage, isImageFile, mergePending, revokePreview, MAX_IMAGES, MAX_IMAGES_TOTAL_BYTES, type PendingImage,
} from './images';

export type DocumentIntake = (files: File[], changeAtStart: number) => Promise<void>;

export interface ImageIntakeOptions {
  threadChange: MutableRefObject<number>;
  setIntakeError: (text: string | null) => void;
  // True while new files must not be taken (no thread, an answer runs, intake busy, mode switching,
  // vision being enabled).
  blocked: () => boolean;
  documents?: DocumentIntake;
}

export function useImageIntake(o: ImageIntakeOptions) {
  const [pendingImages, setPending] = useState<PendingImage[]>([]);
  const pendingRef = useRef<PendingImage[]>([]);
  pendingRef.current = pendingImages;
  const opts = useRef(o);
  opts.current = o;

  const clearPendingImages = useCallback(() => {
    setPending((list) => {
      list.forEach(revokePreview);
      return [];
    });
  }, []);

  // Previews are released when the shell goes away.
  useEffect(() => () => pendingRef.current.forEach(revokePreview), []);

  const onAddImageFiles = useCallback(async (files: File[]): Promise<string | null> => {
    if (files.length === 0) return null;
    const { threadChange, setIntakeError } = opts.current;
    const change = threadChange.current;
    setIntakeError(null);
    const current = pendingRef.current;
    const free = MAX_IMAGES - current.length;
    if (free <= 0) {
      const text = `At most ${MAX_IMAGES} images can be attached per message.`;
      setIntakeError(text);
      return text;
    }
    let total = current.reduce((s, i) => s + i.sizeBytes, 0);
    let note: string | null = files.length > free
      ? `Only ${MAX_IMAGES} images allowed per turn — extra ${files.length - free} image(s) skipped.`
      : null;
    const batch: PendingImage[] = [];
    try {
      for (const file of files.slice(0, free)) {
        const image = await compressImage(file);
        if (threadChange.current !== change) {
          revokePreview(image);
          break;
        }
        if (total + image.sizeBytes > MAX_IMAGES_TOTAL_BYTES) {
          revokePreview(image);
          throw new Error(`Total attached images exceed the ${MAX_IMAGES_TOTAL_BYTES / 1_048_576} MB per-turn budget.`);
        }
        batch.push(image);
        total += image.sizeBytes;
      }
    } catch (e) {
      note = e instanceof Error ? e.message : String(e);
    }
    if (threadChange.current !== change) {
      batch.forEach(revokePreview);
      return null;
    }
    setPending((list) => mergePending(list, batch));
    if (note) setIntakeError(note);
    return note;
  }, []);

  const onUploadFiles = useCallback(async (list: FileList | File[]) => {
    const files = Array.from(list);
    if (files.length === 0 || opts.current.blocked()) return;
    const change = opts.current.threadChange.current;
    const images = files.filter(isImageFile);
    const documents = files.filter((f) => !isImageFile(f));
    const note = images.length > 0 ? await onAddImageFiles(images) : null;
    if (documents.length === 0 || opts.current.threadChange.current !== change) return;
    if (!note) opts.current.setIntakeError(null);
    await opts.current.documents?.(documents, change);
  }, [onAddImageFiles]);

  const onRemovePendingImage = useCallback((id: string) => {
    setPending((list) => {
      const gone = list.find((i) => i.id === id);
      if (gone) revokePreview(gone);
      return list.filter((i) => i.id !== id);
    });
  }, []);

  const getPendingImages = useCallback(() => pendingRef.current, []);

  return { pendingImages, getPendingImages, clearPendingImages, onAddImageFiles, onUploadFiles, onRemovePendingImage };
}
