// What the chat shell hands one thread view (and its runtime).
import type { MutableRefObject } from 'react';
import type { ChatMessage, ChatThread, ThreadAttachment } from '../store/chatStore';
import type { PendingImage } from '../intake/images';
import type { GenerationMetrics, PromptPreset } from '../shell/statusView';
import type { Backend } from '../shell/shellText';
import type { ThinkingLevel } from './ThinkingLevelControl';
import type { TurnRecord } from '../adapter/chatModelAdapter';

export interface ThreadViewProps {
  thread: ChatThread;
  initialMessages: ChatMessage[];
  attachments: ThreadAttachment[];
  pendingImages: PendingImage[];
  activePreset: PromptPreset | null;
  // The header's model captions for the empty thread's hint ("Fast / Quality" or "Compact / Quality").
  modeCaptions?: string;
  promptIdRef: MutableRefObject<string>;
  thinkingLevelRef: MutableRefObject<ThinkingLevel>;
  attachmentsRef: MutableRefObject<ThreadAttachment[]>;
  getPendingImages: () => PendingImage[];
  onClearPendingImages: () => void;
  isStreaming: boolean;
  isThinking: boolean;
  switchingMode: boolean;
  attachmentBusy: boolean;
  attachmentError: string | null;
  visionSupported: boolean;
  visionReady: boolean;
  visionSizeMb: number | null;
  visionBusy: boolean;
  visionProgress: string | null;
  airGapEnabled: boolean;
  sparkActive: boolean;
  voiceStatus: unknown;
  onStreamingChange: (on: boolean) => void;
  onThinkingChange: (on: boolean) => void;
  onMetrics: (m: GenerationMetrics) => void;
  onBackendUsed: (b: Backend) => void;
  onTurnStarted: (threadId: string, userText: string, userTurnIndex: number) => Promise<TurnRecord | null>;
  onTurnPersisted: (threadId: string, userText: string, answerText: string, userTurnIndex: number, reload: boolean, stopped: boolean) => Promise<void>;
  onVoiceBusyChange: (busy: boolean) => void;
  onVoiceReadyChange: (status: unknown) => void;
  onUploadFiles: (files: File[]) => void;
  onAddImageFiles: (files: File[]) => Promise<unknown>;
  onAttachPastedText: (text: string) => Promise<boolean>;
  onRemoveAttachment: (id: string) => void;
  onRemovePendingImage: (id: string) => void;
  onEnableVision: () => void;
  onClearAttachmentError: () => void;
}
