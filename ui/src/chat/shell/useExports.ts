// Export of the open chat and of every chat as Markdown: one export at a time, a short "Exported!" on
// the button that started it, and a toast with the saved file's place (or the failure).
import { useCallback, useRef, useState } from 'react';
import { invokeCommand } from '../../native/native';
import type { ChatThread } from '../store/chatStore';
import type { ExportToastState } from '../notices/Notices';
import { exportAllChats, exportOneChat } from './exportActions';
import { flowError } from './shellText';
import type { SetTimer } from './useShellTimers';
import type { PromptPreset } from './statusView';

const EXPORT_FLASH_MS = 2600;
const TOAST_MS = 9000;

export interface ExportsOptions {
  storedCurrent: ChatThread | null;
  privateActive: boolean;
  presets: PromptPreset[];
  threads: ChatThread[];
  setTimer: SetTimer;
}

export function useExports({ storedCurrent, privateActive, presets, threads, setTimer }: ExportsOptions) {
  const [exporting, setExporting] = useState(false);
  const [exportFlash, setExportFlash] = useState(false);
  const [exportAllFlash, setExportAllFlash] = useState(false);
  const [toast, setToast] = useState<ExportToastState | null>(null);
  const exportingRef = useRef(false);

  const flash = useCallback((which: 'one' | 'all') => {
    if (which === 'one') {
      setExportFlash(true);
      setTimer('flash-one', EXPORT_FLASH_MS, () => setExportFlash(false));
    } else {
      setExportAllFlash(true);
      setTimer('flash-all', EXPORT_FLASH_MS, () => setExportAllFlash(false));
    }
  }, [setTimer]);

  const showToast = useCallback((t: ExportToastState) => {
    setToast(t);
    setTimer('toast', TOAST_MS, () => setToast(null));
  }, [setTimer]);

  const exportCurrent = useCallback(async () => {
    if (!storedCurrent || privateActive || exportingRef.current) return;
    exportingRef.current = true;
    setExporting(true);
    try {
      const path = await exportOneChat(storedCurrent, presets);
      if (path !== null) {
        flash('one');
        showToast({ title: 'Chat Exported Successfully', detail: path, path, error: false });
      }
    } catch (e) {
      showToast({ title: 'Export Failed', detail: flowError(e, 'Failed to export chat.'), path: null, error: true });
    } finally {
      exportingRef.current = false;
      setExporting(false);
    }
  }, [flash, presets, privateActive, showToast, storedCurrent]);

  // Every stored chat into one file (also the delete-everything dialog's backup); null when cancelled.
  const runExportAll = useCallback(async () => {
    if (threads.length === 0 || exportingRef.current) return null;
    exportingRef.current = true;
    setExporting(true);
    try {
      return await exportAllChats(presets);
    } finally {
      exportingRef.current = false;
      setExporting(false);
    }
  }, [presets, threads]);

  const exportAll = useCallback(async () => {
    if (threads.length === 0 || exportingRef.current) return;
    try {
      const r = await runExportAll();
      if (r) {
        flash('all');
        showToast({ title: `Exported All ${r.threads} Chats (${r.messages} Messages)`, detail: r.path, path: r.path, error: false });
      }
    } catch (e) {
      showToast({ title: 'Export Failed', detail: flowError(e, 'Failed to export all chats.'), path: null, error: true });
    }
  }, [flash, runExportAll, showToast, threads.length]);

  const reveal = useCallback((filePath: string) => {
    void invokeCommand('reveal_exported_file', { filePath }).catch(() => undefined);
  }, []);

  return { exporting, exportFlash, exportAllFlash, toast, dismissToast: () => setToast(null), exportCurrent, runExportAll, exportAll, reveal };
}
