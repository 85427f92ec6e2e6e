// Closing the window while an answer is written: the shell asks first, and this dialog says the answer
// will be stopped. "Stop and Close" ends the answer (the answer so far is stored, marked stopped) and
// closes; "Keep Writing" keeps the window. The shell closes by itself if the page does not answer.
import { useEffect, useRef, useState } from 'react';
import { AlertTriangle } from 'lucide-react';
import { invokeCommand, isDesktopShell, listenEvent } from '../../native/native';
import { interruptRunningAnswers } from '../adapter/chatModelAdapter';
import { useModalDialog } from '../../boot/modalDialog';

// How long the stopped answer's final write may take before the window closes anyway. The write waits
// in the store's queue, which may hold a VACUUM of up to a minute; closing earlier would interrupt the
// write and lose the words the dialog promised to keep. A second close of the window closes at once.
export const STOP_BEFORE_CLOSE_MS = 65_000;

interface Props {
  streaming: boolean;
  privateSession: boolean;
}

export function CloseWarningDialog({ streaming, privateSession }: Props) {
  const ref = useRef<HTMLDialogElement>(null);
  const keepButton = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const [closing, setClosing] = useState(false);
  const answered = useRef(false);

  // The shell warns on close only while an answer runs.
  useEffect(() => {
    if (!isDesktopShell()) return;
    void invokeCommand('set_close_warning', { active: streaming }).catch(() => undefined);
  }, [streaming]);

  useEffect(() => {
    if (!isDesktopShell()) return;
    let active = true;
    let off: (() => void) | null = null;
    listenEvent('close-requested', () => {
      answered.current = false;
      setOpen(true);
      void invokeCommand('answer_close_request', { answer: 'shown' }).catch(() => undefined);
    }).then((stop) => (active ? (off = stop) : stop())).catch(() => undefined);
    return () => {
      active = false;
      off?.();
      void invokeCommand('set_close_warning', { active: false }).catch(() => undefined);
    };
  }, []);

  useModalDialog(ref, {
    open,
    busy: closing,
    initialFocus: keepButton,
    onClose: () => {
      setOpen(false);
      // Dismissed with Escape: as Keep Writing, the next close asks again.
      if (!answered.current) void invokeCommand('answer_close_request', { answer: 'keep' }).catch(() => undefined);
    },
  });

  const keep = () => {
    answered.current = true;
    setOpen(false);
    void invokeCommand('answer_close_request', { answer: 'keep' }).catch(() => undefined);
  };

  const stopAndClose = async () => {
    if (closing) return;
    setClosing(true);
    answered.current = true;
    await Promise.race([interruptRunningAnswers().catch(() => 0), new Promise((r) => setTimeout(r, STOP_BEFORE_CLOSE_MS))]);
    await invokeCommand('answer_close_request', { answer: 'close' }).catch(() => undefined);
  };

  return (
    <dialog ref={ref} className="close-warning-dialog" aria-labelledby="close-warning-title" data-dialog="close-warning">
      <div className="delete-head">
        <AlertTriangle size={26} className="danger-icon" aria-hidden="true" />
        <div>
          <h2 id="close-warning-title">An answer is still being written</h2>
          <p className="subtitle">
            {privateSession
              ? 'Closing the window stops it, and this private session is not saved.'
              : 'Closing the window stops it; your question and the answer so far stay in this chat, marked as stopped.'}
          </p>
        </div>
      </div>
      <div className="dialog-actions">
        <button ref={keepButton} type="button" disabled={closing} onClick={keep}>Keep Writing</button>
        <button type="button" className="danger-button" disabled={closing} onClick={() => void stopAndClose()}>
          {closing ? 'Stopping...' : 'Stop and Close'}
        </button>
      </div>
    </dialog>
  );
}
