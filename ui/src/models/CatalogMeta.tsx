// The strip under the header: tier and machine, disk used by local models, catalog version and source.
import type { HardwareProfile } from '../boot/statusTypes';
import type { CatalogStatus } from './catalogTypes';
import { catalogLine, formatGb, tierLine } from './modelFormat';

export function CatalogMeta({ catalog, hardware }: { catalog: CatalogStatus | null; hardware: HardwareProfile }) {
  return (
    <div className="model-meta">
      <span>{tierLine(catalog, hardware)}</span>
      <span>Local Models Disk: {formatGb(catalog?.totalInstalledBytes ?? 0)}</span>
      <span>{catalogLine(catalog)}</span>
    </div>
  );
}
