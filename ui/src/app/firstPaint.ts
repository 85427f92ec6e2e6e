// The page's first screen ahead of React DOM: the App root's first render written as markup and shown at
// once, so that the first frame needs no framework; clicks on it are held until React DOM has taken the
// markup over (hydration), then handed to the live screen.
import type { ReactNode } from 'react';
import { withStartStatusKept } from '../native/native';
import { NotStatic, staticMarkup } from './staticMarkup';

// Draws `tree`'s first render into `container`; false when it cannot be drawn without React DOM (the
// container is then left empty, for React DOM to render into).
export function drawFirstScreen(container: HTMLElement, tree: ReactNode): boolean {
  let markup: string;
  try {
    markup = withStartStatusKept(() => staticMarkup(tree));
  } catch (e) {
    if (e instanceof NotStatic) console.warn(e.message);
    return false;
  }
  container.innerHTML = markup;
  return true;
}

// Holds every click inside `container` (none reaches the page or does its default) until the returned
// function is called, which hands each held click, in order, to the element under it then.
export function holdClicks(container: HTMLElement): () => void {
  const held: Element[] = [];
  const hold = (event: Event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
    if (event.target instanceof Element) held.push(event.target);
  };
  container.addEventListener('click', hold, true);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    container.removeEventListener('click', hold, true);
    for (const target of held) {
      const element = target instanceof HTMLElement ? target : target.parentElement;
      if (element?.isConnected) element.click();
    }
  };
}

// Runs `fn` once, right after the next frame has been drawn (or after `latestMs` where no frame comes,
// as in a window that is not shown).
export function afterNextFrame(fn: () => void, latestMs = 1000): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    fn();
  };
  requestAnimationFrame(() => setTimeout(once, 0));
  setTimeout(once, latestMs);
}
