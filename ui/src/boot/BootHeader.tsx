// The boot card's header: brand, version pill, disclaimer and Privacy Shield links, title and subtitle.
import icon from '../assets/quillet-icon-wing.png';

interface Props {
  version: string;
  openDisclaimer: () => void;
  openPrivacy: () => void;
}

export function BootHeader({ version, openDisclaimer, openPrivacy }: Props) {
  return (
    <header className="boot-header">
      <div className="boot-brand-line">
        <img src={icon} width={20} height={20} alt="" />
        <span className="eyebrow">QUILLET · Stillwend (Beta)</span>
        <span className="boot-version-pill">{version ? `v${version} Beta` : 'Beta'}</span>
        <button type="button" className="sw-link boot-terms-link" onClick={openDisclaimer}>
          Full Disclaimers &amp; Credits
        </button>
        <button type="button" className="sw-link boot-privacy-link" onClick={openPrivacy}
          title="Open Privacy Shield, Screen-Share Lock, Air-Gap Mode, and Network Proof">
          Privacy Shield
        </button>
      </div>
      <h1>Pre-Flight Verification &amp; Startup (Beta)</h1>
      <p className="subtitle">
        Stillwend runs entirely on this device. Before chat opens, this machine's hardware and the local model's
        integrity are verified.
      </p>
    </header>
  );
}
