// The pre-flight screen shown until the chat may open: hardware, the planned model (download, import, load),
// the optional voice model, the update check and the disclaimer gate. The status snapshot of the App root is
// the only truth; this screen keeps nothing but its own flags.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { BootScreenProps } from './bootScreenProps';
import { errorText, getAppVersion, invokeCommand, listenEvent } from '../native/native';
import { checkForAppUpdateOncePerStart, UPDATES_NOT_CONFIGURED, type AppUpdate } from '../update/updateCheck';
import { UpdateInstallDialog } from '../update/UpdateInstallDialog';
import { BootHeader } from './BootHeader';
import { AirGapBanner } from './AirGapBanner';
import { BootPrivacyDialog } from './BootPrivacyDialog';
import { HardwareRow } from './HardwareRow';
import { ModelRow } from './ModelRow';
import { VoiceRow } from './VoiceRow';
import { UpdateRow } from './UpdateRow';
import { DisclaimerGate } from './DisclaimerGate';
import { OpenButton } from './OpenButton';
import {
  checkingRow, downloadPercent, isLoaded, officialLink, openButtonLabel, upToDateRow, wantsEngineStart,
  type BusyFlags, type UpdateRowState,
} from './bootDerive';
import { bootStatus, type DownloadProgress, type ModelMode } from './statusTypes';
import './common.css';
import './boot.css';

const LINK_COPIED_MS = 2200;

const airGapOnRow = (v: string): UpdateRowState => ({ phase: 'offline', detail: `v${v} · Air-Gap Mode active (0 outbound requests made).` });
const airGapOffRow = (v: string): UpdateRowState => ({
  phase: 'ok',
  basis: 'unchecked',
  detail: `v${v} · Air-Gap Mode disabled — model downloads and updates can proceed.`,
});

interface PrivacyFlags {
  airGapEnabled: boolean;
}

export function BootScreen(props: BootScreenProps) {
  const { disclaimerAccepted, acceptDisclaimer, loadStatus, switchMode, openDisclaimer, enterChat } = props;
  const status = bootStatus(props.status);

  const [downloading, setDownloading] = useState(status.downloadInProgress === true);
  const [importing, setImporting] = useState(false);
  const [loading, setLoading] = useState(false);
  const [switching, setSwitching] = useState(false);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [error, setError] = useState<string | null>(status.sidecar.lastError ?? null);
  const [notice, setNotice] = useState<string | null>(null);
  const [linkCopied, setLinkCopied] = useState(false);
  const [voiceBusy, setVoiceBusy] = useState(false);
  const [voiceNotice, setVoiceNotice] = useState<string | null>(null);
  const [voiceError, setVoiceError] = useState<string | null>(null);
  const [version, setVersion] = useState(''); // the shell's answer; no version of the page's own
  const [airGap, setAirGap] = useState(false);
  const [disablingAirGap, setDisablingAirGap] = useState(false);
  const [privacyOpen, setPrivacyOpen] = useState(false);
  const [update, setUpdate] = useState<AppUpdate | null>(null);
  const [updateDialogOpen, setUpdateDialogOpen] = useState(false);
  const [updateRow, setUpdateRow] = useState<UpdateRowState>(checkingRow);
  const [agreed, setAgreed] = useState(disclaimerAccepted);

  const downloadCallActive = useRef(false);
  const engineStartActive = useRef(false);
  const actionActive = useRef(false); // import or mode switch
  const voiceActive = useRef(false);
  // One automatic engine start per arming: mounting arms it, and so does every action that clears the
  // error. A start that returns without loading the planned model therefore never repeats by itself.
  const autoStartArmed = useRef(true);
  const alive = useRef(true);

  const flags: BusyFlags = { downloading, importing, loading, switching };
  const loaded = isLoaded(status);
  const percent = downloadPercent(status, progress);
  const canOpen = loaded && agreed;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => setAgreed(disclaimerAccepted), [disclaimerAccepted]);

  useEffect(() => {
    if (!downloadCallActive.current) setDownloading(status.downloadInProgress === true);
  }, [status.downloadInProgress]);

  // Download events; payloads after unmount are dropped with the subscription.
  useEffect(() => {
    let active = true;
    const unlisteners: Array<() => void> = [];
    const keep = (p: Promise<() => void>) =>
      p.then((off) => (active ? unlisteners.push(off) : off())).catch(() => undefined);
    keep(
      listenEvent<DownloadProgress>('model-download-progress', ({ payload }) => {
        if (!active) return;
        setProgress(payload);
        if (payload.phase === 'error') {
          if (!downloadCallActive.current) setDownloading(false);
          setError(payload.message || 'Download failed');
        } else if (payload.phase === 'complete' || payload.phase === 'cancelled') {
          if (!downloadCallActive.current) setDownloading(false);
        }
      }),
    );
    keep(
      listenEvent<DownloadProgress>('voice-download-progress', ({ payload }) => {
        if (!active) return;
        if (payload.phase === 'downloading') {
          setVoiceNotice(`Downloading ${payload.displayName} (${Number(payload.percent).toFixed(0)}%)...`);
        } else if (payload.phase === 'verifying') {
          setVoiceNotice(`Verifying SHA-256 (${payload.filename})...`);
        }
      }),
    );
    return () => {
      active = false;
      unlisteners.forEach((off) => off());
    };
  }, []);

  // The update row: version, the Air-Gap flag, then the check unless Air-Gap Mode is on.
  useEffect(() => {
    let active = true;
    void (async () => {
      const v = await getAppVersion();
      if (!active) return;
      setVersion(v);
      let gap = false;
      try {
        gap = (await invokeCommand<PrivacyFlags>('get_privacy_status')).airGapEnabled === true;
      } catch {
        gap = false;
      }
      if (!active) return;
      setAirGap(gap);
      if (gap) {
        setUpdate(null);
        setUpdateRow(airGapOnRow(v));
        return;
      }
      const outcome = await checkForAppUpdateOncePerStart();
      if (!active) return;
      if (outcome.status === 'up_to_date') {
        setUpdateRow(upToDateRow(v));
      } else if (outcome.status === 'available') {
        setUpdate(outcome.update);
        setUpdateRow({
          phase: 'available',
          detail: `Optional update v${outcome.update.version} available — install now or continue opening Stillwend.`,
        });
      } else if (outcome.reason === UPDATES_NOT_CONFIGURED) {
        setUpdateRow({ phase: 'ok', basis: 'unchecked', detail: `v${v} · ${outcome.reason}` });
      } else {
        setUpdateRow({ phase: 'offline', detail: `v${v} · ${outcome.reason}` });
      }
    })();
    return () => {
      active = false;
    };
  }, []);

  const startEngine = useCallback(async () => {
    if (engineStartActive.current) return;
    engineStartActive.current = true;
    autoStartArmed.current = false; // every start, automatic or not, uses up the arming
    setError(null);
    setLoading(true);
    try {
      await invokeCommand('start_inference_engine');
      await loadStatus();
    } catch (e) {
      if (alive.current) setError(errorText(e));
      await loadStatus().catch(() => undefined);
    } finally {
      engineStartActive.current = false;
      if (alive.current) setLoading(false);
    }
  }, [loadStatus]);

  // Automatic load of an installed planned model.
  useEffect(() => {
    if (!autoStartArmed.current) return;
    if (!wantsEngineStart(status, flags, error) || engineStartActive.current) return;
    autoStartArmed.current = false;
    void startEngine();
  });

  const download = async () => {
    if (downloadCallActive.current) return;
    downloadCallActive.current = true;
    autoStartArmed.current = true;
    setError(null);
    setDownloading(true);
    let ok = false;
    try {
      await invokeCommand('start_model_download', { includeDraft: true });
      await loadStatus();
      ok = true;
    } catch (e) {
      const text = errorText(e);
      if (alive.current && !text.toLowerCase().includes('paused by user')) setError(text);
      await loadStatus().catch(() => undefined);
    } finally {
      downloadCallActive.current = false;
      if (alive.current) setDownloading(false);
    }
    if (ok && alive.current) await startEngine();
  };

  const pause = () => {
    void invokeCommand('cancel_model_download').catch(() => undefined);
  };

  const importModel = async () => {
    if (downloading || loading || switching || importing || actionActive.current) return;
    actionActive.current = true;
    autoStartArmed.current = true;
    setError(null);
    setNotice(null);
    setImporting(true);
    try {
      const answer = await invokeCommand<{ modelName: string; mode: string } | null>('import_certified_model');
      if (answer) {
        if (alive.current) setNotice(`Verified SHA-256 & imported ${answer.modelName} (${answer.mode} profile).`);
        await loadStatus();
      }
    } catch (e) {
      if (alive.current) setError(errorText(e));
      await loadStatus().catch(() => undefined);
    } finally {
      actionActive.current = false;
      if (alive.current) setImporting(false);
    }
  };

  const changeMode = async (mode: ModelMode) => {
    if (mode === status.modelMode || downloading || loading || switching || actionActive.current) return;
    actionActive.current = true;
    autoStartArmed.current = true;
    setError(null);
    setProgress(null);
    setSwitching(true);
    try {
      await switchMode(mode);
    } catch (e) {
      if (alive.current) setError(errorText(e));
      await loadStatus().catch(() => undefined);
    } finally {
      actionActive.current = false;
      if (alive.current) setSwitching(false);
    }
  };

  const copyLink = async () => {
    const url = officialLink(status);
    if (url === null) return;
    try {
      await navigator.clipboard.writeText(url);
      setLinkCopied(true);
      window.setTimeout(() => {
        if (alive.current) setLinkCopied(false);
      }, LINK_COPIED_MS);
    } catch {
      // clipboard refused: nothing to show
    }
  };

  const chooseVoice = async (profile: string) => {
    if (voiceBusy || voiceActive.current || profile === status.voice.profile) return;
    voiceActive.current = true;
    setVoiceError(null);
    try {
      await invokeCommand('set_voice_profile', { profile });
      await loadStatus();
    } catch (e) {
      if (alive.current) setVoiceError(errorText(e));
    } finally {
      voiceActive.current = false;
    }
  };

  const downloadVoice = async () => {
    if (voiceBusy || voiceActive.current) return;
    voiceActive.current = true;
    setVoiceError(null);
    setVoiceBusy(true);
    setVoiceNotice(`Downloading ${status.voice.modelName}...`);
    try {
      await invokeCommand('download_voice_model');
      if (alive.current) setVoiceNotice(null);
      await loadStatus();
    } catch (e) {
      if (alive.current) {
        setVoiceError(errorText(e));
        setVoiceNotice(null);
      }
    } finally {
      voiceActive.current = false;
      if (alive.current) setVoiceBusy(false);
    }
  };

  const disableAirGap = async () => {
    if (disablingAirGap) return;
    setDisablingAirGap(true);
    try {
      const answer = await invokeCommand<PrivacyFlags>('set_air_gap_mode', { enabled: false });
      if (!alive.current) return;
      const stillOn = answer.airGapEnabled === true;
      setAirGap(stillOn);
      autoStartArmed.current = true;
      setError(null);
      if (!stillOn) setUpdateRow(airGapOffRow(version));
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setDisablingAirGap(false);
    }
  };

  // Air-Gap Mode switched in Privacy Shield: the banner and the update row follow.
  const followAirGap = (on: boolean) => {
    if (on === airGap) return;
    setAirGap(on);
    if (on) setUpdate(null);
    setUpdateRow(on ? airGapOnRow(version) : airGapOffRow(version));
    if (!on) {
      autoStartArmed.current = true;
      setError(null);
    }
  };

  const skipUpdate = () => {
    if (update === null) return;
    const skipped = update.version;
    setUpdate(null);
    setUpdateRow({ phase: 'ok', basis: 'skipped', detail: `Skipped v${skipped} for now · You can update anytime from the sidebar.` });
  };

  const closeUpdateDialog = () => {
    setUpdateDialogOpen(false);
    if (updateRow.phase === 'ok' && updateRow.detail.startsWith('Up to date')) setUpdate(null);
  };

  const open = () => {
    if (!canOpen) return;
    if (!disclaimerAccepted) acceptDisclaimer();
    enterChat();
  };

  return (
    <div className="setup-shell boot-shell sw-scope">
      <div className="setup-card boot-card" data-screen="boot">
        <BootHeader version={version} openDisclaimer={openDisclaimer} openPrivacy={() => setPrivacyOpen(true)} />
        {airGap && <AirGapBanner disabling={disablingAirGap} onDisable={() => void disableAirGap()} />}
        <ul className="boot-checklist">
          <HardwareRow status={status} />
          <ModelRow status={status} flags={flags} progress={progress} percent={percent} error={error} notice={notice}
            linkCopied={linkCopied} onSwitch={(m) => void changeMode(m)} onRetryLoad={() => void startEngine()}
            onDownload={() => void download()} onPause={pause} onImport={() => void importModel()}
            onCopyLink={() => void copyLink()} />
          <VoiceRow voice={status.voice} busy={voiceBusy} notice={voiceNotice} error={voiceError}
            onProfile={(p) => void chooseVoice(p)} onDownload={() => void downloadVoice()} />
          <UpdateRow row={updateRow} updateVersion={update?.version ?? null}
            onInstall={() => setUpdateDialogOpen(true)} onSkip={skipUpdate} />
        </ul>
        <DisclaimerGate accepted={disclaimerAccepted} agreed={agreed} onAgreed={setAgreed} openDisclaimer={openDisclaimer} />
        <OpenButton canOpen={canOpen} label={openButtonLabel(status, flags, agreed)} onOpen={open} />
      </div>
      {update !== null && (
        <UpdateInstallDialog open={updateDialogOpen} version={update.version} notes={update.body}
          onClose={closeUpdateDialog} onUpToDate={() => setUpdateRow(upToDateRow(version))}
          onInstallFailed={loadStatus} />
      )}
      <BootPrivacyDialog open={privacyOpen} onClose={() => setPrivacyOpen(false)} onAirGapChanged={followAirGap}
        loadStatus={loadStatus} />
    </div>
  );
}
