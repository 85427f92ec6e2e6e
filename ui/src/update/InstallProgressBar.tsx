// The install dialog's progress block: label, percent and a bar that runs without a value when none is known.
interface Props {
  label: string;
  percent: number | null;
}

export function InstallProgressBar({ label, percent }: Props) {
  return (
    <div className="update-progress">
      <div className="update-progress-line">
        <span>{label}</span>
        {percent !== null && <span className="update-progress-value">{Math.round(percent)}%</span>}
      </div>
      {percent !== null ? (
        <progress max={100} value={Math.min(100, Math.max(0, percent))} aria-label={label} />
      ) : (
        <progress aria-label={label} />
      )}
    </div>
  );
}
