// The shell's look and its drop zone: the colour theme (kept across starts) and the drag-over state of
// the chat body, which takes dropped files unless an answer runs, the model switches or vision is set up.
import { useCallback, useState, type DragEvent } from 'react';
import { readStorage, THEME_KEY, writeStorage } from '../../app/startup';

export type Theme = 'light' | 'dark';

function initialTheme(): Theme {
  const stored = readStorage(THEME_KEY);
  if (stored === 'light' || stored === 'dark') return stored;
  return document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
}

export function useTheme() {
  const [theme, setTheme] = useState<Theme>(initialTheme);
  const toggleTheme = useCallback(() => {
    setTheme((t) => {
      const next: Theme = t === 'dark' ? 'light' : 'dark';
      document.documentElement.setAttribute('data-theme', next);
      writeStorage(THEME_KEY, next);
      return next;
    });
  }, []);
  return { theme, toggleTheme };
}

export function useDropZone(allowed: boolean, onFiles: (files: File[]) => void) {
  const [dragOver, setDragOver] = useState(false);
  const bodyProps = {
    onDragOver: (e: DragEvent) => {
      if (!allowed) return;
      e.preventDefault();
      e.stopPropagation();
      setDragOver(true);
    },
    onDragLeave: (e: DragEvent) => {
      if (e.currentTarget.contains(e.relatedTarget as Node | null)) return;
      setDragOver(false);
    },
    onDrop: (e: DragEvent) => {
      e.preventDefault();
      e.stopPropagation();
      setDragOver(false);
      if (allowed) onFiles(Array.from(e.dataTransfer?.files ?? []));
    },
  };
  return { dragOver, bodyProps };
}
