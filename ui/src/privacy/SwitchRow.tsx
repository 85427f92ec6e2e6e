// One privacy control: title, a one-line description and a switch.
import type { ReactNode } from 'react';

interface Props {
  id: string;
  title: string;
  description: ReactNode;
  checked: boolean;
  disabled: boolean;
  onChange: (value: boolean) => void;
}

export function SwitchRow({ id, title, description, checked, disabled, onChange }: Props) {
  return (
    <div className="privacy-switch-row" data-switch={id}>
      <div className="privacy-switch-text">
        <span className="privacy-switch-title" id={`${id}-title`}>{title}</span>
        <span className="privacy-switch-desc">{description}</span>
      </div>
      <button type="button" role="switch" aria-checked={checked} aria-labelledby={`${id}-title`} disabled={disabled}
        className={`privacy-switch${checked ? ' privacy-switch-on' : ''}`} onClick={() => onChange(!checked)}>
        <span className="privacy-switch-knob" />
      </button>
    </div>
  );
}
