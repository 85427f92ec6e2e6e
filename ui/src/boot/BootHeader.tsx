// The boot card's header: brand, version pill, disclaimer link, title and subtitle.
import icon from '../assets/quillet-icon-wing.png';

interface Props {
  version: string;
  openDisclaimer: () => void;
}

export function BootHeader({ version, openDisclaimer }: Props) {
  return (
    <header className="boot-header">
      <div className="boot-brand-line">
        <img src={icon} width={20} height={20} alt="" />
        <span className="eyebrow">QUILLET · Stillwend (Beta)</span>
        <span className="boot-version-pill">v{version} Beta</span>
        <button type="button" className="sw-link boot-terms-link" onClick={openDisclaimer}>
          Full Disclaimers &amp; Credits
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
