// Which of the shell's dialogs is open, and the count of all stored chats read as the delete-everything
// dialog opens (until it is read, the dialog counts the listed ones).
import { useCallback, useState } from 'react';
import * as store from '../store/chatStore';

export function useShellDialogs() {
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [privacyOpen, setPrivacyOpen] = useState(false);
  const [sparkOpen, setSparkOpen] = useState(false);
  const [modelsOpen, setModelsOpen] = useState(false);
  const [threadTotal, setThreadTotal] = useState<number | null>(null);
  const openDelete = useCallback(() => {
    setDeleteOpen(true);
    setThreadTotal(null);
    void store.countThreads().then(setThreadTotal, () => undefined);
  }, []);
  return {
    deleteOpen, openDelete, closeDelete: useCallback(() => setDeleteOpen(false), []), threadTotal,
    privacyOpen, openPrivacy: useCallback(() => setPrivacyOpen(true), []), closePrivacy: useCallback(() => setPrivacyOpen(false), []),
    sparkOpen, openSpark: useCallback(() => setSparkOpen(true), []), closeSpark: useCallback(() => setSparkOpen(false), []),
    modelsOpen, openModels: useCallback(() => setModelsOpen(true), []), closeModels: useCallback(() => setModelsOpen(false), []),
  };
}

export type ShellDialogState = ReturnType<typeof useShellDialogs>;
