// Test kit: lets React and the promises it waits on settle. Each round is one act() around a task, so
// effects, the answers of the calls they made and the renders those answers cause have all run.
import { act } from 'react';

export async function flush(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await act(async () => { await new Promise((r) => setTimeout(r, 0)); });
}
