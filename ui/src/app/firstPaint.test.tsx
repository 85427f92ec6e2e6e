import { act, Component, createContext, forwardRef, memo, StrictMode, Suspense, useContext, useState, type ReactNode } from 'react';
import { hydrateRoot, type Root } from 'react-dom/client';
import { renderToString } from 'react-dom/server';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { testStatus } from '../boot/testStatus';
import type { BootStatus } from '../boot/statusTypes';
import { flush } from '../flush.testkit';
import { ErrorBoundary } from './ErrorBoundary';
import { drawFirstScreen } from './firstPaint';
import { DISCLAIMER_KEY } from './startup';
import { staticMarkup } from './staticMarkup';

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The first screen drawn without React DOM must be the markup React writes for it, node for node, so that
// React DOM takes it over (hydration) instead of building it again. Both are parsed and compared as DOM
// (attributes in any order; the text separators React writes are comments, kept). React's image preload
// hint is left out of its side: it belongs to a document's head, not to the tree.
function canonical(html: string): string {
  const host = document.createElement('div');
  host.innerHTML = html.replace(/<link rel="preload"[^>]*\/>/g, '');
  const walk = (node: Node): string => {
    if (node.nodeType === Node.TEXT_NODE) return JSON.stringify(node.textContent);
    if (node.nodeType === Node.COMMENT_NODE) return `<!--${(node as Comment).data}-->`;
    const el = node as Element;
    const attrs = Array.from(el.attributes).map((a) => `${a.name}=${JSON.stringify(a.value)}`).sort().join(' ');
    return `<${el.tagName.toLowerCase()} ${attrs}>${Array.from(el.childNodes).map(walk).join('')}</${el.tagName.toLowerCase()}>`;
  };
  return Array.from(host.childNodes).map(walk).join('');
}

const Theme = createContext('plain');
class Card extends Component<{ title: string; children?: ReactNode }, { opened: boolean }> {
  state = { opened: false };
  static getDerivedStateFromProps(props: { title: string }) {
    return props.title === 'open' ? { opened: true } : null;
  }
  render() {
    return <section data-opened={this.state.opened}>{this.props.title}{this.props.children}</section>;
  }
}
const Fancy = forwardRef<HTMLSpanElement, { label: string }>(({ label }, ref) => <span ref={ref} className="fancy">{label}</span>);
const Same = memo(({ n }: { n: number }) => <b>{n}{n + 1}</b>);
function Themed() {
  const theme = useContext(Theme);
  const [count] = useState(() => 3);
  return <i data-theme={theme}>{theme}{count}</i>;
}

describe('the first screen\'s markup', () => {
  const cases: Array<[string, ReactNode]> = [
    ['adjacent texts, numbers and empty ones', <p>{'a'}{''}{'b'}{7}{null}{false}<br />{'c'}{' '}{'d'}</p>],
    ['a lone text child and escaping', <h1 title={'"<&\'>'}>{'5 < 6 & "x" \'y\''}</h1>],
    ['boolean, booleanish and aria attributes', (
      <div>
        <button type="button" disabled aria-checked={false} data-on={true} hidden={false} tabIndex={-1} onClick={() => 1}>x</button>
        <progress max={100} value={12.5} aria-label="p" />
        <input type="checkbox" checked readOnly className="c" />
        <input type="checkbox" checked={false} readOnly />
        <input type="checkbox" defaultChecked />
        <input type="text" value="v" onChange={() => 1} />
        <label htmlFor="x" draggable={false}>l</label>
      </div>
    )],
    ['styles', <div style={{ width: 10, flexGrow: 2, opacity: 0, marginTop: '4px', '--gap': 3, msTransform: 'none', color: undefined } as object} />],
    ['SVG attributes', (
      <svg xmlns="http://www.w3.org/2000/svg" width={24} height={24} viewBox="0 0 24 24" fill="none" stroke="currentColor"
        strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true"><path d="M1 2h3" /><circle cx={1} cy={2} r={3} /></svg>
    )],
    ['components of every kind', (
      <StrictMode>
        <Theme value="dark"><Themed /></Theme>
        <Themed />
        <Theme.Consumer>{(v) => <u>{v}</u>}</Theme.Consumer>
        <Card title="open"><Fancy label="f" /></Card>
        <Card title="shut" />
        <Same n={1} />
        <>{['k', <em key="e">e</em>, 'l']}</>
      </StrictMode>
    )],
  ];
  it.each(cases)('is React\'s: %s', (_, tree) => {
    expect(canonical(staticMarkup(tree))).toBe(canonical(renderToString(tree)));
  });

  it('refuses what it cannot draw, and the page then renders without it', () => {
    const host = document.createElement('div');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const refused: ReactNode[] = [
      <Suspense fallback={null}><p>x</p></Suspense>,
      <div dangerouslySetInnerHTML={{ __html: '<b>x</b>' }} />,
      <a href="javascript:alert(1)">x</a>,
      <textarea value="x" readOnly />,
    ];
    for (const tree of refused) {
      expect(drawFirstScreen(host, tree)).toBe(false);
      expect(host.innerHTML).toBe('');
    }
    expect(warn).toHaveBeenCalledTimes(refused.length);
    warn.mockRestore();
  });
});

// The App root's first screen in the states a start can find, drawn as markup and then taken over.
describe('the App root\'s first screen', () => {
  let host: HTMLDivElement;
  let root: Root | null;
  let calls: string[];

  beforeEach(() => {
    vi.resetModules();
    calls = [];
    root = null;
    host = document.createElement('div');
    document.body.append(host);
    (window as unknown as { __STILLWEND__: unknown }).__STILLWEND__ = {
      invoke: (cmd: string) => {
        calls.push(cmd);
        if (cmd === 'get_app_version') return Promise.resolve('7.3.1');
        if (cmd === 'get_privacy_status') return Promise.resolve({ airGapEnabled: false });
        if (cmd === 'plugin:event|listen') return Promise.resolve(1);
        return new Promise(() => undefined);
      },
      transformCallback: () => 1,
      unregisterCallback: () => undefined,
    };
  });

  afterEach(async () => {
    if (root) act(() => root!.unmount());
    // The start's chat store call fetches the store first: it lands here, not in the next test.
    await import('../chat/store/chatStore');
    await flush(3);
    host.remove();
    localStorage.clear();
    delete (window as unknown as { __STILLWEND__?: unknown }).__STILLWEND__;
    delete (window as unknown as { __STILLWEND_START__?: unknown }).__STILLWEND_START__;
  });

  const installed = { primaryReady: true, primaryPartialBytes: 0 };
  const loaded = { running: true, healthy: true, modelId: 'q', mode: 'quality' as const, verifiedSha256: true, lastError: null };
  const gpu = { totalRamGb: 64, physicalCpuCores: 16, isAppleSilicon: false, hasGpuAcceleration: true, gpuSummary: 'NVIDIA RTX 4090 · 24 GB',
    gpuDevice: { name: 'NVIDIA RTX 4090', memoryBytes: 24e9 } };
  const voice = { profile: 'tiny_en', ready: false, sizeBytes: 44_000_000, modelName: 'Whisper Tiny EN', profiles: [
    { profile: 'tiny_en', label: 'Light', summary: 'fast & small', sizeBytes: 44_000_000, installed: false },
    { profile: 'distil_medium_en', label: 'Accurate', summary: 'slower', sizeBytes: 800_000_000, installed: true }] };
  const states: Array<[string, Partial<BootStatus> | null, boolean]> = [
    ['no start status (the loading card)', null, false],
    ['a fresh machine', {}, false],
    ['an installed model, disclaimer accepted', { modelReadiness: installed, qualityReadiness: installed }, true],
    ['a loaded model on a GPU', { modelReadiness: installed, sidecar: { ...loaded, offload: { gpuLayers: 20, totalLayers: 40, contextTokens: 8192 } }, hardware: gpu }, false],
    ['a download under way and voice profiles', { downloadInProgress: true, modelReadiness: { primaryReady: false, primaryPartialBytes: 5000 }, voice }, false],
    ['the engine\'s last error & a name to escape', { sidecar: { ...loaded, healthy: false, lastError: 'Bad <file> & "name"' },
      modelPlan: { ...testStatus().modelPlan, summary: 'Q&A <fast>' } }, true],
    ['a build without digests', { modelPlan: { ...testStatus().modelPlan, primary: { ...testStatus().modelPlan.primary, filename: 'm.gguf', expectedSha256: '' } },
      voice: { ...voice, unpublishedFile: 'distil.safetensors' } }, false],
  ];

  async function page(over: Partial<BootStatus> | null, accepted: boolean) {
    if (over !== null) (window as unknown as { __STILLWEND_START__: unknown }).__STILLWEND_START__ = { status: testStatus(over) };
    if (accepted) localStorage.setItem(DISCLAIMER_KEY, 'accepted');
    // Fresh modules, as in a new document: the native layer reads the start status as it loads.
    const { App } = await import('./App');
    const first = await import('./firstPaint');
    const { takeStartStatus, withStartStatusKept } = await import('../native/native');
    const tree = (
      <StrictMode>
        <ErrorBoundary>
          <App />
        </ErrorBoundary>
      </StrictMode>
    );
    return { tree, ...first, takeStartStatus, withStartStatusKept };
  }

  it.each(states)('is React\'s markup and is taken over as it is: %s', async (_, over, accepted) => {
    const { tree, drawFirstScreen, takeStartStatus, withStartStatusKept } = await page(over, accepted);
    expect(drawFirstScreen(host, tree)).toBe(true);
    expect(canonical(host.innerHTML)).toBe(canonical(withStartStatusKept(() => renderToString(tree))));
    expect(host.querySelector('[data-screen="boot"]') !== null).toBe(over !== null);
    // Nothing was asked of the shell for it, and the start status is still there for the live render.
    expect(calls).toEqual([]);
    // The screen, its header and its rows (which its first effects do not replace).
    const nodes = Array.from(host.querySelectorAll('.setup-shell, .setup-card, h1, .boot-header *, [data-row], .boot-row-head *'));
    expect(nodes.length).toBeGreaterThan(over === null ? 1 : 20);
    const errors: unknown[] = [];
    act(() => {
      root = hydrateRoot(host, tree, { onRecoverableError: (e) => errors.push(e) });
    });
    expect(errors).toEqual([]);
    // Every element drawn is still the one shown: none was built again.
    expect(nodes.every((n) => n.isConnected)).toBe(true);
    await flush(3);
    expect(calls).toContain('get_app_status');
    expect(takeStartStatus()).toBeNull();
  });

  it('holds a click made before React DOM is there and hands it to the live screen', async () => {
    const { tree, drawFirstScreen, holdClicks } = await page({ modelReadiness: installed, sidecar: loaded }, false);
    expect(drawFirstScreen(host, tree)).toBe(true);
    const release = holdClicks(host);
    const box = host.querySelector<HTMLInputElement>('.boot-agree input')!;
    const open = () => host.querySelector<HTMLButtonElement>('button.boot-open')!;
    expect(open().textContent).toBe('Accept Disclaimer Above to Open');
    box.click();
    // Held: the box is not ticked behind the page's back.
    expect(box.checked).toBe(false);
    expect(open().disabled).toBe(true);
    const { mountLive } = await import('./liveRoot');
    act(() => {
      root = mountLive(host, tree, true, release);
    });
    await flush(2);
    expect(box.isConnected).toBe(true);
    expect(box.checked).toBe(true);
    expect(open().textContent).toBe('Open Stillwend (Beta)');
    expect(open().disabled).toBe(false);
  });
});
