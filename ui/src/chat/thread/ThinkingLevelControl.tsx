export type ThinkingLevel = 'off' | 'low' | 'medium' | 'high';

export const THINKING_LEVELS: { value: ThinkingLevel; label: string }[] = [
  { value: 'off', label: 'Off' },
  { value: 'low', label: 'Low' },
  { value: 'medium', label: 'Med' },
  { value: 'high', label: 'High' },
];

export function ThinkingLevelControl({ value, disabled, onChange }: {
  value: ThinkingLevel; disabled: boolean; onChange: (v: ThinkingLevel) => void;
}) {
  return (
    <fieldset className="segmented" disabled={disabled}>
      <legend>Thinking</legend>
      {THINKING_LEVELS.map((l) => (
        <label key={l.value} className={`segment${value === l.value ? ' selected' : ''}`}>
          <input type="radio" name="thinking-level" value={l.value} checked={value === l.value}
            onChange={() => onChange(l.value)} />
          {l.label}
        </label>
      ))}
    </fieldset>
  );
}
