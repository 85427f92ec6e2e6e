import { Download, FolderOpen, Loader2, ShieldAlert, X } from 'lucide-react';
import { bannerNotes, type KnownUpdate } from './useUpdateNotices';
import './notices.css';

export interface ExportToastState {
  title: string;
  detail: string;
  path: string | null;
  error: boolean;
}

export function ExportToast({ toast, revealLabel, onReveal, onDismiss }: {
  toast: ExportToastState; revealLabel: string; onReveal: (path: string) => void; onDismiss: () => void;
}) {
  return (
    <div className={`notice-bar export-toast${toast.error ? ' error' : ''}`} role={toast.error ? 'alert' : 'status'}
      aria-live={toast.error ? 'assertive' : 'polite'}>
      <div className="notice-text">
        <strong>{toast.title}</strong> <span className="notice-detail">{toast.detail}</span>
      </div>
      {toast.path && (
        <button type="button" className="notice-action" onClick={() => onReveal(toast.path!)}>
          <FolderOpen size={14} aria-hidden="true" /> {revealLabel}
        </button>
      )}
      <button type="button" className="icon-button" aria-label="Dismiss export notification" onClick={onDismiss}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

export function UpdateBanner({ update, onOpen, onDismiss }: { update: KnownUpdate; onOpen: () => void; onDismiss: () => void }) {
  const notes = bannerNotes(update.body);
  return (
    <div className="notice-bar update-banner" role="status" aria-live="polite">
      <div className="notice-text">
        <strong>Update v{update.version} ready</strong>{notes !== null ? ` — ${notes}` : ''}
      </div>
      <button type="button" className="notice-action cta" onClick={onOpen}>
        <Download size={14} aria-hidden="true" /> Verify &amp; Update
      </button>
      <button type="button" className="icon-button" aria-label="Dismiss update banner" onClick={onDismiss}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

export function PrivateBanner({ locked, wiping, onPanic, onExit }: {
  locked: boolean; wiping: boolean; onPanic: () => void; onExit: () => void;
}) {
  return (
    <div className="notice-bar private-banner" role="status" aria-live="polite">
      <div className="notice-text">
        <strong>Private Session (No History Saved)</strong> — messages &amp; attachments stay strictly in RAM and vanish on
        exit or Panic Wipe (<kbd>Ctrl+Shift+Del</kbd>).
      </div>
      <button type="button" className="notice-action notice-danger" disabled={wiping} onClick={onPanic}>
        {wiping ? <Loader2 size={14} className="spin" aria-hidden="true" /> : <ShieldAlert size={14} aria-hidden="true" />} Panic Wipe
      </button>
      <button type="button" className="notice-action" disabled={locked} onClick={onExit}>Exit Private</button>
    </div>
  );
}

export function PanicNotice({ text }: { text: string }) {
  return <div className="notice-bar panic-notice" role="status" aria-live="polite"><div className="notice-text">{text}</div></div>;
}

export function ErrorBanner({ text }: { text: string }) {
  return <div className="notice-bar error-banner shell-error" role="alert"><div className="notice-text">{text}</div></div>;
}

// The chat history nears the space the disk can spare for it: the shell's sentence says what uses it.
export function StorageWarning({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  return (
    <div className="notice-bar storage-warning" role="status" aria-live="polite">
      <div className="notice-text">{text}</div>
      <button type="button" className="icon-button" aria-label="Dismiss storage warning" onClick={onDismiss}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
