import { useEffect, useRef } from 'react';
import icon from '../assets/quillet-icon-wing.png';
import { useOpenedOnce } from '../boot/modalDialog';

interface Props {
  open: boolean;
  alreadyAccepted: boolean;
  onAccept: () => void;
  onClose: () => void;
}

export function DisclaimerSplash({ open, alreadyAccepted, onAccept, onClose }: Props) {
  const ref = useRef<HTMLDialogElement>(null);
  const handlers = useRef({ onAccept, onClose });
  handlers.current = { onAccept, onClose };
  const drawn = useOpenedOnce(open);

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      dialog.returnValue = '';
      if (typeof dialog.showModal === 'function') dialog.showModal();
      else dialog.setAttribute('open', '');
    } else if (!open && dialog.open) {
      dialog.close();
    }
  }, [open]);

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const closed = () => {
      const value = dialog.returnValue;
      dialog.returnValue = '';
      if (value === 'accept') handlers.current.onAccept();
      else handlers.current.onClose();
    };
    dialog.addEventListener('close', closed);
    return () => dialog.removeEventListener('close', closed);
  }, []);

  return (
    <dialog ref={ref} className="disclaimer-dialog" aria-labelledby="disclaimer-title">
      {drawn && (
        <>
          <div className="disclaimer-brand">
            <img src={icon} width={20} height={20} alt="" />
            <span className="eyebrow">QUILLET · Stillwend (Beta)</span>
          </div>
          <h2 id="disclaimer-title">Terms, Disclaimers &amp; Stillwend Beta Notice</h2>
          <p className="lead">
            Stillwend is a beta that runs entirely on this device: the models, your chats and your documents stay on
            your machine.
          </p>
          <section className="notice">
            <h3>Disclaimer &amp; No Liability</h3>
            <ul>
              <li><strong>Provided “AS IS” without warranty:</strong> the software comes without warranty of any kind.</li>
              <li><strong>AI outputs may be inaccurate:</strong> answers can be wrong, incomplete or outdated; check them.</li>
              <li>
                <strong>No professional advice &amp; zero liability:</strong> nothing here is medical, legal or financial
                advice, and the author, coordinator, editor and affiliated organisations accept no liability whatsoever.
              </li>
            </ul>
          </section>
          <div className="tiles">
            <div className="tile">
              <h4>100% Local &amp; Private</h4>
              <p>Inference, document indexing and dictation run on this machine; nothing leaves it.</p>
            </div>
            <div className="tile">
              <h4>Copy/Paste vs. Attachments</h4>
              <p>
                Copy &amp; paste up to ~20,000 characters (~4,500 words) into a message. Attach longer reports as PDF, DOCX,
                TXT, MD, or CSV files for local search, up to 600,000 characters per document.
              </p>
            </div>
            <div className="tile">
              <h4>Fast / Quality, Thinking &amp; Voice Dictation (Experimental)</h4>
              <p>
                Switch between Fast and Quality models, choose the Thinking depth Off / Low / Medium / High, and use the Mic
                button for on-device English dictation.
              </p>
            </div>
          </div>
          <p className="credits">Built on open-source local inference.</p>
          <form method="dialog" className="dialog-actions">
            <button type="submit" value="close">Close</button>
            <button type="submit" value="accept" className="cta" autoFocus>
              {alreadyAccepted ? 'Done' : 'I Understand & Agree'}
            </button>
          </form>
        </>
      )}
    </dialog>
  );
}
