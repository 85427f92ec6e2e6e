// The hardware row: tier badge and this machine's memory, cores and accelerator; on a machine with a GPU
// also the device, and where the loaded model runs on it.
import { Cpu } from 'lucide-react';
import { ChecklistRow } from './ChecklistRow';
import { gpuLine, hardwareLine, offloadLine } from './bootDerive';
import type { BootStatus } from './statusTypes';

interface Props {
  status: BootStatus;
}

export function HardwareRow({ status }: Props) {
  const gpu = gpuLine(status.hardware);
  const offload = offloadLine(status);
  return (
    <ChecklistRow rowKey="hardware" icon={<Cpu size={18} />} title="Hardware & Acceleration" badge={status.modelPlan.tierLabel} mark="ok">
      <p className="boot-detail" data-detail="hardware">{hardwareLine(status.hardware)}</p>
      {gpu && <p className="boot-detail" data-detail="gpu">{gpu}</p>}
      {offload && <p className="boot-detail" data-detail="offload">{offload}</p>}
    </ChecklistRow>
  );
}
