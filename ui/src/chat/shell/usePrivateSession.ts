// The private session: a thread held in memory only, with its own attachments, shown instead of the
// stored chat while it is on.
import { useCallback, useRef, useState } from 'react';
import * as store from '../store/chatStore';
import type { ChatThread, ThreadAttachment } from '../store/chatStore';

export function ephemeralThread(promptId: string): ChatThread {
  const now = Date.now();
  return { id: `ephemeral-${store.newRecordId()}`, title: 'Private Session (Not Saved)', promptId, createdAt: now, updatedAt: now };
}

export function usePrivateSession() {
  const [privateThread, setPrivateThread] = useState<ChatThread | null>(null);
  const [privateAttachments, setPrivateAttachments] = useState<ThreadAttachment[]>([]);
  const privateActive = privateThread !== null;
  const privateRef = useRef(privateActive);
  privateRef.current = privateActive;
  const leavePrivate = useCallback(() => {
    setPrivateThread(null);
    setPrivateAttachments([]);
  }, []);
  return { privateThread, setPrivateThread, privateAttachments, setPrivateAttachments, privateActive, privateRef, leavePrivate };
}

export type PrivateSession = ReturnType<typeof usePrivateSession>;
