// The no-liability line with the link to the full terms, and the acceptance checkbox or pill.
import { CircleCheck } from 'lucide-react';

interface Props {
  accepted: boolean;
  agreed: boolean;
  onAgreed: (value: boolean) => void;
  openDisclaimer: () => void;
}

export function DisclaimerGate({ accepted, agreed, onAgreed, openDisclaimer }: Props) {
  return (
    <section className="boot-disclaimer">
      <p>
        <strong>Disclaimer &amp; No Liability:</strong> Provided “AS IS” without warranty. Local AI outputs may be
        inaccurate and are not professional advice.{' '}
        <button type="button" className="sw-link" onClick={openDisclaimer}>Read full terms</button>
      </p>
      <div className="boot-disclaimer-line">
        {accepted ? (
          <span className="boot-accepted-pill"><CircleCheck size={14} aria-hidden="true" /> Disclaimer accepted</span>
        ) : (
          <label className="boot-agree">
            <input type="checkbox" checked={agreed} onChange={(e) => onAgreed(e.target.checked)} />
            I understand &amp; agree to the no-liability disclaimer
          </label>
        )}
        <span className="boot-credits">Local inference by llama.cpp · Made by QUILLET</span>
      </div>
    </section>
  );
}
