// The certified model catalog from the chat screen: every model with its size, context, hardware needs and
// badges; download with pause and resume, switch, delete, and the signed catalog refresh. Every operation is a
// native command; the dialog only shows their answers and the download events.
import { useEffect, useRef, useState } from 'react';
import { LoaderCircle, PackageCheck, RefreshCw, X } from 'lucide-react';
import type { AppStatus } from '../app/types';
import { errorText, invokeCommand, listenEvent } from '../native/native';
import { useModalDialog } from '../boot/modalDialog';
import { bootStatus, type DownloadProgress, type HardwareProfile } from '../boot/statusTypes';
import { RELEASE_HOST } from '../update/releaseHost';
import type { CatalogStatus } from './catalogTypes';
import { CatalogMeta } from './CatalogMeta';
import { DownloadBar } from './DownloadBar';
import { ModelCard } from './ModelCard';
import { usableFirst } from './modelFormat';
import '../boot/common.css';
import './models.css';

export interface CertifiedModelsDialogProps {
  open: boolean;
  hardware: HardwareProfile;
  controlsLocked: boolean;
  onClose: () => void;
  onModelActivated: (status: AppStatus) => void;
  onModelLoadFailed: () => Promise<void>;
}

export function CertifiedModelsDialog(props: CertifiedModelsDialogProps) {
  const { open, hardware, controlsLocked } = props;
  const ref = useRef<HTMLDialogElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const [catalog, setCatalog] = useState<CatalogStatus | null>(null);
  const [loading, setLoading] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [downloadingId, setDownloadingId] = useState<string | null>(null);
  const [operatingId, setOperatingId] = useState<string | null>(null);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(props);
  live.current = props;
  const busyRef = useRef(false);
  // Raised at every opening and closing: catalog answers of an earlier opening are dropped.
  const opening = useRef(0);
  const busy = downloadingId !== null || operatingId !== null;
  busyRef.current = busy;

  useModalDialog(ref, {
    open,
    busy,
    lightDismiss: true,
    initialFocus: closeButton,
    onClose: () => {
      if (!busyRef.current) live.current.onClose();
    },
  });

  const fetchCatalog = async (mine: number) => {
    const next = await invokeCommand<CatalogStatus>('get_model_catalog');
    if (opening.current === mine) setCatalog(next);
  };

  const reloadCatalog = async () => {
    const mine = opening.current;
    try {
      await fetchCatalog(mine);
    } catch (e) {
      if (opening.current === mine) setError((prev) => prev ?? errorText(e));
    }
  };

  useEffect(() => {
    opening.current += 1;
    if (!open) return;
    const mine = opening.current;
    setInfo(null);
    setError(null);
    setLoading(true);
    fetchCatalog(mine)
      .catch((e) => {
        if (opening.current === mine) setError(errorText(e));
      })
      .finally(() => {
        if (opening.current === mine) setLoading(false);
      });
  }, [open]);

  // Download events, heard only while the dialog is open.
  useEffect(() => {
    if (!open) return;
    let active = true;
    let off: (() => void) | null = null;
    listenEvent<DownloadProgress>('model-download-progress', ({ payload }) => {
      if (active) setProgress(payload);
    })
      .then((unlisten) => (active ? (off = unlisten) : unlisten()))
      .catch(() => undefined);
    return () => {
      active = false;
      off?.();
    };
  }, [open]);

  const blocked = () => busyRef.current || live.current.controlsLocked;

  const download = async (modelId: string) => {
    if (blocked()) return;
    busyRef.current = true;
    setDownloadingId(modelId);
    setProgress(null);
    setInfo(null);
    setError(null);
    try {
      await invokeCommand('download_certified_model', { modelId, includeDraft: true });
      await reloadCatalog();
      setInfo('Model downloaded and SHA-256 verified! Click Use Model to activate it.');
    } catch (e) {
      const text = errorText(e);
      if (text.toLowerCase().includes('paused by user')) {
        setError(null);
        setInfo('Download paused — click Resume anytime.');
      } else {
        setError(text);
      }
      await reloadCatalog();
    } finally {
      setDownloadingId(null);
      setProgress(null);
    }
  };

  const pause = () => {
    void invokeCommand('cancel_model_download').catch(() => undefined);
  };

  const useModel = async (modelId: string) => {
    if (blocked()) return;
    busyRef.current = true;
    setOperatingId(modelId);
    setInfo(null);
    setError(null);
    try {
      const status = await invokeCommand<AppStatus>('select_certified_model', { modelId });
      live.current.onModelActivated(status);
      await reloadCatalog();
      setInfo(`Loaded ${bootStatus(status).modelPlan.primary.displayName} (SHA-256 verified).`);
    } catch (e) {
      setError(errorText(e));
      await live.current.onModelLoadFailed().catch(() => undefined);
    } finally {
      setOperatingId(null);
    }
  };

  const remove = async (modelId: string, displayName: string) => {
    if (blocked()) return;
    busyRef.current = true;
    setOperatingId(modelId);
    setInfo(null);
    setError(null);
    try {
      // `notice` names the files that stay on disk because another installed model still uses them.
      const next = await invokeCommand<CatalogStatus & { notice?: string }>('delete_installed_model', { modelId });
      setCatalog(next);
      await live.current.onModelLoadFailed().catch(() => undefined);
      setInfo(typeof next.notice === 'string' && next.notice !== '' ? next.notice : `Removed ${displayName} from local storage.`);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setOperatingId(null);
    }
  };

  const refresh = async () => {
    if (refreshing || busyRef.current) return;
    const mine = opening.current;
    setRefreshing(true);
    setInfo(null);
    setError(null);
    try {
      const next = await invokeCommand<CatalogStatus>('refresh_signed_catalog');
      if (opening.current !== mine) return;
      setCatalog(next);
      setInfo(`Ed25519 signature verified — catalog v${next.catalogVersion} is up to date.`);
    } catch (e) {
      if (opening.current === mine) setError(errorText(e));
    } finally {
      setRefreshing(false);
    }
  };

  const actionsDisabled = busy || controlsLocked;
  const showBar = downloadingId !== null && progress !== null;

  return (
    <dialog ref={ref} className="sw-dialog sw-scope models-dialog" aria-labelledby="models-title" data-dialog="models">
      <header className="sw-dialog-head">
        <PackageCheck size={22} className="models-head-icon" aria-hidden="true" />
        <div className="sw-head-text">
          <h2 id="models-title">Certified Models &amp; Local Storage</h2>
          <p>Every model is pinned by SHA-256 and verified locally. Upgrade RAM/GPU to unlock higher-tier 31B–128 GB models.</p>
        </div>
        <button type="button" className="models-refresh" disabled={refreshing || busy} onClick={() => void refresh()}
          title={`Explicitly fetch and verify the Ed25519-signed model catalog from ${RELEASE_HOST}`}>
          <RefreshCw size={15} className={refreshing ? 'sw-spin' : undefined} aria-hidden="true" /> Check for New Models
        </button>
        <button ref={closeButton} type="button" className="sw-icon-button" aria-label="Close Certified Models Drawer"
          disabled={busy} onClick={() => ref.current?.close()}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <div className="sw-dialog-body">
        <CatalogMeta catalog={catalog} hardware={hardware} />
        {info !== null && <p className="sw-info" role="status">{info}</p>}
        {error !== null && <p className="sw-error" role="alert">{error}</p>}
        {showBar && <DownloadBar progress={progress} onPause={pause} />}
        {loading && catalog === null ? (
          <p className="models-loading"><LoaderCircle size={16} className="sw-spin" aria-hidden="true" /> Loading certified model catalog...</p>
        ) : (
          <ul className="model-cards">
            {usableFirst(catalog?.models ?? []).map((m) => (
              <ModelCard key={m.entry.id} model={m} hardware={hardware} actionsDisabled={actionsDisabled}
                downloading={downloadingId === m.entry.id} operating={operatingId === m.entry.id}
                onDownload={() => void download(m.entry.id)} onUse={() => void useModel(m.entry.id)}
                onDelete={() => void remove(m.entry.id, m.entry.displayName)} />
            ))}
          </ul>
        )}
      </div>
    </dialog>
  );
}
