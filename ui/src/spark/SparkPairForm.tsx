// The pairing form (address and one-time code) and how to start the runner on the appliance.
import type { FormEvent, RefObject } from 'react';
import { Link2, Loader2 } from 'lucide-react';
import { NOT_INITIALIZED } from './sparkTypes';

interface Props {
  address: string;
  code: string;
  desktopFingerprint: string | null;
  pairing: boolean;
  disabled: boolean;
  addressRef: RefObject<HTMLInputElement | null>;
  onAddress: (value: string) => void;
  onCode: (value: string) => void;
  onSubmit: () => void;
}

const START_COMMAND =
  'quillet-spark-runner serve --listen 0.0.0.0:9443 --upstream http://127.0.0.1:8888/v1 --model-id qwen3-235b --appliance-name "Acer GN100 Spark Cluster" --nodes 4';

const inputAids = { autoComplete: 'off', autoCapitalize: 'off', autoCorrect: 'off', spellCheck: false } as const;

export function canSubmitPairing(address: string, code: string, disabled: boolean): boolean {
  return !disabled && address.trim() !== '' && code.trim() !== '';
}

export function SparkPairForm(p: Props) {
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (canSubmitPairing(p.address, p.code, p.disabled)) p.onSubmit();
  };
  const laptopId = p.desktopFingerprint === NOT_INITIALIZED ? 'Created on first pair' : (p.desktopFingerprint || '—');
  return (
    <>
      <form className="spark-form" noValidate onSubmit={submit} data-spark="pair-form">
        <label className="spark-field">
          <span>Spark Runner Address (LAN IP, <code>.local</code>, or Tailscale <code>ts.net</code>)</span>
          <input ref={p.addressRef} type="url" name="baseUrl" required value={p.address} disabled={p.disabled} {...inputAids}
            placeholder="http://10.0.0.42:9443 or https://spark-gn100.tailnet-example.ts.net:9443"
            onChange={(e) => p.onAddress(e.currentTarget.value)} />
        </label>
        <label className="spark-field">
          <span>One-Time 6-Word Pairing Code (printed by <code>quillet-spark-runner</code>)</span>
          <input type="text" name="pairingCode" className="spark-mono" required value={p.code} disabled={p.disabled} {...inputAids}
            placeholder="amber-river-falcon-cedar-orbit-lantern" onChange={(e) => p.onCode(e.currentTarget.value)} />
        </label>
        <div className="spark-form-foot">
          <span className="spark-laptop-id">Laptop ID: <code data-fp="laptop">{laptopId}</code></span>
          <button type="submit" className="cta" disabled={!canSubmitPairing(p.address, p.code, p.disabled)}>
            {p.pairing
              ? <><Loader2 size={14} className="sw-spin" aria-hidden="true" /> Pairing &amp; Verifying...</>
              : <><Link2 size={14} aria-hidden="true" /> Pair &amp; Verify Attestation</>}
          </button>
        </div>
      </form>
      <section className="spark-start">
        <p>Start on your DGX Spark / Acer GN100 / Mac Studio:</p>
        <pre className="spark-command"><code>{START_COMMAND}</code></pre>
      </section>
    </>
  );
}
