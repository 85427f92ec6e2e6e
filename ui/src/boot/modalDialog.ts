// Shared behaviour of the modal dialogs: they follow `open`, refuse to close while busy (Escape, the close
// request and outside clicks), close on a press and release outside their rectangle, and report every close.
import { useEffect, useRef, useState, type RefObject } from 'react';

interface Options {
  open: boolean;
  busy: boolean;
  onClose: () => void;
  lightDismiss?: boolean;
  initialFocus?: RefObject<HTMLElement | null>;
}

function outside(dialog: HTMLDialogElement, x: number, y: number): boolean {
  const r = dialog.getBoundingClientRect();
  return x < r.left || x > r.right || y < r.top || y > r.bottom;
}

export function useModalDialog(ref: RefObject<HTMLDialogElement | null>, options: Options): void {
  const live = useRef(options);
  live.current = options;

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (options.open && !dialog.open) {
      dialog.returnValue = '';
      if (typeof dialog.showModal === 'function') dialog.showModal();
      else dialog.setAttribute('open', '');
      live.current.initialFocus?.current?.focus();
    } else if (!options.open && dialog.open) {
      if (typeof dialog.close === 'function') dialog.close();
      else dialog.removeAttribute('open');
    }
  }, [options.open, ref]);

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    let pressedOutside = false;
    const onCancel = (e: Event) => {
      if (live.current.busy) e.preventDefault();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && live.current.busy) e.preventDefault();
    };
    const onClosed = () => {
      dialog.returnValue = '';
      live.current.onClose();
    };
    const onDown = (e: PointerEvent) => {
      pressedOutside = e.target === dialog && outside(dialog, e.clientX, e.clientY);
    };
    const onUp = (e: PointerEvent) => {
      const wasOutside = pressedOutside;
      pressedOutside = false;
      if (!live.current.lightDismiss || live.current.busy || !wasOutside) return;
      if (e.target === dialog && outside(dialog, e.clientX, e.clientY) && dialog.open) dialog.close();
    };
    dialog.addEventListener('cancel', onCancel);
    dialog.addEventListener('keydown', onKey);
    dialog.addEventListener('close', onClosed);
    dialog.addEventListener('pointerdown', onDown);
    dialog.addEventListener('pointerup', onUp);
    return () => {
      dialog.removeEventListener('cancel', onCancel);
      dialog.removeEventListener('keydown', onKey);
      dialog.removeEventListener('close', onClosed);
      dialog.removeEventListener('pointerdown', onDown);
      dialog.removeEventListener('pointerup', onUp);
    };
  }, [ref]);
}

// Closes a dialog element unless it is already closed.
export function closeDialog(ref: RefObject<HTMLDialogElement | null>): void {
  const dialog = ref.current;
  if (dialog?.open) dialog.close();
}

// Whether a dialog's contents are drawn: from the first time it is opened on, and kept from then on with
// their state. A screen's first frame thus does not build the contents of dialogs nobody has opened.
export function useOpenedOnce(open: boolean): boolean {
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  return opened || open;
}
