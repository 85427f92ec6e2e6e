// The hardware row: tier badge and this machine's memory, cores and accelerator.
import { Cpu } from 'lucide-react';
import { ChecklistRow } from './ChecklistRow';
import { hardwareLine } from './bootDerive';
import type { HardwareProfile } from './statusTypes';

interface Props {
  hardware: HardwareProfile;
  tierLabel: string;
}

export function HardwareRow({ hardware, tierLabel }: Props) {
  return (
    <ChecklistRow rowKey="hardware" icon={<Cpu size={18} />} title="Hardware & Acceleration" badge={tierLabel} mark="ok">
      <p className="boot-detail" data-detail="hardware">{hardwareLine(hardware)}</p>
    </ChecklistRow>
  );
}
