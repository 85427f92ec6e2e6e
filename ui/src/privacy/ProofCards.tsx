// The three proof cards: traffic sent, encryption at rest, forensic deletion and memory.
import { HardDriveDownload, Lock, Network } from 'lucide-react';
import { proofCards } from './privacyFormat';
import type { PrivacyStatus } from './privacyTypes';

const ICONS = { traffic: Network, storage: Lock, memory: HardDriveDownload } as const;

export function ProofCards({ status }: { status: PrivacyStatus | null }) {
  return (
    <section className="privacy-cards" aria-label="Verified privacy guarantees">
      {proofCards(status).map((card) => {
        const Icon = ICONS[card.key];
        return (
          <div key={card.key} className="privacy-card" data-card={card.key}>
            <h3><Icon size={15} aria-hidden="true" /> {card.heading}</h3>
            <p className="privacy-card-main">{card.main}</p>
            <p className="privacy-card-detail">{card.detail}</p>
          </div>
        );
      })}
    </section>
  );
}
