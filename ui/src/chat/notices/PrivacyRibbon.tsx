import { Loader2, Zap } from 'lucide-react';
import './notices.css';

function Switch({ label, extra, on, disabled, onToggle }: {
  label: string; extra?: string; on: boolean; disabled: boolean; onToggle: () => void;
}) {
  return (
    <button type="button" role="switch" aria-checked={on} className={`ribbon-switch${on ? ' on' : ''}`} disabled={disabled}
      onClick={onToggle}>
      <span className="switch-track" aria-hidden="true"><span className="switch-thumb" /></span>
      <span>{label}{extra && <small> {extra}</small>}</span>
    </button>
  );
}

export interface PrivacyRibbonProps {
  privateActive: boolean;
  airGap: boolean;
  shield: boolean;
  controlsLocked: boolean;
  switchBusy: boolean;
  wiping: boolean;
  macos: boolean;
  onTogglePrivate: () => void;
  onToggleAirGap: () => void;
  onToggleShield: () => void;
  onPanic: () => void;
}

export function PrivacyRibbon(p: PrivacyRibbonProps) {
  const privacyBlocked = p.switchBusy || p.wiping;
  return (
    <div className="privacy-ribbon" role="group" aria-label="Live privacy controls">
      <Switch label="Private Session" extra="(RAM-Only)" on={p.privateActive} disabled={p.controlsLocked || privacyBlocked}
        onToggle={p.onTogglePrivate} />
      <Switch label="Air-Gap Mode" on={p.airGap} disabled={privacyBlocked} onToggle={p.onToggleAirGap} />
      <Switch label="Screen-Share Shield" on={p.shield} disabled={privacyBlocked} onToggle={p.onToggleShield} />
      <button type="button" className="panic-button" aria-label="Panic Wipe RAM and active session"
        title="Stop active reply, clear RAM-only session, flush LLM KV cache, and unload local voice weights (Ctrl+Shift+Delete)"
        disabled={privacyBlocked} onClick={p.onPanic}>
        {p.wiping ? <Loader2 size={14} className="spin" aria-hidden="true" /> : <Zap size={14} aria-hidden="true" />}
        {p.wiping ? 'Wiping...' : 'Panic Wipe'}
        <kbd>{p.macos ? '⌘⇧⌫' : 'Ctrl+Shift+Del'}</kbd>
      </button>
    </div>
  );
}

// Command/Control + Shift + Delete/Backspace anywhere in the window starts the panic wipe.
export function isPanicShortcut(e: KeyboardEvent): boolean {
  return (e.metaKey || e.ctrlKey) && e.shiftKey && (e.key === 'Delete' || e.key === 'Backspace');
}
