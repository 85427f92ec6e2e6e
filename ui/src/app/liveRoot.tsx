// React DOM's root of the page, in a chunk of its own fetched after the first frame: it takes over the
// first screen's markup where there is some (hydration keeps its elements), else renders the page itself.
import { useEffect, type ReactNode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot, hydrateRoot, type Root } from 'react-dom/client';

// Reports once the page is live: its effects run after those of the whole tree below it.
function Live({ onLive, children }: { onLive: () => void; children: ReactNode }) {
  useEffect(() => onLive(), [onLive]);
  return children;
}

export function mountLive(container: HTMLElement, tree: ReactNode, drawn: boolean, onLive: () => void): Root {
  const page = <Live onLive={onLive}>{tree}</Live>;
  if (drawn) return hydrateRoot(container, page);
  const root = createRoot(container);
  flushSync(() => root.render(page));
  return root;
}
