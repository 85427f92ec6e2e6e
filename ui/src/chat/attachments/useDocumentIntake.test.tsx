import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as store from '../store/chatStore';
import type { ChatThread, ThreadAttachment } from '../store/chatStore';
import { FakeShell } from '../store/fakeShell.testkit';
import { DocumentBar } from './DocumentBar';
import { chipDetail, documentBadge } from './documents';
import { useDocumentIntake } from './useDocumentIntake';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let shell: FakeShell;
// Extractions held until released, to switch threads while one runs.
let hold: Promise<void> | null = null;

function installExtractor() {
  const bridge = (window as unknown as { __STILLWEND__: { invoke: (c: string, a: Record<string, unknown>) => Promise<unknown> } }).__STILLWEND__;
  const sqlInvoke = bridge.invoke;
  bridge.invoke = async (cmd, args) => {
    if (cmd !== 'extract_attachment_text') return sqlInvoke(cmd, args);
    shell.calls.push({ cmd, args });
    if (hold) await hold;
    const filename = String(args.filename);
    if (filename.startsWith('bad')) throw `Unsupported file type for '${filename}'.`;
    const text = new TextDecoder().decode(new Uint8Array(args.bytes as number[]));
    // "big-N" files claim N characters so the budget is reached without building the text.
    const claimed = /^big-(\d+)/.exec(filename);
    const charCount = claimed ? Number(claimed[1]) : text.length;
    return { filename, mimeKind: 'txt', text, charCount, wordCount: text.split(/\s+/).filter(Boolean).length, pageCount: null, truncated: false };
  };
}

function harness(privateSession = false) {
  const thread: ChatThread = { id: 't1', title: 'New Chat', promptId: 'general-assistant', createdAt: 1, updatedAt: 1 };
  const state = { thread, privateSession, attachments: [] as ThreadAttachment[], streaming: false };
  const errors: (string | null)[] = [];
  const change = { current: 0 };
  let api!: ReturnType<typeof useDocumentIntake>;
  function Probe() {
    api = useDocumentIntake({
      threadChange: change,
      setIntakeError: (t) => errors.push(t),
      current: () => ({ ...state }),
      updateAttachments: (u) => { state.attachments = u(state.attachments); },
    });
    return null;
  }
  const root = createRoot(document.createElement('div'));
  act(() => root.render(<Probe />));
  return { get api() { return api; }, state, errors, change, unmount: () => act(() => root.unmount()) };
}

const txt = (name: string, body = 'two words') => new File([body], name, { type: 'text/plain' });
const withSize = (file: File, size: number) => Object.defineProperty(file, 'size', { value: size });
const fakeAttachment = (i: number, charCount = 10): ThreadAttachment => ({
  id: `a${i}`, threadId: 't1', filename: `f${i}.txt`, mimeKind: 'txt', content: 'x', charCount, wordCount: 1, pageCount: null, createdAt: i,
});
const lastError = (h: ReturnType<typeof harness>) => h.errors[h.errors.length - 1];
// Waits until the first extraction has reached the (held) extractor.
const extractionStarted = () => act(() => vi.waitFor(() => {
  expect(shell.calls.some((c) => c.cmd === 'extract_attachment_text')).toBe(true);
}));

let h: ReturnType<typeof harness> | null = null;
beforeEach(() => {
  store.resetChatStoreForTests();
  shell = new FakeShell();
  shell.install();
  installExtractor();
  hold = null;
});
afterEach(() => {
  h?.unmount();
  h = null;
  shell.uninstall();
});

describe('document intake', () => {
  it('extracts each document by name and bytes and stores it sealed with the thread', async () => {
    h = harness();
    await act(() => h!.api.documents([txt('notes.txt', 'hello there world'), txt('b.md')], 0));
    const extract = shell.calls.filter((c) => c.cmd === 'extract_attachment_text');
    expect(extract.map((c) => c.args.filename)).toEqual(['notes.txt', 'b.md']);
    expect(Array.from(extract[0].args.bytes as Uint8Array)).toEqual(Array.from(new TextEncoder().encode('hello there world')));
    expect(h.state.attachments.map((a) => [a.filename, a.content, a.wordCount])).toEqual([['notes.txt', 'hello there world', 3], ['b.md', 'two words', 2]]);
    expect(shell.tables.attachments).toHaveLength(2);
    for (const row of shell.tables.attachments) {
      expect(String(row.filename)).toMatch(/^enc:v1:/);
      expect(String(row.content)).toMatch(/^enc:v1:/);
    }
    expect(h.api.attachmentBusy).toBe(false);
  });

  it.each([
    ['a file over 25 MiB', () => [withSize(txt('huge.pdf'), 26_214_401)], 0, "File 'huge.pdf' exceeds the 25 MB local upload limit."],
    ['a name with control characters', () => [withSize(txt('two\nlines\u202egpj.pdf'), 26_214_401)], 0,
      "File 'two\ufffdlines\ufffdgpj.pdf' exceeds the 25 MB local upload limit."],
    ['the eleventh attachment', () => [txt('eleven.txt')], 10, 'Maximum of 10 attachments per thread reached. Remove an attachment or start a new chat.'],
    ['a text past two million characters', () => [txt('big-1999991.txt')], 1, "Adding 'big-1999991.txt' exceeds the 2M-character per-thread attachment budget."],
    ['what the extractor cannot read', () => [txt('bad.bin')], 0, "Unsupported file type for 'bad.bin'."],
  ])('refuses %s with its sentence', async (_case, files, existing, sentence) => {
    h = harness();
    h.state.attachments = Array.from({ length: existing }, (_, i) => fakeAttachment(i));
    await act(() => h!.api.documents(files(), 0));
    expect(lastError(h)).toBe(sentence);
    expect(h.state.attachments).toHaveLength(existing);
    expect(shell.tables.attachments).toHaveLength(0);
  });

  it('accepts exactly 25 MiB and exactly two million characters', async () => {
    h = harness();
    h.state.attachments = [fakeAttachment(0, 10)];
    await act(() => h!.api.documents([withSize(txt('big-1999990.txt'), 26_214_400)], 0));
    expect(h.errors.filter(Boolean)).toEqual([]);
    expect(h.state.attachments).toHaveLength(2);
  });

  it('keeps the documents attached before a failing one and tries none after it', async () => {
    h = harness();
    await act(() => h!.api.documents([txt('one.txt'), txt('bad.txt'), txt('three.txt')], 0));
    expect(h.state.attachments.map((a) => a.filename)).toEqual(['one.txt']);
    expect(shell.tables.attachments).toHaveLength(1);
    expect(shell.calls.filter((c) => c.cmd === 'extract_attachment_text')).toHaveLength(2);
    expect(lastError(h)).toBe("Unsupported file type for 'bad.txt'.");
  });

  it('drops a result that arrives after the thread changed, without a message', async () => {
    h = harness();
    let release!: () => void;
    hold = new Promise((r) => { release = r; });
    const running = h.api.documents([txt('slow.txt')], 0);
    h.change.current += 1;
    release();
    await act(() => running);
    expect(h.state.attachments).toEqual([]);
    expect(shell.tables.attachments).toHaveLength(0);
    expect(h.errors.filter(Boolean)).toEqual([]);
    expect(h.api.attachmentBusy).toBe(false);
  });

  it('queues documents picked while an extraction runs and answers every one in its turn', async () => {
    h = harness();
    let release!: () => void;
    hold = new Promise((r) => { release = r; });
    const running = [h.api.documents([txt('first.txt')], 0)];
    await extractionStarted();
    expect(h.api.attachmentBusy).toBe(true);
    running.push(h.api.documents([txt('second.txt'), txt('third.md')], 0));
    running.push(h.api.documents([withSize(txt('huge.txt'), 26_214_401)], 0));
    running.push(h.api.documents([txt('bad.bin')], 0));
    // One extraction at a time: the later uploads wait.
    expect(shell.calls.filter((c) => c.cmd === 'extract_attachment_text').map((c) => c.args.filename)).toEqual(['first.txt']);
    hold = null;
    release();
    await act(() => Promise.all(running));
    expect(h.state.attachments.map((a) => a.filename)).toEqual(['first.txt', 'second.txt', 'third.md']);
    expect(shell.tables.attachments).toHaveLength(3);
    // Both refusals are shown; neither hides the other.
    expect(lastError(h)).toBe("File 'huge.txt' exceeds the 25 MB local upload limit. Unsupported file type for 'bad.bin'.");
    expect(h.api.attachmentBusy).toBe(false);
  });

  it('drops queued documents of a thread left behind, without a message', async () => {
    h = harness();
    let release!: () => void;
    hold = new Promise((r) => { release = r; });
    const first = h.api.documents([txt('first.txt')], 0);
    await extractionStarted();
    const second = h.api.documents([txt('second.txt')], 0);
    h.change.current += 1;
    hold = null;
    release();
    await act(() => Promise.all([first, second]));
    expect(h.state.attachments).toEqual([]);
    expect(shell.calls.filter((c) => c.cmd === 'extract_attachment_text')).toHaveLength(1);
    expect(h.errors.filter(Boolean)).toEqual([]);
    expect(h.api.attachmentBusy).toBe(false);
  });

  it('keeps private-session documents in memory only', async () => {
    h = harness(true);
    await act(() => h!.api.documents([txt('secret.txt')], 0));
    expect(h.state.attachments.map((a) => [a.threadId, a.filename])).toEqual([['t1', 'secret.txt']]);
    expect(shell.statements().filter((q) => q.includes('attachments'))).toEqual([]);
    await act(() => h!.api.onRemoveAttachment(h!.state.attachments[0].id));
    expect(h.state.attachments).toEqual([]);
  });

  it('removes a stored attachment from the store and the list', async () => {
    h = harness();
    await act(() => h!.api.documents([txt('gone.txt')], 0));
    await act(() => h!.api.onRemoveAttachment(h!.state.attachments[0].id));
    expect(h.state.attachments).toEqual([]);
    expect(shell.tables.attachments).toHaveLength(0);
  });
});

describe('pasted text conversion', () => {
  it('names the paste after the attachments already there and stores it', async () => {
    h = harness();
    h.state.attachments = [fakeAttachment(0), fakeAttachment(1)];
    let ok = false;
    await act(async () => { ok = await h!.api.onAttachPastedText('a long pasted text'); });
    expect(ok).toBe(true);
    expect(h.state.attachments[2].filename).toBe('pasted-notes-3.txt');
    expect(h.state.attachments[2].content).toBe('a long pasted text');
    expect(shell.tables.attachments).toHaveLength(1);
  });

  it.each([
    ['blank text', '   ', 0, null],
    ['a full thread', 'text', 10, 'Maximum of 10 attachments per thread reached. Remove an attachment or start a new chat.'],
    ['text past the character budget', 'x'.repeat(11), 1, 'Converting pasted text exceeds the 2M-character per-thread attachment budget.'],
  ])('answers false for %s', async (_case, text, existing, sentence) => {
    h = harness();
    h.state.attachments = Array.from({ length: existing }, (_, i) => fakeAttachment(i, 1_999_990));
    let ok = true;
    await act(async () => { ok = await h!.api.onAttachPastedText(text); });
    expect(ok).toBe(false);
    expect(h.errors.filter(Boolean).pop() ?? null).toBe(sentence);
    expect(h.state.attachments).toHaveLength(existing);
  });

  it('refuses a paste over 25 MiB of UTF-8 before extracting', async () => {
    h = harness();
    let ok = true;
    // 13,107,201 two-byte characters: under the limit as characters, over it as UTF-8.
    await act(async () => { ok = await h!.api.onAttachPastedText('é'.repeat(13_107_201)); });
    expect(ok).toBe(false);
    expect(lastError(h)).toBe('Pasted text exceeds the 25 MB local limit.');
    expect(shell.calls.some((c) => c.cmd === 'extract_attachment_text')).toBe(false);
  }, 30_000);  // encoding 26 MB of text takes seconds on a loaded machine
});

describe('document bar', () => {
  const att = (wordCount: number, pageCount: number | null, charCount = 10) => ({ ...fakeAttachment(0, charCount), wordCount, pageCount });
  it.each([
    [999, null, '999 words'],
    [1234, null, '1.2k words'],
    [1000, 12, '1.0k words · 12p'],
    [5, 0, '5 words'],
  ])('shows %i words and pages %s as "%s"', (words, pages, shown) => {
    expect(chipDetail(att(words, pages))).toBe(shown);
  });

  it('switches the badge above 12,000 characters and labels the remove buttons', () => {
    expect(documentBadge([att(1, null, 6000), att(1, null, 6000)])).toBe('Full Doc Context');
    expect(documentBadge([att(1, null, 6000), att(1, null, 6001)])).toBe('Local BM25 RAG');
    const html = renderToStaticMarkup(<DocumentBar attachments={[fakeAttachment(3)]} removeDisabled={false} onRemove={() => undefined} />);
    expect(html).toContain('aria-label="Attached documents for local RAG"');
    expect(html).toContain('aria-label="Remove f3.txt"');
    // A name's line breaks and direction overrides are shown replaced.
    const odd = renderToStaticMarkup(<DocumentBar attachments={[{ ...fakeAttachment(4), filename: 'cv\n\u202efdp.exe' }]}
      removeDisabled={false} onRemove={() => undefined} />);
    expect(odd).toContain('>cv\ufffd\ufffdfdp.exe</span>');
    expect(odd).not.toContain('\u202e');
  });
});
