import { useEffect, useRef, useState } from 'react';

// While an answer streams, its text changes per token; the Markdown of the growing answer is rendered
// at most once per animation frame. A finished answer renders at once.
export function useFrameText(text: string, streaming: boolean): string {
  const [shown, setShown] = useState(text);
  const latest = useRef(text);
  latest.current = text;
  const frame = useRef<number | null>(null);
  useEffect(() => {
    if (!streaming) {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      frame.current = null;
      setShown(text);
      return;
    }
    if (frame.current === null) {
      frame.current = requestAnimationFrame(() => {
        frame.current = null;
        setShown(latest.current);
      });
    }
  }, [text, streaming]);
  useEffect(() => () => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
  }, []);
  return streaming ? shown : text;
}
