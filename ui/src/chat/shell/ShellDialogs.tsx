// The shell's dialogs: delete everything, the update installer, the privacy shield, the appliance
// pairing and the certified models; the close warning watches the running answer and private session.
import type { AppStatus } from '../../app/types';
import type { HardwareProfile } from '../../boot/statusTypes';
import { UpdateInstallDialog } from '../../update/UpdateInstallDialog';
import { PrivacyShieldDialog } from '../../privacy/PrivacyShieldDialog';
import { SparkApplianceDialog } from '../../spark/SparkApplianceDialog';
import { CertifiedModelsDialog } from '../../models/CertifiedModelsDialog';
import type { KnownUpdate } from '../notices/useUpdateNotices';
import { DeleteEverythingDialog } from './DeleteEverythingDialog';
import { CloseWarningDialog } from './CloseWarningDialog';
import type { ShellDialogState } from './useShellDialogs';
import type { PrivacyStatus, SparkStatus } from './statusView';

export interface ShellDialogsProps {
  dialogs: ShellDialogState;
  status: AppStatus;
  streaming: boolean;
  privateActive: boolean;
  controlsLocked: boolean;
  airGap: boolean;
  listedThreads: number;
  exporting: boolean;
  runExportAll: () => Promise<{ path: string } | null>;
  deleteEverything: () => Promise<void>;
  updates: { known: KnownUpdate | null; dialogOpen: boolean; closeDialog: () => void; onUpToDate: () => void };
  loadStatus: () => Promise<void>;
  setStatus: (status: AppStatus) => void;
  togglePrivate: () => void;
  panicWipe: () => Promise<void>;
  onPrivacyChanged: (p: PrivacyStatus) => void;
  onSparkStatusChanged: (s: SparkStatus) => void;
  clearRun: () => void;
}

export function ShellDialogs(p: ShellDialogsProps) {
  const d = p.dialogs;
  return (
    <>
      <CloseWarningDialog streaming={p.streaming} privateSession={p.privateActive} />
      <DeleteEverythingDialog open={d.deleteOpen} threadCount={d.threadTotal ?? p.listedThreads} exporting={p.exporting}
        onBackup={async () => (await p.runExportAll())?.path ?? null} onDeleteEverything={p.deleteEverything}
        onClose={d.closeDelete} />
      {p.updates.known && (
        <UpdateInstallDialog open={p.updates.dialogOpen} version={p.updates.known.version} notes={p.updates.known.body}
          onClose={p.updates.closeDialog} onUpToDate={p.updates.onUpToDate} onInstallFailed={p.loadStatus} />
      )}
      <PrivacyShieldDialog open={d.privacyOpen} ephemeralActive={p.privateActive} controlsLocked={p.controlsLocked}
        onClose={d.closePrivacy} onToggleEphemeral={p.togglePrivate} onPanicWipe={p.panicWipe}
        onPrivacyChanged={p.onPrivacyChanged} />
      <SparkApplianceDialog open={d.sparkOpen} airGapEnabled={p.airGap} onClose={d.closeSpark}
        onSparkStatusChanged={p.onSparkStatusChanged} />
      <CertifiedModelsDialog open={d.modelsOpen} hardware={p.status.hardware as HardwareProfile} controlsLocked={p.controlsLocked}
        onClose={d.closeModels}
        onModelActivated={(next: AppStatus) => { p.setStatus(next); p.clearRun(); }}
        onModelLoadFailed={p.loadStatus} />
    </>
  );
}
