import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { PendingImage } from './images';

vi.mock('./images', async (importOriginal) => {
  const real = await importOriginal<typeof import('./images')>();
  return {
    ...real,
    compressImage: vi.fn(async (file: File): Promise<PendingImage> => {
      if (file.name.startsWith('bad')) throw new Error(`Could not decode image '${file.name}'. Please use PNG, JPEG, WebP, GIF, or BMP.`);
      return { id: file.name, name: file.name, mime: 'image/png', dataBase64: '', previewUrl: `blob:${file.name}`, sizeBytes: file.size };
    }),
    revokePreview: vi.fn(),
  };
});

const { useImageIntake } = await import('./useImageIntake');
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function harness() {
  const errors: (string | null)[] = [];
  const change = { current: 0 };
  let api!: ReturnType<typeof useImageIntake>;
  function Probe() {
    api = useImageIntake({ threadChange: change, setIntakeError: (t) => errors.push(t), blocked: () => false });
    return null;
  }
  const root = createRoot(document.createElement('div'));
  act(() => root.render(<Probe />));
  return { get api() { return api; }, errors, change, unmount: () => act(() => root.unmount()) };
}

const png = (name: string, size = 1000) => new File([new Uint8Array(size)], name, { type: 'image/png' });
let h: ReturnType<typeof harness> | null = null;
afterEach(() => h?.unmount());

describe('image intake', () => {
  it('takes the first four of five images and notes the skipped one; a fifth later is refused', async () => {
    h = harness();
    await act(async () => { await h!.api.onAddImageFiles(['a', 'b', 'c', 'd', 'e'].map((n) => png(`${n}.png`))); });
    expect(h.api.pendingImages.map((i) => i.name)).toEqual(['a.png', 'b.png', 'c.png', 'd.png']);
    expect(h.errors.at(-1)).toBe('Only 4 images allowed per turn — extra 1 image(s) skipped.');
    await act(async () => { await h!.api.onAddImageFiles([png('f.png')]); });
    expect(h.errors.at(-1)).toBe('At most 4 images can be attached per message.');
    expect(h.api.pendingImages).toHaveLength(4);
  });

  it('keeps the images before a failing one and stops there', async () => {
    h = harness();
    await act(async () => { await h!.api.onAddImageFiles([png('a.png'), png('bad.png'), png('c.png')]); });
    expect(h.api.pendingImages.map((i) => i.name)).toEqual(['a.png']);
    expect(h.errors.at(-1)).toBe("Could not decode image 'bad.png'. Please use PNG, JPEG, WebP, GIF, or BMP.");
  });

  it('refuses images beyond the 16 MB budget of one message', async () => {
    h = harness();
    await act(async () => { await h!.api.onAddImageFiles([png('a.png', 9 * 1_048_576), png('b.png', 8 * 1_048_576)]); });
    expect(h.api.pendingImages.map((i) => i.name)).toEqual(['a.png']);
    expect(h.errors.at(-1)).toBe('Total attached images exceed the 16 MB per-turn budget.');
  });

  it('drops a batch that finishes after the thread changed', async () => {
    h = harness();
    const pending = h.api.onAddImageFiles([png('a.png')]);
    h.change.current += 1;
    await act(async () => { await pending; });
    expect(h.api.pendingImages).toEqual([]);
  });

  it('takes the images of a mixed selection; its documents are left to the document intake', async () => {
    h = harness();
    await act(async () => { await h!.api.onUploadFiles([png('a.png'), new File(['x'], 'notes.pdf', { type: 'application/pdf' })]); });
    expect(h.api.pendingImages.map((i) => i.name)).toEqual(['a.png']);
  });
});
