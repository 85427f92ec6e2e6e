import type { ReactNode } from 'react';
import { ChatRuntimeBinding } from '../adapter/ChatRuntimeBinding';
import type { ThreadViewProps } from './threadViewProps';

// The chat-thread runtime of one thread view, fed through live references so a starting answer always
// sees the shell's latest persona, thinking level, attachments and pending images.
export function ThreadRuntime({ children, ...p }: ThreadViewProps & { children: ReactNode }) {
  const threadId = p.thread.id;
  return (
    <ChatRuntimeBinding
      initialMessages={p.initialMessages}
      olderCursor={p.olderCursor}
      loadOlder={p.loadOlderMessages}
      getPromptId={() => p.promptIdRef.current}
      getThinkingLevel={() => p.thinkingLevelRef.current}
      getAttachments={() => p.attachmentsRef.current}
      getPendingImages={p.getPendingImages}
      clearPendingImages={p.onClearPendingImages}
      onStreamingChange={p.onStreamingChange}
      onThinkingChange={p.onThinkingChange}
      onBackendUsed={p.onBackendUsed}
      onMetrics={p.onMetrics}
      onTurnStart={(userText, n) => p.onTurnStarted(threadId, userText, n)}
      onTurnComplete={(userText, answerText, n, reload, stopped) => p.onTurnPersisted(threadId, userText, answerText, n, reload, stopped)}>
      {children}
    </ChatRuntimeBinding>
  );
}
