import { footerCells } from './shellText';
import type { PrivacyStatus } from './statusView';

export function FooterStrip({ privacy, privateSession, applianceActive, verifiedSha256, onOpenPrivacy }: {
  privacy: PrivacyStatus | null; privateSession: boolean; applianceActive: boolean; verifiedSha256: boolean;
  onOpenPrivacy: () => void;
}) {
  const c = footerCells({ privacy, privateSession, applianceActive, verifiedSha256 });
  return (
    <footer className="footer-strip" aria-label="Live local privacy telemetry">
      <button type="button" className="footer-cell" title="Inspect full Privacy Shield and Session Outbound Network Audit Log"
        onClick={onOpenPrivacy}>
        <span className="cell-label">Outbound Network Bytes</span><span className="cell-value">{c.bytes}</span>
      </button>
      <button type="button" className="footer-cell" title="Inspect Air-Gap and network boundary settings" onClick={onOpenPrivacy}>
        <span className="cell-label">Network Boundary</span>
        <span className={`cell-value${c.boundaryLocked ? ' highlight' : ''}`}>{c.boundary}</span>
      </button>
      <div className="footer-cell">
        <span className="cell-label">Storage Mode</span><span className={`cell-value${c.storageWarn ? ' warn' : ''}`}>{c.storage}</span>
      </div>
      <div className="footer-cell">
        <span className="cell-label">KV Cache &amp; RAM</span><span className="cell-value">{c.kv}</span>
      </div>
    </footer>
  );
}
