// Keeps keyboard focus inside a group of buttons that replace one another (Download becomes Pause,
// Pause becomes Retry): when the focused button goes away, focus moves to the group's first enabled
// button (else `fallback`, else the group itself, which needs tabIndex -1), or, when the whole group
// goes, to `fallback`, instead of falling to the page body.
import { useEffect, useLayoutEffect, useRef, type RefObject } from 'react';

const lost = () => document.activeElement === null || document.activeElement === document.body;

function firstEnabled(root: HTMLElement | null): HTMLElement | null {
  return root?.querySelector<HTMLElement>('button:not([disabled]), [href], input:not([disabled])') ?? null;
}

export function useKeepFocus(group: RefObject<HTMLElement | null>, fallback: () => HTMLElement | null) {
  const inside = useRef(false);
  const fallbackRef = useRef(fallback);
  fallbackRef.current = fallback;

  useEffect(() => {
    const el = group.current;
    if (!el) return;
    const onIn = () => { inside.current = true; };
    // Focus that leaves for somewhere else ends the watch; focus that goes nowhere (its button was
    // removed) keeps it.
    const onOut = (e: FocusEvent) => {
      const to = e.relatedTarget as Node | null;
      if (to !== null) inside.current = el.contains(to);
    };
    el.addEventListener('focusin', onIn);
    el.addEventListener('focusout', onOut);
    return () => {
      el.removeEventListener('focusin', onIn);
      el.removeEventListener('focusout', onOut);
    };
  }, [group]);

  // After every render: the focused button may just have been replaced.
  useLayoutEffect(() => {
    if (!inside.current || !lost()) return;
    // With no button left for now (a load runs), the group itself holds focus (it has tabIndex -1).
    const next = firstEnabled(group.current) ?? fallbackRef.current() ?? group.current;
    next?.focus();
  });

  // The group itself goes (the model is loaded): focus moves on to the fallback.
  useLayoutEffect(() => () => {
    if (!inside.current) return;
    // After the commit that removed the group.
    queueMicrotask(() => {
      if (lost()) fallbackRef.current()?.focus();
    });
  }, []);
}
