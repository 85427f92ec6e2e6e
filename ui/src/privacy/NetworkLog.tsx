// The log of outbound connection attempts since start-up, newest first.
import { eventCountLabel, logTime } from './privacyFormat';
import type { AuditLogEntry } from './privacyTypes';

const MAX_ROWS = 64;

export function NetworkLog({ entries }: { entries: AuditLogEntry[] | null }) {
  const list = entries ?? [];
  return (
    <section className="privacy-log" aria-label="Session outbound network audit log">
      <div className="privacy-log-head">
        <h3>Session Outbound Network Audit Log</h3>
        <span className="privacy-log-count" data-log-count="">{eventCountLabel(list.length)}</span>
      </div>
      {list.length === 0 ? (
        <p className="privacy-log-empty">0 outbound network requests made by the app this session.</p>
      ) : (
        <ol className="privacy-log-rows">
          {list.slice(0, MAX_ROWS).map((e, i) => (
            <li key={`${e.timestampEpochSecs}-${i}`} className="privacy-log-row" data-log-row="">
              <span className="privacy-log-time">{logTime(e.timestampEpochSecs)}</span>
              <span className="privacy-log-host" title={e.host}>{e.host}</span>
              <span className="privacy-log-purpose">{e.purpose}</span>
              <span className="privacy-log-outcome">{e.outcome}</span>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
