import { AlertTriangle, Check, Download, Loader2, Trash2 } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { flowError } from './shellText';

export interface DeleteEverythingDialogProps {
  open: boolean;
  threadCount: number;
  exporting: boolean;
  // Runs the all-chats export without toast; answers the saved path, or null when cancelled.
  onBackup: () => Promise<string | null>;
  onDeleteEverything: () => Promise<void>;
  onClose: () => void;
}

// Two steps: an offer to back up first, then a ticked confirmation before the wipe.
export function DeleteEverythingDialog(p: DeleteEverythingDialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const [step, setStep] = useState<1 | 2>(1);
  const [ticked, setTicked] = useState(false);
  const [backupPath, setBackupPath] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const deletingRef = useRef(false);
  deletingRef.current = deleting;
  // Each step replaces the buttons of the other: focus moves to the new step's first control instead of
  // falling to the page.
  const confirmBox = useRef<HTMLInputElement>(null);
  const continueButton = useRef<HTMLButtonElement>(null);
  const stepShown = useRef(step);
  useEffect(() => {
    if (stepShown.current === step) return;
    stepShown.current = step;
    (step === 2 ? confirmBox.current : continueButton.current)?.focus();
  }, [step]);

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (p.open && !el.open) {
      setStep(1);
      stepShown.current = 1;
      setTicked(false);
      setBackupPath(null);
      setError(null);
      setDeleting(false);
      el.showModal();
    } else if (!p.open && el.open) {
      el.close();
    }
  }, [p.open]);

  // A successful wipe leaves the chat screen, which removes this dialog: leave the top layer first.
  useLayoutEffect(() => {
    const el = ref.current;
    return () => {
      if (el?.open) el.close();
    };
  }, []);

  const close = () => {
    if (!deletingRef.current) p.onClose();
  };

  const backup = async () => {
    setError(null);
    try {
      const path = await p.onBackup();
      if (path !== null) setBackupPath(path);
    } catch (e) {
      setError(flowError(e, 'Failed to export chats.'));
    }
  };

  const wipe = async () => {
    if (!ticked || deleting) return;
    setDeleting(true);
    setError(null);
    try {
      await p.onDeleteEverything();
      p.onClose();
    } catch (e) {
      setError(flowError(e, 'Failed to wipe local data.'));
      setDeleting(false);
    }
  };

  return (
    <dialog ref={ref} className="delete-dialog" aria-labelledby="delete-dialog-title"
      onCancel={(e) => { e.preventDefault(); close(); }}>
      {step === 1 ? (
        <>
          <div className="delete-head">
            <AlertTriangle size={26} className="danger-icon" aria-hidden="true" />
            <div>
              <h2 id="delete-dialog-title">Delete everything on this device?</h2>
              <p className="subtitle">Before wiping this device, you can export a copy of all your chats.</p>
            </div>
          </div>
          <div className="delete-box">
            <p>Proceeding will permanently remove from this device:</p>
            <ul>
              <li>All saved chat history and attached documents ({p.threadCount} {p.threadCount === 1 ? 'chat' : 'chats'})</li>
              <li>Downloaded local AI model weights &amp; voice dictation weights</li>
            </ul>
          </div>
          <div className="backup-offer">
            <div>
              <strong>Save a backup first?</strong>
              <p>{p.threadCount === 1 ? 'Export the 1 conversation' : `Export all ${p.threadCount} conversations`} into a single Markdown file before deleting.</p>
            </div>
            <button type="button" disabled={p.exporting || p.threadCount === 0} onClick={() => void backup()}>
              {backupPath !== null ? <><Check size={14} aria-hidden="true" /> Exported All Chats</>
                : p.exporting ? <><Loader2 size={14} className="spin" aria-hidden="true" /> Exporting...</>
                : <><Download size={14} aria-hidden="true" /> Export All Chats First</>}
            </button>
          </div>
          {backupPath !== null && <p className="backup-saved" role="status">Backup saved to <strong>{backupPath}</strong></p>}
          {error !== null && <div className="alert" role="alert">{error}</div>}
          <div className="dialog-actions">
            <button type="button" onClick={close}>Cancel</button>
            <button type="button" ref={continueButton} className="danger-button"
              onClick={() => { setTicked(false); setError(null); setStep(2); }}>
              Continue to Final Confirmation
            </button>
          </div>
        </>
      ) : (
        <>
          <div className="delete-head">
            <Trash2 size={26} className="danger-icon" aria-hidden="true" />
            <div>
              <h2 id="delete-dialog-title">Final Confirmation — Permanent Wipe</h2>
              <p className="subtitle">This action cannot be undone. Everything stored locally will be permanently erased.</p>
            </div>
          </div>
          <div className="delete-box danger">
            <p>Confirm permanent deletion of all local Stillwend data:</p>
            <label className="confirm-label">
              <input type="checkbox" ref={confirmBox} checked={ticked} disabled={deleting} onChange={(e) => setTicked(e.currentTarget.checked)} />
              I understand that all chats, attachments and downloaded models on this device will be deleted permanently.
            </label>
          </div>
          {error !== null && <div className="alert" role="alert">{error}</div>}
          <div className="dialog-actions">
            <button type="button" disabled={deleting} onClick={() => setStep(1)}>Back</button>
            <button type="button" className="danger-button" disabled={!ticked || deleting} onClick={() => void wipe()}>
              {deleting ? <><Loader2 size={14} className="spin" aria-hidden="true" /> Deleting everything...</>
                : <><Trash2 size={14} aria-hidden="true" /> Delete Everything Permanently</>}
            </button>
          </div>
        </>
      )}
    </dialog>
  );
}
