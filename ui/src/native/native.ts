// The native layer: the only way the page reaches the desktop shell.

export interface NativeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

interface Bridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (event: NativeEvent) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

function bridge(): Bridge | undefined {
  if (typeof window === 'undefined') return undefined;
  return (window as unknown as { __STILLWEND__?: Bridge }).__STILLWEND__;
}

// What the shell hands the first document as it starts (the application's status), taken once: a
// later call, or a document the shell gave nothing, gets null and asks for it instead.
let startStatus: unknown = null;
if (typeof window !== 'undefined') {
  const w = window as unknown as { __STILLWEND_START__?: { status?: unknown } };
  startStatus = w.__STILLWEND_START__?.status ?? null;
  delete w.__STILLWEND_START__;
}

let startStatusKept = false;

export function takeStartStatus<T>(): T | null {
  const s = startStatus as T | null;
  if (!startStatusKept) startStatus = null;
  return s;
}

// Runs `fn` with the start status left in place by takeStartStatus: for a first render drawn ahead of
// the page's own, which must see the same status.
export function withStartStatusKept<T>(fn: () => T): T {
  startStatusKept = true;
  try {
    return fn();
  } finally {
    startStatusKept = false;
  }
}

export function isDesktopShell(): boolean {
  return bridge() !== undefined;
}

export function invokeCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error(`The desktop shell is not available to run ${command}.`));
  return b.invoke(command, args) as Promise<T>;
}

export async function listenEvent<T = unknown>(
  event: string,
  handler: (event: NativeEvent<T>) => void,
): Promise<() => void> {
  const b = bridge();
  if (!b) throw new Error(`The desktop shell is not available to listen for ${event}.`);
  const callback = b.transformCallback(handler as (event: NativeEvent) => void);
  let eventId: number;
  try {
    eventId = (await b.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: callback })) as number;
  } catch (e) {
    b.unregisterCallback(callback);
    throw e;
  }
  return () => {
    b.unregisterCallback(callback);
    void b.invoke('plugin:event|unlisten', { event, eventId }).catch(() => undefined);
  };
}

export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

// The version is the shell's (generated from the project's version); without a shell, or when the
// shell fails to answer, it is unknown ('') rather than a guess.
export async function getAppVersion(): Promise<string> {
  if (!isDesktopShell()) return '';
  try {
    const v = await invokeCommand<unknown>('get_app_version');
    return typeof v === 'string' ? v : '';
  } catch {
    return '';
  }
}
