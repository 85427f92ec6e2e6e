// Named one-shot timers of the shell (notices that go after a while): setting a name again replaces
// its timer, and every timer is cleared when the shell goes away.
import { useCallback, useEffect, useRef } from 'react';

export type SetTimer = (name: string, ms: number, fn: () => void) => void;

export function useShellTimers(): SetTimer {
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const all = timers.current;
    return () => {
      all.forEach(clearTimeout);
      all.clear();
    };
  }, []);
  return useCallback((name: string, ms: number, fn: () => void) => {
    const old = timers.current.get(name);
    if (old) clearTimeout(old);
    timers.current.set(name, setTimeout(() => {
      timers.current.delete(name);
      fn();
    }, ms));
  }, []);
}
