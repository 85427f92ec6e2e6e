// Pairs the desktop with a private inference appliance, shows and re-verifies the pairing, unpairs it, and
// holds the two routing switches. All work is done by the native appliance commands; the dialog shows their
// status answers and their error sentences.
import { useEffect, useRef, useState } from 'react';
import { Loader2, Server, X } from 'lucide-react';
import { errorText, invokeCommand } from '../native/native';
import { useModalDialog } from '../boot/modalDialog';
import { SwitchRow } from '../privacy/SwitchRow';
import { SparkApplianceCard } from './SparkApplianceCard';
import { SparkPairForm } from './SparkPairForm';
import type { SparkAction, SparkStatus } from './sparkTypes';
import '../boot/common.css';
import '../privacy/privacy.css';
import './spark.css';

export interface SparkApplianceDialogProps {
  open: boolean;
  airGapEnabled: boolean;
  onClose: () => void;
  onSparkStatusChanged: (status: SparkStatus) => void;
}

const PAIRED_TEXT = 'Paired via mutual HMAC challenge-response and verified Ed25519 attestation. E2EE routing is active.';
const VERIFIED_TEXT = 'Live challenge-nonce Ed25519 attestation & pinned keys verified.';
const UNPAIRED_TEXT = 'Unpaired Spark appliance. All inference runs locally on this device.';
const ROUTE_DESC = 'Every turn uses a fresh ephemeral X25519 + AES-256-GCM key with authenticated stream framing and zero prompt/KV retention on the appliance.';
const FALLBACK_DESC = 'Away from the LAN or the mesh VPN, or on a flight, chat falls back to the local in-process GGUF model.';

export function SparkApplianceDialog(props: SparkApplianceDialogProps) {
  const { open, airGapEnabled, onClose } = props;
  const ref = useRef<HTMLDialogElement>(null);
  const addressRef = useRef<HTMLInputElement>(null);
  const [status, setStatus] = useState<SparkStatus | null>(null);
  const [loading, setLoading] = useState(false);
  const [action, setAction] = useState<SparkAction | null>(null);
  const [address, setAddress] = useState('');
  const [code, setCode] = useState('');
  const [confirmUnpair, setConfirmUnpair] = useState(false);
  const [success, setSuccess] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Guards read synchronously by the handlers, so a second click in the same frame starts nothing.
  const actionRef = useRef<SparkAction | null>(null);
  const loadingRef = useRef(false);
  // Raised on every opening and closing: answers that belong to an earlier opening are dropped.
  const session = useRef(0);
  const wasOpen = useRef(false);
  const wantFocus = useRef(false);
  const live = useRef(props);
  live.current = props;

  const close = () => {
    session.current += 1;
    wasOpen.current = false;
    loadingRef.current = false;
    setLoading(false);
    live.current.onClose();
  };
  // Closes the shown dialog (its close event reports it); a dialog that is not shown reports directly.
  const closeByButton = () => {
    const dialog = ref.current;
    if (dialog?.open && typeof dialog.close === 'function') dialog.close();
    else {
      dialog?.removeAttribute('open');
      close();
    }
  };
  useModalDialog(ref, { open, busy: action !== null, onClose: close, lightDismiss: true });

  const accept = (next: SparkStatus) => {
    setStatus(next);
    live.current.onSparkStatusChanged(next);
  };

  const load = async (quiet: boolean) => {
    const mine = session.current;
    loadingRef.current = true;
    setLoading(true);
    if (!quiet) setError(null);
    try {
      const next = await invokeCommand<SparkStatus>('get_spark_status');
      if (mine !== session.current) return;
      accept(next);
      if (next.config?.baseUrl) setAddress(next.config.baseUrl);
    } catch (e) {
      if (mine === session.current && !quiet) setError(errorText(e));
    } finally {
      if (mine === session.current) {
        loadingRef.current = false;
        setLoading(false);
      }
    }
  };

  useEffect(() => {
    if (open && !wasOpen.current) {
      wasOpen.current = true;
      session.current += 1;
      wantFocus.current = true;
      setSuccess(null);
      setError(null);
      setConfirmUnpair(false);
      void load(false);
    } else if (!open && wasOpen.current) {
      session.current += 1;
      wasOpen.current = false;
    }
  }, [open]);

  // The address field takes the focus once per opening, as soon as it is shown and usable.
  useEffect(() => {
    const field = addressRef.current;
    if (!wantFocus.current || !open || !field || field.disabled) return;
    wantFocus.current = false;
    field.focus();
  });

  // Runs one exclusive action; `work` answers the new status, or throws the native sentence.
  const run = async (which: SparkAction, work: () => Promise<void>) => {
    if (actionRef.current !== null || loadingRef.current) return;
    actionRef.current = which;
    setAction(which);
    setError(null);
    setSuccess(null);
    try {
      await work();
    } finally {
      actionRef.current = null;
      setAction(null);
    }
  };

  const pair = () => run('pair', async () => {
    try {
      accept(await invokeCommand<SparkStatus>('pair_spark_appliance', { baseUrl: address.trim(), pairingCode: code.trim() }));
      setCode('');
      setConfirmUnpair(false);
      setSuccess(PAIRED_TEXT);
    } catch (e) {
      setError(errorText(e));
    }
  });

  const verify = () => run('verify', async () => {
    setConfirmUnpair(false);
    try {
      accept(await invokeCommand<SparkStatus>('verify_spark_appliance'));
      setSuccess(VERIFIED_TEXT);
    } catch (e) {
      setError(errorText(e));
      // The native side records reachability and the last error; show them as they are now.
      await load(true);
    }
  });

  const setRouting = (which: 'toggle-enabled' | 'toggle-fallback', enabled: boolean, autoFallbackLocal: boolean) =>
    run(which, async () => {
      setConfirmUnpair(false);
      try {
        accept(await invokeCommand<SparkStatus>('set_spark_enabled', { enabled, autoFallbackLocal }));
      } catch (e) {
        setError(errorText(e));
      }
    });

  const unpair = () => {
    if (actionRef.current !== null || loadingRef.current) return;
    if (!confirmUnpair) {
      setConfirmUnpair(true);
      return;
    }
    void run('unpair', async () => {
      try {
        accept(await invokeCommand<SparkStatus>('unpair_spark_appliance'));
        setConfirmUnpair(false);
        setSuccess(UNPAIRED_TEXT);
      } catch (e) {
        setError(errorText(e));
      }
    });
  };

  const busy = action !== null;
  const config = status?.config ?? null;
  const blocked = busy || loading;
  const clearError = () => setError(null);

  return (
    <dialog ref={ref} className="sw-dialog sw-scope spark-dialog" aria-labelledby="spark-title" data-dialog="spark">
      <header className="sw-dialog-head">
        <Server size={22} className="spark-head-icon" aria-hidden="true" />
        <div className="sw-head-text">
          <h2 id="spark-title">Private Spark Backend (E2EE)</h2>
          <p>
            Pair your NVIDIA DGX Spark, Acer GN100 cluster, or Mac Studio running <code>quillet-spark-runner</code>
            {' — zero-retention, SHA-256 attested, forward-secret X25519 + AES-256-GCM.'}
          </p>
        </div>
        <button type="button" className="sw-icon-button" aria-label="Close Private Spark Backend" disabled={busy}
          onClick={closeByButton}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <div className="sw-dialog-body">
        {airGapEnabled && (
          <p className="sw-warning" data-spark="airgap">
            Air-Gap Mode is enabled. Remote Spark calls are blocked and chat automatically stays 100% local on-device.
          </p>
        )}
        {error !== null && <p className="sw-error" role="alert">{error}</p>}
        {error === null && config && status?.lastError && (
          <p className="sw-warning" data-spark="last-error">Last Spark status: {status.lastError}</p>
        )}
        {success !== null && <p className="sw-info spark-success" role="status">{success}</p>}
        {loading && !status && (
          <p className="spark-loading"><Loader2 size={16} className="sw-spin" aria-hidden="true" /> Checking Spark appliance configuration...</p>
        )}
        {status && config && (
          <>
            <SparkApplianceCard status={status} config={config} verifying={action === 'verify'} unpairing={action === 'unpair'}
              actionRunning={busy} loading={loading} airGapEnabled={airGapEnabled} confirmUnpair={confirmUnpair}
              onVerify={() => void verify()} onUnpair={unpair} onCancelUnpair={() => setConfirmUnpair(false)} />
            <div className="spark-switches">
              <SwitchRow id="spark-route"
                title={`Route Chat to Paired Spark Appliance (E2EE)${airGapEnabled ? ' · Paused by Air-Gap Mode' : ''}`}
                description={ROUTE_DESC} checked={status.enabled && !airGapEnabled} disabled={blocked || airGapEnabled}
                onChange={(v) => {
                  if (!airGapEnabled) void setRouting('toggle-enabled', v, status.autoFallbackLocal);
                }} />
              <SwitchRow id="spark-fallback" title="Automatic Offline Fallback to Local Device Model"
                description={FALLBACK_DESC} checked={status.autoFallbackLocal} disabled={blocked}
                onChange={(v) => void setRouting('toggle-fallback', status.enabled, v)} />
            </div>
          </>
        )}
        {!config && (status !== null || (!loading && error !== null)) && (
          <SparkPairForm address={address} code={code} desktopFingerprint={status?.desktopFingerprint ?? null}
            pairing={action === 'pair'} disabled={blocked || airGapEnabled} addressRef={addressRef}
            onAddress={(v) => { setAddress(v); clearError(); }} onCode={(v) => { setCode(v); clearError(); }}
            onSubmit={() => void pair()} />
        )}
      </div>
    </dialog>
  );
}
