// The paired appliance: name, badges, model and address, the verify and unpair buttons, and both fingerprints.
import { Loader2, RefreshCw, Unlink } from 'lucide-react';
import { nodeBadge, type SparkStatus, type PairedSparkConfig } from './sparkTypes';

interface Props {
  status: SparkStatus;
  config: PairedSparkConfig;
  verifying: boolean;
  unpairing: boolean;
  actionRunning: boolean;
  loading: boolean;
  airGapEnabled: boolean;
  confirmUnpair: boolean;
  onVerify: () => void;
  onUnpair: () => void;
  onCancelUnpair: () => void;
}

export function SparkApplianceCard(p: Props) {
  const { status, config } = p;
  return (
    <>
      <section className="spark-card" data-spark="card">
        <div className="spark-card-head">
          <strong className="spark-card-name">{config.applianceName}</strong>
          <span className="spark-badge" data-badge="nodes">{nodeBadge(config.nodeCount)}</span>
          {status.reachable
            ? <span className="spark-badge spark-badge-on" data-badge="reach">Reachable</span>
            : <span className="spark-badge" data-badge="reach">Not Verified Yet</span>}
          {config.zeroRetention && <span className="spark-badge">Zero-Retention</span>}
          {config.sha256Verified && <span className="spark-badge">SHA-256 Verified</span>}
        </div>
        <p className="spark-card-line">{config.modelName}{' · '}<code>{config.baseUrl}</code></p>
        <div className="spark-card-actions">
          <button type="button" disabled={p.actionRunning || p.loading || p.airGapEnabled} onClick={p.onVerify}>
            {p.verifying ? <Loader2 size={14} className="sw-spin" aria-hidden="true" /> : <RefreshCw size={14} aria-hidden="true" />}
            Re-Verify
          </button>
          <button type="button" className="spark-danger" disabled={p.actionRunning || p.loading} onClick={p.onUnpair}>
            {p.unpairing ? <Loader2 size={14} className="sw-spin" aria-hidden="true" /> : <Unlink size={14} aria-hidden="true" />}
            {p.confirmUnpair ? 'Confirm Unpair' : 'Unpair'}
          </button>
          {p.confirmUnpair && !p.actionRunning && <button type="button" onClick={p.onCancelUnpair}>Cancel</button>}
        </div>
      </section>
      <dl className="spark-fingerprints">
        <div>
          <dt>Appliance Ed25519 Fingerprint</dt>
          <dd><code data-fp="appliance">{config.fingerprint}</code></dd>
        </div>
        <div>
          <dt>This Laptop Keychain Identity</dt>
          <dd><code data-fp="desktop">{status.desktopFingerprint || '—'}</code></dd>
        </div>
      </dl>
    </>
  );
}
