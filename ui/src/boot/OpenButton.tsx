// The boot screen's one exit: active once the planned model is loaded and the disclaimer is agreed.
import { ArrowRight } from 'lucide-react';

interface Props {
  canOpen: boolean;
  label: string;
  onOpen: () => void;
}

export function OpenButton({ canOpen, label, onOpen }: Props) {
  return (
    <footer className="boot-footer">
      <button type="button" className="cta boot-open" disabled={!canOpen} onClick={onOpen}>
        {label}
        {canOpen && <ArrowRight size={16} aria-hidden="true" />}
      </button>
    </footer>
  );
}
