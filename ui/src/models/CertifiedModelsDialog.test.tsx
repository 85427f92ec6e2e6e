import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CertifiedModelsDialog } from './CertifiedModelsDialog';
import type { CatalogModelStatus, CatalogStatus } from './catalogTypes';
import { flush } from '../flush.testkit';
import { viewEachTest } from '../view.testkit';

const row = (id: string, over: Partial<CatalogModelStatus> = {}): CatalogModelStatus => ({
  entry: { id, displayName: `Model ${id}`, expectedSizeBytes: 2 * 1024 ** 3, recommendedCtx: 16384, minRamGb: 8, requiresGpu: false, summary: '' },
  installed: true, installedBytes: 2 * 1024 ** 3, partialBytes: 0, compatible: true, incompatibilityReason: null, active: false,
  recommendedForDevice: false, ...over,
});
const catalog: CatalogStatus = {
  catalogVersion: '1', source: 'builtin', hardwareTierLabel: 'Tier C', totalInstalledBytes: 4 * 1024 ** 3,
  models: [row('a', { active: true }), row('b')],
};
const hardware = { totalRamGb: 24, physicalCpuCores: 8, isAppleSilicon: false, hasGpuAcceleration: false, gpuSummary: 'CPU-only' };

let answer: (cmd: string) => Promise<unknown>;
let listed: CatalogStatus;
const view = viewEachTest((cmd) => (cmd === 'get_model_catalog' ? Promise.resolve(listed) : cmd === 'plugin:event|listen' ? Promise.resolve(1) : answer(cmd)));

beforeEach(() => {
  listed = catalog;
});

function render(over: { onModelActivated?: (s: unknown) => void; onModelLoadFailed?: () => Promise<void>; onClose?: () => void } = {}) {
  act(() => {
    view.root.render(
      <CertifiedModelsDialog open hardware={hardware} controlsLocked={false} onClose={over.onClose ?? (() => undefined)}
        onModelActivated={over.onModelActivated ?? (() => undefined)} onModelLoadFailed={over.onModelLoadFailed ?? (async () => undefined)} />,
    );
  });
}

const useButton = () => Array.from(view.host.querySelectorAll('button')).find((b) => b.textContent?.includes('Use Model'))!;

describe('certified models dialog', () => {
  it('shows the meta strip and the cards, and hands the new status on after a switch', async () => {
    const activated = vi.fn();
    render({ onModelActivated: activated });
    await flush();
    expect(view.host.querySelector('.model-meta')?.textContent).toBe(
      'Tier C · 24 GB RAM · CPU-onlyLocal Models Disk: 4.00 GBCatalog 1 (Built-in Verified)');
    expect(view.host.querySelector('[data-model="a"] .model-card-action')?.textContent).toBe('Loaded');
    answer = () => Promise.resolve({ modelPlan: { primary: { displayName: 'Model b' } } });
    await act(async () => useButton().click());
    await flush();
    expect(activated).toHaveBeenCalledTimes(1);
    expect(view.host.querySelector('[role="status"]')?.textContent).toBe('Loaded Model b (SHA-256 verified).');
  });

  it('shows a refused switch unchanged and has the status reloaded', async () => {
    const failed = vi.fn(async () => undefined);
    render({ onModelLoadFailed: failed });
    await flush();
    answer = () => Promise.reject('Cannot activate Model b: not enough RAM');
    await act(async () => useButton().click());
    await flush();
    expect(view.host.querySelector('[role="alert"]')?.textContent).toBe('Cannot activate Model b: not enough RAM');
    expect(failed).toHaveBeenCalledTimes(1);
  });

  it('stays open and silent while its own action runs', async () => {
    const onClose = vi.fn();
    render({ onClose });
    await flush();
    answer = () => new Promise(() => undefined);
    await act(async () => useButton().click());
    const cancel = new Event('cancel', { cancelable: true });
    view.host.querySelector('dialog')!.dispatchEvent(cancel);
    expect(cancel.defaultPrevented).toBe(true);
    expect(view.host.querySelector<HTMLButtonElement>('button[aria-label="Close Certified Models Drawer"]')!.disabled).toBe(true);
    expect(Array.from(view.host.querySelectorAll<HTMLButtonElement>('.model-card-action button')).every((b) => b.disabled)).toBe(true);
    expect(onClose).not.toHaveBeenCalled();
  });

  it('lists the models this machine can use first, each group in catalog order', async () => {
    // As with the built-in catalog on a small machine: the one usable model comes last in the catalog.
    const locked = { compatible: false, installed: false, installedBytes: 0, incompatibilityReason: 'Needs 32 GB RAM' };
    listed = {
      ...catalog,
      models: [row('big', locked), row('huge', locked), row('paused', { installed: false, installedBytes: 0, partialBytes: 1024 }),
        row('gpu', { ...locked, incompatibilityReason: 'Needs GPU' }), row('small', { active: true })],
    };
    render();
    await flush();
    expect(Array.from(view.host.querySelectorAll('.model-card h3')).map((h) => h.textContent))
      .toEqual(['Model paused', 'Model small', 'Model big', 'Model huge', 'Model gpu']);
  });

  it.each([
    ['a file stays for another model', { notice: 'Removed Model b from local storage; its file mmproj.gguf is also used by Model a, so it stays on disk.' },
      'Removed Model b from local storage; its file mmproj.gguf is also used by Model a, so it stays on disk.'],
    ['every file removed', {}, 'Removed Model b from local storage.'],
  ])('tells what a deletion removed: %s', async (_name, extra, text) => {
    render();
    await flush();
    answer = (cmd) => (cmd === 'delete_installed_model' ? Promise.resolve({ ...catalog, ...extra }) : Promise.resolve(null));
    await act(async () => view.host.querySelector<HTMLButtonElement>('button[aria-label="Delete Model b"]')!.click());
    await flush();
    expect(view.host.querySelector('[role="status"]')?.textContent).toBe(text);
  });
});
