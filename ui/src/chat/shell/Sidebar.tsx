import { Check, Download, EyeOff, Info, Loader2, Lock, MonitorOff, Plus, RefreshCw, ShieldCheck, Trash2, WifiOff } from 'lucide-react';
import icon from '../../assets/quillet-icon-wing.png';
import { useEffect, useRef } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import type { ChatThread } from '../store/chatStore';
import type { PromptPreset } from './statusView';

export interface SidebarProps {
  // The listed chats, most recently used first, and whether more are stored beyond them.
  threads: ChatThread[];
  moreThreads: boolean;
  onMoreThreads: () => void;
  presets: PromptPreset[];
  currentId: string | null;
  locked: boolean;
  privateActive: boolean;
  exporting: boolean;
  exportAllFlash: boolean;
  appVersion: string;
  shieldOn: boolean;
  airGapOn: boolean;
  checking: boolean;
  updateDialogOpen: boolean;
  updateNote: string | null;
  onNewChat: () => void;
  onTogglePrivate: () => void;
  onExportAll: () => void;
  onSelect: (id: string) => void;
  onDelete: (id: string) => void;
  onOpenPrivacy: () => void;
  onOpenDelete: () => void;
  onCheckUpdates: () => void;
  onOpenDisclaimer: () => void;
}

const ROW_ESTIMATE = 46;
// How close to the last listed row the next page of the list is asked for.
const LOAD_AHEAD = 30;

// The saved chats, of which only the rows in view (and a few beyond) are built; the next page of the
// list is read as its end nears.
function ThreadList(p: SidebarProps) {
  const personaName = (id: string) => p.presets.find((x) => x.id === id)?.name ?? 'General Assistant';
  const scroller = useRef<HTMLElement | null>(null);
  const virtualizer = useVirtualizer({
    count: p.threads.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_ESTIMATE,
    // Rows are built in the first render, at estimated sizes, before the list's own height is read.
    initialRect: { width: 0, height: typeof window === 'undefined' ? 0 : window.innerHeight },
    overscan: 8,
    gap: 2,
    getItemKey: (index) => p.threads[index]?.id ?? index,
  });
  const items = virtualizer.getVirtualItems();
  const lastShown = items[items.length - 1]?.index ?? 0;
  const { moreThreads, onMoreThreads, threads } = p;
  useEffect(() => {
    if (moreThreads && threads.length - lastShown < LOAD_AHEAD) onMoreThreads();
  }, [moreThreads, onMoreThreads, threads.length, lastShown]);
  return (
    <nav ref={scroller} className="thread-list scroller" aria-label="Saved chats">
      <div className="thread-list-rows" style={{ height: virtualizer.getTotalSize(), position: 'relative', flexShrink: 0 }}>
        {items.map((item) => {
          const t = p.threads[item.index];
          const current = t.id === p.currentId;
          return (
            <div key={item.key} data-index={item.index} ref={virtualizer.measureElement} className={`thread-row${current ? ' current' : ''}`}
              style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${item.start}px)` }}>
              <button type="button" className="thread-select" aria-current={current ? 'true' : undefined} disabled={p.locked}
                onClick={() => p.onSelect(t.id)}>
                <span className="thread-title">{t.title}</span>
                <span className="thread-persona">{personaName(t.promptId)}</span>
              </button>
              <button type="button" className="thread-delete icon-button" aria-label={`Delete ${t.title}`} disabled={p.locked}
                onClick={() => p.onDelete(t.id)}>
                <Trash2 size={14} aria-hidden="true" />
              </button>
            </div>
          );
        })}
      </div>
    </nav>
  );
}

export function Sidebar(p: SidebarProps) {
  return (
    <aside className="sidebar" aria-label="Conversation history">
      <div className="sidebar-top">
        <div className="brand">
          <img src={icon} alt="" width={22} height={22} />
          <span>QUILLET · Stillwend (Beta)</span>
        </div>
        <button type="button" className="sidebar-new cta" disabled={p.locked} onClick={p.onNewChat}>
          <Plus size={16} aria-hidden="true" /> New Chat
        </button>
        <div className="sidebar-row">
          <button type="button" className={`sidebar-private${p.privateActive ? ' active' : ''}`} aria-pressed={p.privateActive}
            title="Start a RAM-only Private Session (zero history saved to disk)" disabled={p.locked} onClick={p.onTogglePrivate}>
            <EyeOff size={14} aria-hidden="true" /> {p.privateActive ? 'Private Session Active' : 'Private Session'}
          </button>
          <button type="button" className="sidebar-export-all" title="Choose where to save all conversations as Markdown"
            disabled={p.locked || p.exporting || p.threads.length === 0} onClick={p.onExportAll}>
            {p.exportAllFlash ? <><Check size={14} aria-hidden="true" /> Exported All!</> : <><Download size={14} aria-hidden="true" /> Export All Chats</>}
          </button>
        </div>
      </div>
      <ThreadList {...p} />
      <div className="sidebar-footer">
        <button type="button" className="privacy-button"
          title="Open Privacy Shield, Screen-Share Lock, Air-Gap Mode, and Network Proof" onClick={p.onOpenPrivacy}>
          <ShieldCheck size={15} aria-hidden="true" /> Privacy Shield · AES-256
          {p.shieldOn && <span className="badge" aria-label="Screen-Share Shield active"><MonitorOff size={11} aria-hidden="true" /></span>}
          {p.airGapOn && <span className="badge" aria-label="Air-Gap Mode active"><WifiOff size={11} aria-hidden="true" /></span>}
        </button>
        <button type="button" className="link-button sidebar-wipe-link" disabled={p.locked} onClick={p.onOpenDelete}>
          <Lock size={12} aria-hidden="true" /> Delete all local data
        </button>
        <div className="version-row">
          <span className="version-tag">{p.appVersion && `v${p.appVersion}`}</span>
          <button type="button" className="link-button" disabled={p.checking || p.updateDialogOpen} onClick={p.onCheckUpdates}>
            {p.checking ? <><Loader2 size={12} className="spin" aria-hidden="true" /> Checking...</> : <><RefreshCw size={12} aria-hidden="true" /> Check updates</>}
          </button>
        </div>
        <div className="update-note" role="status" aria-live="polite">{p.updateNote ?? ''}</div>
        <button type="button" className="link-button" onClick={p.onOpenDisclaimer}>
          <Info size={12} aria-hidden="true" /> Disclaimers &amp; credits
        </button>
      </div>
    </aside>
  );
}
