// Pure steps of the install dialog: how a progress payload moves the phase, the busy label, the notes line.
import type { UpdateDownloadProgress } from './updateCheck';

export type InstallPhase = 'idle' | 'verifying' | 'downloading' | 'installing';

export interface InstallProgressState {
  phase: InstallPhase;
  percent: number | null;
}

export function progressStep(payload: UpdateDownloadProgress): InstallProgressState {
  const percent = typeof payload.percent === 'number' && Number.isFinite(payload.percent) ? payload.percent : null;
  if (percent !== null && percent >= 100) return { phase: 'installing', percent: 100 };
  return { phase: 'downloading', percent };
}

export function installStatusText(phase: InstallPhase, percent: number | null): string {
  if (phase === 'verifying') return 'Verifying...';
  if (phase === 'installing') return 'Installing & Restarting...';
  return percent !== null ? `Downloading ${Math.round(percent)}%` : 'Downloading...';
}

export const NOTES_LIMIT = 220;

// The first line of the release notes, at most 220 characters (counted as code points).
export function notesHeadline(notes: string | null | undefined): string | null {
  if (!notes) return null;
  const first = notes.split(/\r?\n/, 1)[0] ?? '';
  const chars = Array.from(first);
  const line = chars.length > NOTES_LIMIT ? chars.slice(0, NOTES_LIMIT).join('') : first;
  return line.trim() === '' ? null : line;
}
