// The update check and install calls: the native updater does the work, these turn its answers into
// outcomes the screens show.
import { errorText, invokeCommand, isDesktopShell, listenEvent } from '../native/native';
import { RELEASE_HOST } from './releaseHost';

export interface AppUpdate {
  version: string;
  date: string | null;
  body: string | null;
}

export type UpdateCheckOutcome =
  | { status: 'available'; update: AppUpdate }
  | { status: 'up_to_date' }
  | { status: 'unavailable'; reason: string };

export interface UpdateDownloadProgress {
  downloadedBytes: number;
  totalBytes: number | null;
  percent: number | null;
}

interface UpdateCheckResult {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
}

// No connection is attempted without an update key.
export const UPDATES_NOT_CONFIGURED = 'Updates not configured in this build (no update key; nothing was checked).';

export const OUTSIDE_SHELL_REASON = 'The desktop updater runs only inside the Stillwend desktop shell.';

// The short reason shown for a check that got no answer, chosen from the failure's text.
export function updateUnavailableReason(failure: string): string {
  if (failure.includes('Air-Gap Mode')) return 'Air-Gap Mode is enabled (updates paused).';
  if (failure.includes('no update public key is configured')) return UPDATES_NOT_CONFIGURED;
  if (failure.includes('404') || failure.includes('OWNER/REPO')) return `No release manifest published on ${RELEASE_HOST} yet.`;
  return `Offline or ${RELEASE_HOST} unreachable.`;
}

export async function checkForAppUpdate(): Promise<UpdateCheckOutcome> {
  if (!isDesktopShell()) return { status: 'unavailable', reason: OUTSIDE_SHELL_REASON };
  try {
    const answer = await invokeCommand<UpdateCheckResult | null>('check_signed_update');
    if (answer === null || answer === undefined) return { status: 'up_to_date' };
    return {
      status: 'available',
      update: { version: answer.version, date: answer.date ?? null, body: answer.body ?? null },
    };
  } catch (e) {
    return { status: 'unavailable', reason: updateUnavailableReason(errorText(e)) };
  }
}

// The automatic checks of one start (the boot screen's at each showing, the chat screen's after it
// opens) share one request to the release host: the first one asks, the others read its outcome. A
// check the user asks for always asks again.
let startCheck: Promise<UpdateCheckOutcome> | null = null;

export function checkForAppUpdateOncePerStart(): Promise<UpdateCheckOutcome> {
  startCheck ??= checkForAppUpdate();
  return startCheck;
}

// Tests only: forget the start's check.
export function forgetStartCheck(): void {
  startCheck = null;
}

export type InstallAnswer = { status?: string } | null;

export async function installAppUpdate(onProgress: (p: UpdateDownloadProgress) => void): Promise<InstallAnswer> {
  const unlisten = await listenEvent<UpdateDownloadProgress>('update-download-progress', (e) => onProgress(e.payload));
  try {
    return await invokeCommand<InstallAnswer>('verify_and_install_update');
  } finally {
    unlisten();
  }
}
