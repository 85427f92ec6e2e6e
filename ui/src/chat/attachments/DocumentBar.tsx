// The thread's attached documents above the composer: retrieval badge and one chip per document.
import { FileText, X } from 'lucide-react';
import type { ThreadAttachment } from '../store/chatStore';
import { chipDetail, cutNote, displayName, documentBadge } from './documents';
import './attachments.css';

export function DocumentBar({ attachments, removeDisabled, onRemove }: {
  attachments: ThreadAttachment[];
  removeDisabled: boolean;
  onRemove: (id: string) => void;
}) {
  if (attachments.length === 0) return null;
  return (
    <div className="document-bar" aria-label="Attached documents for local RAG">
      <span className="intake-badge ready">{documentBadge(attachments)}</span>
      {attachments.map((a) => (
        <span key={a.id} className="document-chip">
          <FileText size={14} aria-hidden="true" />
          <span className="document-chip-name" title={displayName(a.filename)}>{displayName(a.filename)}</span>
          <span className="document-chip-detail" title={cutNote(a) ?? undefined} data-cut={cutNote(a) !== null ? 'true' : undefined}>
            {chipDetail(a)}
          </span>
          <button type="button" className="icon-button" aria-label={`Remove ${displayName(a.filename)}`} disabled={removeDisabled}
            onClick={() => onRemove(a.id)}>
            <X size={12} aria-hidden="true" />
          </button>
        </span>
      ))}
    </div>
  );
}
