// The state of the answer being written, as the shell shows it: whether one streams, whether the model
// thinks, which backend answers and the last run's figures. The adapter reports thinking and backend on
// every streamed event: only changes reach the state, so a token never re-renders the shell.
import { useCallback, useRef, useState } from 'react';
import type { Backend } from './shellText';
import type { GenerationMetrics } from './statusView';

export function useAnswerRun() {
  const [streaming, setStreaming] = useState(false);
  const [thinking, setThinking] = useState(false);
  const [metrics, setMetrics] = useState<GenerationMetrics | null>(null);
  const [backend, setBackend] = useState<Backend>(null);
  const thinkingNow = useRef(false);
  thinkingNow.current = thinking;
  const backendNow = useRef<Backend>(null);
  backendNow.current = backend;
  const onThinkingChange = useCallback((on: boolean) => {
    if (thinkingNow.current === on) return;
    thinkingNow.current = on;
    setThinking(on);
  }, []);
  const onBackendUsed = useCallback((b: Backend) => {
    if (backendNow.current === b) return;
    backendNow.current = b;
    setBackend(b);
  }, []);
  // A change of thread, model or route: the pill no longer shows the last run.
  const clearRun = useCallback(() => {
    setMetrics(null);
    setBackend(null);
  }, []);
  return { streaming, setStreaming, thinking, onThinkingChange, metrics, setMetrics, backend, onBackendUsed, clearRun };
}

export type AnswerRun = ReturnType<typeof useAnswerRun>;
