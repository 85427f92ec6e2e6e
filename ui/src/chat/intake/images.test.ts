import { describe, expect, it } from 'vitest';
import { isImageFile, pastedImageName, scaledSize } from './images';

describe('image intake rules', () => {
  it.each([
    [1601, 800, 1600, 800],
    [1000, 600, 1000, 600],
    [800, 3200, 400, 1600],
    [4000, 1, 1600, 1],
  ])('%ix%i scales to %ix%i', (w, h, tw, th) => expect(scaledSize(w, h)).toEqual({ width: tw, height: th }));

  it.each([
    ['image.png', 'image/png', 'screenshot-1700-1.png'],
    ['', 'image/jpeg', 'screenshot-1700-1.jpg'],
    ['', 'image/webp', 'screenshot-1700-1.webp'],
    ['', '', 'screenshot-1700-1.png'],
    ['cat.gif', 'image/gif', 'cat.gif'],
  ])('pasted %j of %s is named %s', (name, type, out) => expect(pastedImageName(name, type, 1700, 1)).toBe(out));

  it.each([
    [{ name: 'a.PNG', type: '' }, true],
    [{ name: 'blob', type: 'image/avif' }, true],
    [{ name: 'notes.pdf', type: 'application/pdf' }, false],
  ])('%o is an image: %s', (file, yes) => expect(isImageFile(file)).toBe(yes));
});
