// Pasted, dropped and picked images: each is decoded, scaled to at most 1,600 px on its longer side and
// re-encoded in the page, then waits in memory for the next message. Images are never stored.
import { newRecordId } from '../store/chatStore';

export interface PendingImage {
  id: string;
  name: string;
  mime: 'image/jpeg' | 'image/png';
  dataBase64: string;
  previewUrl: string;
  sizeBytes: number;
}

const MIB = 1_048_576;
export const MAX_IMAGES = 4;
export const MAX_IMAGE_INPUT_BYTES = 20 * MIB;
export const MAX_IMAGE_BYTES = 10 * MIB;
export const MAX_IMAGES_TOTAL_BYTES = 16 * MIB;
const MAX_SIDE = 1600;
const JPEG_QUALITY = 0.88;
const PNG_REENCODE_THRESHOLD = 1_800_000;

const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/jpg', 'image/bmp', 'image/gif', 'image/webp', 'image/avif'];
const IMAGE_EXTS = ['.png', '.jpg', '.jpeg', '.bmp', '.gif', '.webp', '.avif'];

export function isImageFile(file: { type: string; name: string }): boolean {
  const name = file.name.toLowerCase();
  return IMAGE_TYPES.includes(file.type.toLowerCase()) || IMAGE_EXTS.some((ext) => name.endsWith(ext));
}

export function scaledSize(width: number, height: number): { width: number; height: number } {
  const longer = Math.max(width, height);
  const s = longer > MAX_SIDE ? MAX_SIDE / longer : 1;
  return { width: Math.max(1, Math.round(width * s)), height: Math.max(1, Math.round(height * s)) };
}

// The name of the k-th image (from 1) of one paste.
export function pastedImageName(fileName: string, type: string, pastedAtMs: number, k: number): string {
  if (fileName && fileName !== 'image.png') return fileName;
  const t = type || 'image/png';
  const ext = t.includes('jpeg') ? 'jpg' : t.includes('webp') ? 'webp' : t.includes('gif') ? 'gif' : t.includes('bmp') ? 'bmp' : 'png';
  return `screenshot-${pastedAtMs}-${k}.${ext}`;
}

function toBlob(canvas: HTMLCanvasElement, type: string, quality?: number): Promise<Blob | null> {
  return new Promise((resolve) => {
    try {
      canvas.toBlob((b) => resolve(b), type, quality);
    } catch {
      resolve(null);
    }
  });
}

function base64Of(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(new Error('Failed to encode image bytes.'));
    reader.readAsDataURL(blob);
  });
}

export async function compressImage(file: File): Promise<PendingImage> {
  const name = file.name || 'screenshot.png';
  if (file.size > MAX_IMAGE_INPUT_BYTES) throw new Error(`Image '${name}' is too large (max 20 MB before compression).`);
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw new Error(`Could not decode image '${name}'. Please use PNG, JPEG, WebP, GIF, or BMP.`);
  }
  let out: Blob;
  let mime: PendingImage['mime'];
  try {
    const size = scaledSize(bitmap.width, bitmap.height);
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('Could not initialize image canvas.');
    const drawOnWhite = () => {
      ctx.clearRect(0, 0, size.width, size.height);
      ctx.fillStyle = '#ffffff';
      ctx.fillRect(0, 0, size.width, size.height);
      ctx.drawImage(bitmap, 0, 0, size.width, size.height);
    };
    if (file.type === 'image/jpeg' || file.type === 'image/jpg') {
      drawOnWhite();
      const jpeg = await toBlob(canvas, 'image/jpeg', JPEG_QUALITY);
      if (!jpeg) throw new Error(`Failed encoding '${name}' as JPEG.`);
      out = jpeg;
      mime = 'image/jpeg';
    } else {
      ctx.drawImage(bitmap, 0, 0, size.width, size.height);
      const png = await toBlob(canvas, 'image/png');
      if (!png) throw new Error(`Failed encoding '${name}' as PNG.`);
      out = png;
      mime = 'image/png';
      if (png.size > PNG_REENCODE_THRESHOLD) {
        drawOnWhite();
        const jpeg = await toBlob(canvas, 'image/jpeg', JPEG_QUALITY);
        if (jpeg && jpeg.size < png.size) {
          out = jpeg;
          mime = 'image/jpeg';
        }
      }
    }
  } finally {
    bitmap.close();
  }
  if (out.size > MAX_IMAGE_BYTES) throw new Error(`Image '${name}' still exceeds 10 MB after compression.`);
  const dataBase64 = await base64Of(out);
  return { id: newRecordId(), name, mime, dataBase64, previewUrl: URL.createObjectURL(out), sizeBytes: out.size };
}

export function revokePreview(image: PendingImage): void {
  try {
    URL.revokeObjectURL(image.previewUrl);
  } catch {
    // nothing to release
  }
}

// Appends a batch to the pending list, re-checking the count and size budget against the list as it is
// now (two additions may have run at once); what does not fit is released.
export function mergePending(list: PendingImage[], batch: PendingImage[]): PendingImage[] {
  const next = [...list];
  let total = next.reduce((s, i) => s + i.sizeBytes, 0);
  for (const image of batch) {
    if (next.length >= MAX_IMAGES || total + image.sizeBytes > MAX_IMAGES_TOTAL_BYTES) {
      revokePreview(image);
      continue;
    }
    next.push(image);
    total += image.sizeBytes;
  }
  return next;
}
