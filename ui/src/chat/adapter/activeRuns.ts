// The answers running now, as the answer adapter (chatModelAdapter.ts) registers them, and their end on
// a command that cancels chat requests natively. A module of its own, with nothing it imports, so that
// the boot screen's dialogs can end answers without carrying the adapter and the chat store.

export interface ActiveRun {
  interrupted: boolean;
  // Stopped by the user through the adapter (Stop, Escape): ends like a cancelled run, but the runtime
  // still takes the whole answer.
  stopped: boolean;
  discard: boolean;
  end(): void;
  ended: Promise<void>;
}

export const activeRuns = new Set<ActiveRun>();

// Ends every running answer. The shell calls this just before a command that cancels chat requests
// natively (panic wipe, Air-Gap Mode on, delete everything): the native side then ends those requests
// with "done", which must not read as a finished answer. A stored question keeps its answer so far,
// marked stopped; with `discard` (everything is about to be deleted) nothing more is written.
// Answers, once every such answer has ended and written what it keeps, how many were running.
export async function interruptRunningAnswers(options: { discard?: boolean } = {}): Promise<number> {
  const runs = [...activeRuns];
  for (const run of runs) {
    run.interrupted = true;
    run.discard = options.discard === true;
    run.end();
  }
  await Promise.all(runs.map((r) => r.ended));
  return runs.length;
}
