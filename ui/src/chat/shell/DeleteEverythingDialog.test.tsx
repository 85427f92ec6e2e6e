import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { DeleteEverythingDialog } from './DeleteEverythingDialog';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// jsdom has the element but not its modal methods.
HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) { this.setAttribute('open', ''); };
HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) { this.removeAttribute('open'); };

let root: ReturnType<typeof createRoot> | undefined;
let host: HTMLElement;
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = undefined;
});

function render(threadCount: number) {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(<DeleteEverythingDialog open threadCount={threadCount} exporting={false}
    onBackup={async () => null} onDeleteEverything={async () => undefined} onClose={() => undefined} />));
}
const button = (text: string) => Array.from(host.querySelectorAll('button')).find((b) => b.textContent?.includes(text))!;

describe('delete everything dialog', () => {
  it.each([
    [1, 'All saved chat history and attached documents (1 chat)', 'Export the 1 conversation into a single Markdown file before deleting.'],
    [3, 'All saved chat history and attached documents (3 chats)', 'Export all 3 conversations into a single Markdown file before deleting.'],
  ])('counts %i chat(s) in words that agree', (n, item, offer) => {
    render(n);
    expect(host.querySelector('.delete-box li')?.textContent).toBe(item);
    expect(host.querySelector('.backup-offer p')?.textContent).toBe(offer);
  });

  it('moves focus to the confirmation when the first step\'s buttons go, and back on Back', () => {
    render(2);
    act(() => button('Continue to Final Confirmation').focus());
    act(() => button('Continue to Final Confirmation').click());
    expect(document.activeElement).toBe(host.querySelector('.confirm-label input'));
    act(() => button('Back').click());
    expect(document.activeElement).toBe(button('Continue to Final Confirmation'));
  });
});
