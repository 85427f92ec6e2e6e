// Turning offline vision on: the projector is downloaded and verified by the core, its progress shown
// above the composer; the status that follows comes back as the app's new status.
import { useCallback, useRef, useState } from 'react';
import { errorText, invokeCommand, listenEvent } from '../../native/native';
import type { AppStatus } from '../../app/types';

export interface VisionSetupOptions {
  streaming: boolean;
  setStatus: (status: AppStatus) => void;
  loadStatus: () => Promise<void>;
  setIntakeError: (text: string | null) => void;
}

export function useVisionSetup({ streaming, setStatus, loadStatus, setIntakeError }: VisionSetupOptions) {
  const [visionBusy, setVisionBusy] = useState(false);
  const [visionProgress, setVisionProgress] = useState<string | null>(null);
  const visionBusyRef = useRef(false);
  visionBusyRef.current = visionBusy;
  const enableVision = useCallback(async () => {
    if (visionBusyRef.current || streaming) return;
    setVisionBusy(true);
    setIntakeError(null);
    setVisionProgress('Preparing SHA-256 verified offline vision projector...');
    let unlisten: (() => void) | null = null;
    try {
      unlisten = await listenEvent<{ phase?: string; displayName?: string; percent?: number }>('model-download-progress', (ev) => {
        const d = ev.payload ?? {};
        if (d.phase === 'downloading') setVisionProgress(`Downloading ${d.displayName ?? ''} (${Math.round(d.percent ?? 0)}%)...`);
        else if (d.phase === 'verifying') setVisionProgress('Verifying vision projector SHA-256...');
        else if (d.phase === 'complete') setVisionProgress('Loading offline vision projector...');
        else if (d.phase === 'error' || d.phase === 'cancelled') setVisionProgress(null);
      }).catch(() => null);
      const next = await invokeCommand<AppStatus>('download_vision_projector');
      setStatus(next);
      setVisionProgress(null);
    } catch (e) {
      setVisionProgress(null);
      setIntakeError(errorText(e));
      void loadStatus().catch(() => undefined);
    } finally {
      unlisten?.();
      setVisionBusy(false);
    }
  }, [loadStatus, setStatus, streaming, setIntakeError]);
  return { visionBusy, visionProgress, enableVision };
}
