import type { ReactNode } from 'react';
import { Ban, Check, Cpu, Download, Gauge, Moon, Server, Sparkles, Sun } from 'lucide-react';
import { ThinkingLevelControl, type ThinkingLevel } from '../thread/ThinkingLevelControl';
import { modeOptions, pillText, type PillInput } from './shellText';
import type { PromptPreset, SparkStatus, StatusView } from './statusView';

export interface ChatHeaderProps {
  status: StatusView;
  presets: PromptPreset[];
  personaId: string;
  activePreset: PromptPreset | null;
  locked: boolean;
  theme: 'light' | 'dark';
  onToggleTheme: () => void;
  spark: SparkStatus | null;
  applianceActive: boolean;
  onOpenModels: () => void;
  onOpenSpark: () => void;
  exportDisabled: boolean;
  privateActive: boolean;
  exportFlash: boolean;
  onExport: () => void;
  pill: PillInput;
  onPersona: (id: string) => void;
  onMode: (mode: 'quality' | 'fast') => void;
  thinkingLevel: ThinkingLevel;
  onThinkingLevel: (l: ThinkingLevel) => void;
  // The "Voice" group, after Thinking.
  voice?: ReactNode;
}

// The reason comes first: a narrow window cuts the caption's end, never why the controls are locked.
export const STREAMING_LOCK_REASON = 'Locked while the answer is written: stop it to change Agent Mode, model, thinking or voice.';

export function ChatHeader(p: ChatHeaderProps) {
  const modes = modeOptions(p.status);
  const busy = p.pill.switching || p.pill.streaming;
  // Why the settings cannot change now: said beside them and on each locked control.
  const lockReason = p.locked && p.pill.streaming ? STREAMING_LOCK_REASON : null;
  const themeLabel = p.theme === 'dark' ? 'Switch to Alabaster Light Theme' : 'Switch to Obsidian Dark Theme';
  const cfg = p.spark?.config;
  const applianceTitle = p.applianceActive && cfg
    ? `Paired E2EE Spark Backend: ${cfg.applianceName ?? ''} (${cfg.nodeCount ?? 0} nodes · Zero-Retention)`
    : 'Pair a private DGX Spark / Acer GN100 / Mac Studio backend (E2EE, Zero-Retention)';
  return (
    <header className="chat-header">
      <div className="header-row">
        <label className="persona-picker">
          <span>Agent Mode</span>
          <select value={p.personaId} title={lockReason ?? p.activePreset?.name ?? ''} disabled={p.locked}
            onChange={(e) => p.onPersona(e.currentTarget.value)}>
            {p.presets.map((x) => <option key={x.id} value={x.id}>{x.name}</option>)}
          </select>
        </label>
        <div className="header-spacer" />
        <button type="button" className="header-button" title={themeLabel} aria-label={themeLabel} onClick={p.onToggleTheme}>
          {p.theme === 'dark' ? <Sun size={15} aria-hidden="true" /> : <Moon size={15} aria-hidden="true" />}
        </button>
        <button type="button" className={`header-button${p.applianceActive ? ' active' : ''}`} title={lockReason ?? applianceTitle}
          disabled={p.locked} onClick={p.onOpenSpark}>
          <Server size={15} aria-hidden="true" /> <span className="header-caption">{p.applianceActive ? 'Spark E2EE' : 'Spark'}</span>
        </button>
        <button type="button" className="header-button"
          title={lockReason ?? 'Browse Certified Models, 64 GB / 128 GB Flagship Tiers, and Local Model Storage'} disabled={p.locked}
          onClick={p.onOpenModels}>
          <Cpu size={15} aria-hidden="true" /> <span className="header-caption">Models</span>
        </button>
        <button type="button" className="header-button"
          title={p.privateActive ? 'Private Session is RAM-only and not saved to disk' : 'Choose where to save current chat as Markdown'}
          disabled={p.exportDisabled} onClick={p.onExport}>
          {p.exportFlash
            ? <><Check size={15} aria-hidden="true" /> <span className="header-caption">Exported!</span></>
            : <><Download size={15} aria-hidden="true" /> <span className="header-caption">Export Chat</span></>}
        </button>
        <div className={`status-pill${busy ? ' busy' : ' ready'}`} role="status" aria-live="polite" title={pillText(p.pill)}>
          <span className="pill-dot" aria-hidden="true" /><span className="pill-text">{pillText(p.pill)}</span>
        </div>
      </div>
      <div className="header-row second">
        <fieldset className="segmented" disabled={p.locked} title={lockReason ?? undefined}>
          <legend>Model</legend>
          <button type="button" className={`segment${modes.fastSelected ? ' selected' : ''}`} title={modes.fastTitle}
            aria-pressed={modes.fastSelected} onClick={() => modes.twoModes && p.onMode('fast')}>
            <Gauge size={13} aria-hidden="true" /> {modes.fastCaption}
          </button>
          <button type="button" className={`segment${modes.qualitySelected ? ' selected' : ''}${modes.qualityDisabled ? ' unavailable' : ''}`}
            title={modes.qualityTitle} aria-pressed={modes.qualitySelected} disabled={modes.qualityDisabled}
            onClick={() => p.onMode('quality')}>
            {modes.qualityDisabled ? <Ban size={13} aria-hidden="true" /> : <Sparkles size={13} aria-hidden="true" />} Quality
          </button>
        </fieldset>
        <ThinkingLevelControl value={p.thinkingLevel} disabled={p.locked} onChange={p.onThinkingLevel} />
        {p.voice}
        {lockReason !== null
          ? <p className="preset-description lock-reason" data-lock-reason="" title={lockReason}>{lockReason}</p>
          : <p className="preset-description" title={p.activePreset?.description ?? ''}>{p.activePreset?.description ?? ''}</p>}
      </div>
    </header>
  );
}
