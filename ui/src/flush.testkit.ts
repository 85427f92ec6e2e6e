// Test kit: lets React and the promises it waits on settle. Each round is one act() around a task, so
// effects, the answers of the calls they made and the renders those answers cause have all run.
import { act } from 'react';

export async function flush(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await act(async () => { await new Promise((r) => setTimeout(r, 0)); });
}

// Lets React and the promises it waits on run until `done` holds; fails, naming `what`, once a bound
// generous enough for a loaded machine has passed (it never goes on silently). Real timers only.
export async function until(done: () => boolean, what = 'the expected state', timeoutMs = 20_000): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!done()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await act(async () => { await new Promise((r) => setTimeout(r, 5)); });
  }
}
