// The chat shell's window onto the native privacy state: proof cards, the privacy switches, the panic wipe
// and the log of outbound connection attempts since start-up.
import { useEffect, useRef, useState } from 'react';
import { RefreshCw, ShieldCheck, X } from 'lucide-react';
import { errorText, invokeCommand } from '../native/native';
import { interruptRunningAnswers } from '../chat/adapter/activeRuns';
import { useModalDialog, useOpenedOnce } from '../boot/modalDialog';
import { ProofCards } from './ProofCards';
import { PrivacyControls } from './PrivacyControls';
import { PanicBar } from './PanicBar';
import { NetworkLog } from './NetworkLog';
import type { PrivacyStatus } from './privacyTypes';
import '../boot/common.css';
import './privacy.css';

export interface PrivacyShieldDialogProps {
  open: boolean;
  ephemeralActive: boolean;
  controlsLocked?: boolean;
  onClose: () => void;
  onToggleEphemeral: () => void;
  onPanicWipe: () => Promise<void>;
  onPrivacyChanged: (status: PrivacyStatus) => void;
}

type Action = 'screen' | 'airgap' | 'panic';

export function PrivacyShieldDialog(props: PrivacyShieldDialogProps) {
  const { open, ephemeralActive, controlsLocked = false, onClose, onToggleEphemeral } = props;
  const ref = useRef<HTMLDialogElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const [status, setStatus] = useState<PrivacyStatus | null>(null);
  const [loading, setLoading] = useState(false);
  const [action, setAction] = useState<Action | null>(null);
  const [error, setError] = useState<string | null>(null);
  const actionRef = useRef<Action | null>(null);
  const live = useRef(props);
  live.current = props;
  const panicking = action === 'panic';

  useModalDialog(ref, { open, busy: panicking, onClose, lightDismiss: true, initialFocus: closeButton });
  const drawn = useOpenedOnce(open);

  const accept = (next: PrivacyStatus) => {
    setStatus(next);
    live.current.onPrivacyChanged(next);
  };

  const load = async () => {
    setLoading(true);
    setError(null);
    try {
      accept(await invokeCommand<PrivacyStatus>('get_privacy_status'));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  };

  useEffect(() => {
    if (open) void load();
  }, [open]);

  const runSwitch = async (which: 'screen' | 'airgap', enabled: boolean) => {
    if (actionRef.current !== null) return;
    actionRef.current = which;
    setAction(which);
    setError(null);
    try {
      const command = which === 'screen' ? 'set_screen_shield' : 'set_air_gap_mode';
      // Air-Gap Mode on cancels running answers natively: they end here first, so none is stored as finished.
      if (which === 'airgap' && enabled) await interruptRunningAnswers();
      accept(await invokeCommand<PrivacyStatus>(command, { enabled }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      actionRef.current = null;
      setAction(null);
    }
  };

  const panicWipe = async () => {
    if (actionRef.current !== null) return;
    actionRef.current = 'panic';
    setAction('panic');
    setError(null);
    let failure: string | null = null;
    try {
      await live.current.onPanicWipe();
    } catch (e) {
      failure = errorText(e);
    }
    actionRef.current = null;
    setAction(null);
    // The status is read again either way; a failed wipe keeps its sentence above it.
    await load();
    if (failure !== null) setError(failure);
  };

  return (
    <dialog ref={ref} className="sw-dialog sw-scope privacy-dialog" aria-labelledby="privacy-title" data-dialog="privacy">
      {drawn && (
        <>
          <header className="sw-dialog-head">
            <ShieldCheck size={22} className="privacy-head-icon" aria-hidden="true" />
            <div className="sw-head-text">
              <h2 id="privacy-title">Privacy Shield &amp; Security Proof</h2>
              <p>Live cryptographic verification, screen-share protection, air-gap lock, and outbound network audit.</p>
            </div>
            <button type="button" className="sw-icon-button" title="Refresh live security status"
              aria-label="Refresh live security status" disabled={loading || panicking} onClick={() => void load()}>
              <RefreshCw size={16} className={loading ? 'sw-spin' : undefined} aria-hidden="true" />
            </button>
            <button ref={closeButton} type="button" className="sw-icon-button" aria-label="Close Privacy Shield"
              disabled={panicking} onClick={() => ref.current?.close()}>
              <X size={16} aria-hidden="true" />
            </button>
          </header>
          <div className="sw-dialog-body">
            {error !== null && <p className="sw-error" role="alert">{error}</p>}
            {status?.settingsProblem && <p className="sw-warning">{status.settingsProblem}</p>}
            <ProofCards status={status} />
            <PrivacyControls status={status} ephemeralActive={ephemeralActive} controlsLocked={controlsLocked}
              actionRunning={action !== null} onToggleEphemeral={onToggleEphemeral}
              onScreenShield={(v) => void runSwitch('screen', v)} onAirGap={(v) => void runSwitch('airgap', v)} />
            <PanicBar running={panicking} disabled={action !== null} onPanic={() => void panicWipe()} />
            <NetworkLog entries={status?.auditLog ?? null} />
          </div>
        </>
      )}
    </dialog>
  );
}
