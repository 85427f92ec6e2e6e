// The panic wipe bar: what it does, its shortcut and the danger button.
import { LoaderCircle, Siren } from 'lucide-react';

interface Props {
  running: boolean;
  disabled: boolean;
  onPanic: () => void;
}

export function PanicBar({ running, disabled, onPanic }: Props) {
  return (
    <section className="privacy-panic">
      <div>
        <h3>Panic Wipe RAM &amp; Ephemeral Session</h3>
        <p>
          Immediately stops generation, clears ephemeral messages &amp; attachments, and resets the in-process LLM KV
          cache (<kbd>Ctrl</kbd> + <kbd>Shift</kbd> + <kbd>Delete</kbd>).
        </p>
      </div>
      <button type="button" className="sw-danger" disabled={disabled} onClick={onPanic}>
        {running ? <LoaderCircle size={16} className="sw-spin" aria-hidden="true" /> : <Siren size={16} aria-hidden="true" />}
        Panic Wipe Now
      </button>
    </section>
  );
}
