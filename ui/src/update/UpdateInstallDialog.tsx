// The modal dialog in which the user installs a signed update and follows its download.
import { useEffect, useRef, useState } from 'react';
import { CheckCircle2, Download, Loader2, ShieldCheck } from 'lucide-react';
import { errorText } from '../native/native';
import { interruptRunningAnswers } from '../chat/adapter/activeRuns';
import { useModalDialog } from '../boot/modalDialog';
import { installAppUpdate } from './updateCheck';
import { installStatusText, notesHeadline, progressStep, type InstallPhase } from './installProgress';
import { InstallProgressBar } from './InstallProgressBar';
import '../boot/common.css';
import './update.css';

export interface UpdateInstallDialogProps {
  open: boolean;
  version: string;
  notes: string | null;
  onClose: () => void;
  onUpToDate: () => void;
  onInstallFailed: () => Promise<void>;
}

type View = 'install' | 'up_to_date';

export function UpdateInstallDialog({ open, version, notes, onClose, onUpToDate, onInstallFailed }: UpdateInstallDialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const [view, setView] = useState<View>('install');
  const [phase, setPhase] = useState<InstallPhase>('idle');
  const [percent, setPercent] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const attempt = useRef(0);
  const callbacks = useRef({ onUpToDate, onInstallFailed });
  callbacks.current = { onUpToDate, onInstallFailed };
  const busy = phase !== 'idle';

  useModalDialog(ref, { open, busy, onClose });

  // Every opening and closing starts a fresh attempt; answers of an older one are dropped.
  useEffect(() => {
    attempt.current += 1;
    setView('install');
    setPhase('idle');
    setPercent(null);
    setError(null);
  }, [open]);

  const install = async () => {
    if (busy) return;
    attempt.current += 1;
    const mine = attempt.current;
    // The install stops every chat request natively before it replaces the application; an answer
    // still streaming then would end with "done" and be stored as if finished. It ends here, as stopped.
    interruptRunningAnswers();
    setError(null);
    setPhase('verifying');
    setPercent(null);
    try {
      const answer = await installAppUpdate((payload) => {
        if (attempt.current !== mine) return;
        const next = progressStep(payload);
        setPhase(next.phase);
        setPercent(next.percent);
      });
      if (attempt.current !== mine) return;
      if (answer && answer.status === 'up_to_date') {
        setPhase('idle');
        setPercent(null);
        setView('up_to_date');
        callbacks.current.onUpToDate();
      }
      // Any other answer: the application restarts itself.
    } catch (e) {
      if (attempt.current !== mine) return;
      setPhase('idle');
      setPercent(null);
      setError(errorText(e));
      try {
        await callbacks.current.onInstallFailed();
      } catch {
        // the status reload reports its own failure
      }
    }
  };

  const statusText = installStatusText(phase, percent);
  const headline = notesHeadline(notes);
  const upToDate = view === 'up_to_date';

  return (
    <dialog ref={ref} className="update-dialog sw-scope" aria-labelledby="update-dialog-title">
      <header className="update-head">
        <span className={`update-head-icon${upToDate ? ' update-head-icon-ok' : ''}`} aria-hidden="true">
          {upToDate ? <CheckCircle2 size={22} /> : <ShieldCheck size={22} />}
        </span>
        <div>
          <h2 id="update-dialog-title">{upToDate ? 'Already Up to Date' : `Install Stillwend v${version}`}</h2>
          <p className="update-sub">
            {upToDate
              ? 'You are already running the latest signed release.'
              : 'The package is downloaded from the release host, its minisign signature is checked, then Stillwend restarts.'}
          </p>
        </div>
      </header>

      {!upToDate && headline !== null && (
        <section className="update-notes">
          <h3>What's in v{version}</h3>
          <p>{headline}</p>
        </section>
      )}

      {!upToDate && busy && <InstallProgressBar label={statusText} percent={percent} />}

      {upToDate && (
        <p className="update-notice">No update download is needed — you already have the latest version installed.</p>
      )}

      {error !== null && <div className="alert" role="alert">{error}</div>}

      <footer className="update-foot">
        <button type="button" disabled={busy} onClick={() => ref.current?.close()}>
          {upToDate ? 'Close' : 'Cancel'}
        </button>
        {!upToDate && (
          <button type="button" className="cta" disabled={busy} onClick={() => void install()}>
            {busy ? <Loader2 size={16} className="sw-spin" aria-hidden="true" /> : <Download size={16} aria-hidden="true" />}
            {busy ? statusText : `Verify & Install v${version}`}
          </button>
        )}
      </footer>
    </dialog>
  );
}
