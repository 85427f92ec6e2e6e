import { ActionBarPrimitive, MessagePrimitive, useAuiState } from '@assistant-ui/react';
import { Check, Copy, RotateCcw } from 'lucide-react';
import { AnswerMarkdown } from './MarkdownText';
import { useLiveAnswer } from '../adapter/liveAnswers';

interface TextPart { type: string; text?: string }

function useMessageText(): string {
  return useAuiState((s) =>
    (s.message.content as readonly TextPart[])
      .filter((p) => p.type === 'text')
      .map((p) => p.text ?? '')
      .join(''),
  );
}

export function UserMessageRow() {
  const text = useMessageText();
  return (
    <MessagePrimitive.Root className="msg-row msg-user">
      <div className="msg-bubble user-bubble">{text}</div>
    </MessagePrimitive.Root>
  );
}

function CopyLabel() {
  const copied = useAuiState((s) => s.message.isCopied);
  return copied ? <><Check size={14} aria-hidden="true" /> Copied</> : <><Copy size={14} aria-hidden="true" /> Copy</>;
}

// The growing text and the error box: the only part of an answer row that changes per token. While
// the answer is written its text comes from the live answers, not the runtime.
function AnswerBody() {
  const id = useAuiState((s) => s.message.id);
  const running = useAuiState((s) => s.message.status?.type === 'running');
  const live = useLiveAnswer(id, running);
  const stored = useMessageText();
  const text = live ?? stored;
  const error = useAuiState((s) => {
    const st = s.message.status as { type?: string; reason?: string; error?: unknown } | undefined;
    if (st?.type !== 'incomplete' || st.reason !== 'error') return null;
    const e = st.error;
    if (e instanceof Error) return e.message;
    if (typeof e === 'string') return e;
    return e == null ? 'Local inference error' : String(e);
  });
  const stopped = useAuiState((s) => {
    const st = s.message.status as { type?: string; reason?: string } | undefined;
    return st?.type === 'incomplete' && st.reason === 'cancelled';
  });
  return (
    <div className="msg-bubble assistant-bubble">
      <AnswerMarkdown text={text} streaming={running} />
      {error !== null && <div className="error-banner" role="alert">{error}</div>}
      {stopped && <div className="msg-stopped">Answer stopped</div>}
    </div>
  );
}

export function AssistantMessageRow() {
  const isLast = useAuiState((s) => s.message.isLast);
  return (
    <MessagePrimitive.Root className="msg-row msg-assistant">
      <AnswerBody />
      <ActionBarPrimitive.Root className={`msg-actions${isLast ? ' last' : ''}`} hideWhenRunning autohide="not-last">
        <ActionBarPrimitive.Copy className="msg-action" aria-label="Copy response" copiedDuration={1500}>
          <CopyLabel />
        </ActionBarPrimitive.Copy>
        {isLast && (
          <ActionBarPrimitive.Reload className="msg-action" aria-label="Regenerate response">
            <RotateCcw size={14} aria-hidden="true" /> Retry
          </ActionBarPrimitive.Reload>
        )}
      </ActionBarPrimitive.Root>
    </MessagePrimitive.Root>
  );
}
