// Test kit: a React root in a fresh element of the document, and a stand-in for the shell's bridge
// that records every call. `viewEachTest` makes both before each test and takes them away after it.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach } from 'vitest';

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export interface View {
  host: HTMLDivElement;
  root: Root;
  // Every call the page made through the bridge of `viewEachTest`, in order.
  calls: Array<[string, Record<string, unknown>]>;
}

// A root for tests: React is told its updates run inside act().
export function mountView(): View {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  const host = document.createElement('div');
  document.body.append(host);
  return { host, root: createRoot(host), calls: [] };
}

export function unmountView(view: View): void {
  act(() => view.root.unmount());
  view.host.remove();
}

export function installBridge(invoke: Invoke): void {
  (window as unknown as { __STILLWEND__: unknown }).__STILLWEND__ = {
    invoke,
    transformCallback: () => 1,
    unregisterCallback: () => undefined,
  };
}

export function removeBridge(): void {
  delete (window as unknown as { __STILLWEND__?: unknown }).__STILLWEND__;
}

// The view of the running test (its fields are replaced before each test). With `answer`, the page
// has a bridge that records each call and answers it with `answer`, looked up at the call, so a test
// may change what it answers; the bridge goes once the root is unmounted.
export function viewEachTest(answer?: Invoke): View {
  const view = {} as View;
  beforeEach(() => {
    Object.assign(view, mountView());
    if (answer) installBridge((cmd, args) => {
      view.calls.push([cmd, args]);
      return answer(cmd, args);
    });
  });
  afterEach(() => {
    unmountView(view);
    if (answer) removeBridge();
  });
  return view;
}
