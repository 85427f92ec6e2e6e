// The three privacy switches: private session, screen-share shield and Air-Gap Mode.
import { SwitchRow } from './SwitchRow';
import { screenShieldHasNoEffect } from './privacyFormat';
import type { PrivacyStatus } from './privacyTypes';

interface Props {
  status: PrivacyStatus | null;
  ephemeralActive: boolean;
  controlsLocked: boolean;
  actionRunning: boolean;
  onToggleEphemeral: () => void;
  onScreenShield: (enabled: boolean) => void;
  onAirGap: (enabled: boolean) => void;
}

export function PrivacyControls(props: Props) {
  const { status, ephemeralActive, controlsLocked, actionRunning } = props;
  const shieldNote = screenShieldHasNoEffect();
  return (
    <section className="privacy-controls" aria-label="Active privacy controls">
      <SwitchRow id="privacy-ephemeral" title="Private Session (No History Saved)"
        description="RAM-only Pellory Room mode. Messages and attachments never touch SQLite and vanish on close or Panic Wipe."
        checked={ephemeralActive} disabled={controlsLocked || actionRunning} onChange={() => props.onToggleEphemeral()} />
      <SwitchRow id="privacy-screen" title="Screen-Share Privacy Shield"
        description={
          <>
            Hides this window from screen sharing and OS screen recording.
            {shieldNote && (
              <strong className="privacy-platform-note">
                {' '}Not available on Linux: X11 and Wayland offer no way to keep a window out of screen capture, so
                the shield cannot be turned on here.
              </strong>
            )}
          </>
        }
        checked={status?.screenShieldEnabled === true} disabled={actionRunning} onChange={props.onScreenShield} />
      <SwitchRow id="privacy-airgap" title="Air-Gap Mode (Hard Block All Outbound Network)"
        description="Blocks every outbound request of the app (model downloads, signed catalog checks, updates and voice downloads) until you turn it off."
        checked={status?.airGapEnabled === true} disabled={actionRunning} onChange={props.onAirGap} />
    </section>
  );
}
