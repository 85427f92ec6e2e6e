// One row of the pre-flight checklist: icon, title, state badge and details, marked ok, warning or action.
import type { ReactNode } from 'react';

export type RowMark = 'ok' | 'warning' | 'action';

interface Props {
  icon: ReactNode;
  title: string;
  badge: string;
  mark: RowMark;
  rowKey: string;
  children?: ReactNode;
}

export function ChecklistRow({ icon, title, badge, mark, rowKey, children }: Props) {
  return (
    <li className={`boot-row boot-row-${mark}`} data-row={rowKey}>
      <span className="boot-row-icon" aria-hidden="true">{icon}</span>
      <div className="boot-row-body">
        <div className="boot-row-head">
          <h3>{title}</h3>
          <span className={`boot-badge boot-badge-${mark}`} data-badge={rowKey}>{badge}</span>
        </div>
        {children}
      </div>
    </li>
  );
}
