// The update row: the check's outcome and, while an update is known, install or skip.
import { ShieldCheck } from 'lucide-react';
import { ChecklistRow } from './ChecklistRow';
import { updateBadge, type UpdateRowState } from './bootDerive';

interface Props {
  row: UpdateRowState;
  updateVersion: string | null;
  onInstall: () => void;
  onSkip: () => void;
}

export function UpdateRow({ row, updateVersion, onInstall, onSkip }: Props) {
  return (
    <ChecklistRow rowKey="updates" icon={<ShieldCheck size={18} />} title="Security & App Updates (Ed25519 Signed)"
      badge={updateBadge(row)} mark={row.phase === 'available' ? 'action' : 'ok'}>
      <p className="boot-detail" data-detail="updates">{row.detail}</p>
      {updateVersion !== null && (
        <div className="boot-actions">
          <button type="button" className="cta" onClick={onInstall}>Verify &amp; Update to v{updateVersion}</button>
          <button type="button" onClick={onSkip}>Skip for now</button>
        </div>
      )}
    </ChecklistRow>
  );
}
