// The header's model switch (Fast / Quality): one switch at a time, never while an answer or dictation
// runs; a failed switch reads the status again so the header shows the model in force.
import { useCallback, useState } from 'react';
import { errorText } from '../../native/native';
import type { StatusView } from './statusView';

export interface ModelSwitchOptions {
  status: StatusView;
  switchMode: (mode: 'quality' | 'fast') => Promise<void>;
  loadStatus: () => Promise<void>;
  busy: boolean; // an answer or dictation runs
  clearRun: () => void;
  setError: (text: string | null) => void;
}

export function useModelSwitch({ status, switchMode, loadStatus, busy, clearRun, setError }: ModelSwitchOptions) {
  const [switching, setSwitching] = useState(false);
  const changeMode = useCallback(async (mode: 'quality' | 'fast') => {
    if (mode === status.modelMode || switching || busy) return;
    setError(null);
    setSwitching(true);
    try {
      await switchMode(mode);
      clearRun();
    } catch (e) {
      setError(errorText(e));
      void loadStatus().catch(() => undefined);
    } finally {
      setSwitching(false);
    }
  }, [busy, clearRun, loadStatus, setError, status.modelMode, switchMode, switching]);
  return { switching, changeMode };
}
