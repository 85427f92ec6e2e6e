// An unbounded first-in first-out queue between an event listener and the loop that reads it.
// `next()` answers the oldest buffered event (also after close), else null once closed, else waits;
// `take()` answers a buffered event without waiting.

export class EventQueue<T> {
  buffer: T[] = [];
  resolvers: ((value: T | null) => void)[] = [];
  closed = false;

  push(event: T): void {
    if (this.closed) return;
    const reader = this.resolvers.shift();
    if (reader) reader(event);
    else this.buffer.push(event);
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    for (const reader of this.resolvers.splice(0)) reader(null);
  }

  // The oldest buffered event, without waiting; undefined when none is buffered.
  take(): T | undefined {
    return this.buffer.shift();
  }

  next(): Promise<T | null> {
    if (this.buffer.length > 0) return Promise.resolve(this.buffer.shift() as T);
    if (this.closed) return Promise.resolve(null);
    return new Promise((resolve) => this.resolvers.push(resolve));
  }
}
