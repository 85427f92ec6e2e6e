// The model row's buttons while the planned model is not loaded: load, pause, download or resume, import, link.
import { Copy, Download, FileUp, LoaderCircle, Pause, RefreshCw } from 'lucide-react';
import { useRef } from 'react';
import { useKeepFocus } from './keepFocus';
import { downloadButtonLabel, officialLink, unpublishedDigestText, type BusyFlags } from './bootDerive';
import type { BootStatus } from './statusTypes';

// Where a certified build comes from, in words that hold for a user of the package (which ships no
// README) as well as for someone building from the source.
export const CERTIFY_HINT =
  'Models are certified when the app is built: certified builds come from the publisher of Stillwend, built with ' +
  'the published files’ SHA-256 digests. Install a certified release, or, building from the source, certify the ' +
  'files as its README says (section “Certifying a release”).';

interface Props {
  status: BootStatus;
  flags: BusyFlags;
  linkCopied: boolean;
  onRetryLoad: () => void;
  onDownload: () => void;
  onPause: () => void;
  onImport: () => void;
  onCopyLink: () => void;
}

export function ModelActions({ status, flags, linkCopied, onRetryLoad, onDownload, onPause, onImport, onCopyLink }: Props) {
  const engineBusy = flags.loading || flags.switching || flags.importing;
  const ready = status.modelReadiness.primaryReady;
  const link = officialLink(status);
  const unpublished = unpublishedDigestText(status);
  const group = useRef<HTMLDivElement>(null);
  // A pressed button often goes away (Download becomes Pause): focus stays with the model's actions,
  // or moves to the open button once there are none.
  useKeepFocus(group, () => document.querySelector<HTMLElement>('button.boot-open:not([disabled])'));
  return (
    <div className="boot-actions" data-actions="model" ref={group} tabIndex={-1}>
      {ready ? (
        !engineBusy && (
          <button type="button" className="cta" onClick={onRetryLoad}>
            <RefreshCw size={16} aria-hidden="true" /> Retry SHA-256 Check &amp; Load
          </button>
        )
      ) : flags.downloading ? (
        <button type="button" onClick={onPause}>
          <Pause size={16} aria-hidden="true" /> Pause Download
        </button>
      ) : unpublished !== null ? (
        <p className="boot-refusal" role="status" data-state="no-digest">
          {unpublished} {CERTIFY_HINT}
        </p>
      ) : (
        <button type="button" className="cta" disabled={engineBusy} onClick={onDownload}>
          <Download size={16} aria-hidden="true" /> {downloadButtonLabel(status)}
        </button>
      )}
      {/* Without a published digest an import can only be refused, and a copied link leads to such a file. */}
      {!flags.downloading && unpublished === null && (
        <button type="button" disabled={engineBusy} onClick={onImport}
          title="Import a certified .gguf model you already downloaded (verified by SHA-256)">
          {flags.importing ? <LoaderCircle size={16} className="sw-spin" aria-hidden="true" /> : <FileUp size={16} aria-hidden="true" />}
          {flags.importing ? 'Verifying & Importing...' : 'Import Certified .gguf'}
        </button>
      )}
      {!flags.downloading && unpublished === null && link !== null && (
        <button type="button" onClick={onCopyLink}
          title="Copy the official certified model download URL for manual browser or USB download">
          <Copy size={16} aria-hidden="true" /> {linkCopied ? 'Official Link Copied' : 'Copy Official Download Link'}
        </button>
      )}
    </div>
  );
}
