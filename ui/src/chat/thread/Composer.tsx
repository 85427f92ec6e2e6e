import { ComposerPrimitive, useAui, useAuiState } from '@assistant-ui/react';
import { Loader2, Paperclip, SendHorizontal, Square } from 'lucide-react';
import { useMemo, useRef, type ClipboardEvent, type KeyboardEvent, type ReactNode } from 'react';
import { pastedImageName } from '../intake/images';
import { FOOTER_LINE, footerState } from './composerFooter';
import { useStopAnswer } from '../adapter/ChatRuntimeBinding';

const PICKER_ACCEPT =
  '.pdf,.docx,.txt,.md,.markdown,.csv,.tsv,.json,.jsonl,.yaml,.yml,.toml,.xml,.html,.htm,.log,.rs,.ts,.tsx,.js,.jsx,.py,.go,.java,.c,.cpp,.h,.hpp,.sql,.sh,.css,.png,.jpg,.jpeg,.bmp,.gif,.webp';

export interface ComposerProps {
  personaName: string | null;
  isStreaming: boolean;
  switchingMode: boolean;
  attachmentBusy: boolean;
  visionBusy: boolean;
  dictationIdle: boolean;
  onUploadFiles: (files: File[]) => void;
  onAddImageFiles: (files: File[]) => Promise<unknown>;
  onAttachPastedText: (text: string) => Promise<boolean>;
  // Bars above the form (image previews, vision notices, documents, notice line).
  above?: ReactNode;
  // The microphone button's slot, left of Send / Stop.
  mic?: ReactNode;
}

export function Composer(p: ComposerProps) {
  const aui = useAui();
  const text = useAuiState((s) => s.composer.text);
  const empty = useAuiState((s) => s.composer.isEmpty);
  const fileInput = useRef<HTMLInputElement>(null);
  const footer = useMemo(() => footerState(text), [text]);
  const sendBlocked = !p.dictationIdle || p.switchingMode || p.visionBusy || p.attachmentBusy;
  const stop = useStopAnswer();

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Escape' && p.isStreaming && !e.nativeEvent.isComposing) {
      // Escape stops a running answer, like Stop.
      e.preventDefault();
      stop();
      return;
    }
    if (e.key !== 'Enter') return;
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (e.shiftKey) return;
    // Enter never inserts a line; it sends only when nothing blocks it.
    e.preventDefault();
    if (sendBlocked || p.isStreaming) return;
    e.currentTarget.closest('form')?.requestSubmit();
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    if (p.isStreaming || p.visionBusy) return;
    const at = Date.now();
    const images: File[] = [];
    for (const item of Array.from(e.clipboardData?.items ?? [])) {
      if (item.kind !== 'file' || !item.type.startsWith('image/')) continue;
      const file = item.getAsFile();
      if (!file) continue;
      const type = file.type || item.type || 'image/png';
      images.push(new File([file], pastedImageName(file.name, type, at, images.length + 1), { type }));
    }
    if (images.length === 0) return;
    e.preventDefault();
    void p.onAddImageFiles(images);
  };

  const moveToAttachment = async () => {
    if (await p.onAttachPastedText(text)) aui.composer.setText('');
  };

  return (
    <div className="composer-stack">
      {p.above}
      <ComposerPrimitive.Root className="composer-form">
        <input ref={fileInput} type="file" multiple hidden accept={PICKER_ACCEPT}
          onChange={(e) => {
            const files = Array.from(e.currentTarget.files ?? []);
            e.currentTarget.value = '';
            if (files.length > 0) p.onUploadFiles(files);
          }} />
        <button type="button" className="composer-icon"
          title="Attach documents (PDF/DOCX/TXT/MD/CSV) or images (PNG/JPG) — you can also paste screenshots"
          aria-label="Attach documents or images" disabled={p.attachmentBusy || p.isStreaming}
          onClick={() => fileInput.current?.click()}>
          {p.attachmentBusy ? <Loader2 size={18} className="spin" aria-hidden="true" /> : <Paperclip size={18} aria-hidden="true" />}
        </button>
        <ComposerPrimitive.Input className="composer-input" aria-label="Message input" rows={1} maxRows={8}
          autoFocus submitMode="none" addAttachmentOnPaste={false} cancelOnEscape={false}
          placeholder={`Message ${p.personaName ?? 'Stillwend'}... (paste screenshots or attach files)`}
          onKeyDown={onKeyDown} onPaste={onPaste} />
        <div className="composer-actions">
          {p.mic}
          {p.isStreaming ? (
            <button type="button" className="composer-send stop" aria-label="Stop generating" onClick={stop}>
              <Square size={16} aria-hidden="true" />
            </button>
          ) : (
            <button type="submit" className="composer-send" aria-label="Send message" disabled={sendBlocked || empty}>
              <SendHorizontal size={18} aria-hidden="true" />
            </button>
          )}
        </div>
      </ComposerPrimitive.Root>
      <div className="composer-footer">
        {footer.warning !== null && (
          <div className="paste-warning" role="status" aria-live="polite">
            <span>{footer.warning}</span>
            <button type="button" disabled={p.attachmentBusy || p.isStreaming} onClick={() => void moveToAttachment()}>
              {p.attachmentBusy ? 'Converting...' : 'Move Paste to Local RAG Attachment'}
            </button>
          </div>
        )}
        <div className="footer-line">
          <span>{FOOTER_LINE}</span>
          {footer.counter !== null && <span className={`char-counter${footer.counterWarn ? ' warn' : ''}`}>{footer.counter}</span>}
        </div>
      </div>
    </div>
  );
}
