import { act, useState } from 'react';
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

// As the shell holds it: the list is React state, `current()` reads it as of the last render and an
// update is a state setter, seen from the next render on.
function renderedHarness(existing: ThreadAttachment[]) {
  const thread: ChatThread = { id: 't1', title: 'New Chat', promptId: 'general-assistant', createdAt: 1, updatedAt: 1 };
  const errors: (string | null)[] = [];
  const change = { current: 0 };
  let api!: ReturnType<typeof useDocumentIntake>;
  let shown: ThreadAttachment[] = existing;
  function Probe() {
    const [attachments, setAttachments] = useState(existing);
    shown = attachments;
    api = useDocumentIntake({
      threadChange: change,
      setIntakeError: (t) => errors.push(t),
      current: () => ({ thread, privateSession: false, attachments, streaming: false }),
      updateAttachments: (u) => setAttachments(u),
    });
    return null;
  }
  const root = createRoot(document.createElement('div'));
  act(() => root.render(<Probe />));
  return { get api() { return api; }, get attachments() { return shown; }, errors, unmount: () => act(() => root.unmount()) };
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
    ['the eleventh attachment', () => [txt('eleven.txt')], 10,
      "Maximum of 10 attachments per thread reached. Remove an attachment or start a new chat. Not read: 'eleven.txt'."],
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

  it('reads every file of a pick past a refusal, names each refusal\'s file and the files left unread', async () => {
    h = harness();
    h.state.attachments = Array.from({ length: 6 }, (_, i) => fakeAttachment(i));
    const pick = [txt('one.txt'), txt('bad.txt'), withSize(txt('huge.txt'), 26_214_401), txt('four.txt'), txt('five.txt'),
      txt('six.txt'), txt('seven.txt')];
    // A sentence of the reader that does not name the file gets its name in front.
    const bridge = (window as unknown as { __STILLWEND__: { invoke: (c: string, a: Record<string, unknown>) => Promise<unknown> } }).__STILLWEND__;
    const inner = bridge.invoke;
    bridge.invoke = async (cmd, args) => {
      if (cmd === 'extract_attachment_text' && args.filename === 'four.txt') {
        throw 'PDF is too complex to read safely (its pages draw too much repeated content). Refused for safety.';
      }
      return inner(cmd, args);
    };
    await act(() => h!.api.documents(pick, 0));
    expect(h.state.attachments.slice(6).map((a) => a.filename)).toEqual(['one.txt', 'five.txt', 'six.txt', 'seven.txt']);
    expect(lastError(h)).toBe([
      "Unsupported file type for 'bad.txt'.",
      "File 'huge.txt' exceeds the 25 MB local upload limit.",
      "'four.txt': PDF is too complex to read safely (its pages draw too much repeated content). Refused for safety.",
    ].join(' '));
  });

  it('names the files a full thread did not read', async () => {
    h = harness();
    h.state.attachments = Array.from({ length: 8 }, (_, i) => fakeAttachment(i));
    await act(() => h!.api.documents([txt('a.txt'), txt('b.txt'), txt('c.txt'), txt('d\n.txt')], 0));
    expect(h.state.attachments.slice(8).map((a) => a.filename)).toEqual(['a.txt', 'b.txt']);
    expect(lastError(h)).toBe("Maximum of 10 attachments per thread reached. Remove an attachment or start a new chat. Not read: 'c.txt', 'd\ufffd.txt'.");
  });

  it('checks a queued upload against the list the upload before it left, not the last render', async () => {
    const r = renderedHarness(Array.from({ length: 9 }, (_, i) => fakeAttachment(i)));
    try {
      await act(() => Promise.all([r.api.documents([txt('tenth.txt')], 0), r.api.documents([txt('eleventh.txt')], 0)]));
      expect(r.attachments.map((a) => a.filename).slice(9)).toEqual(['tenth.txt']);
      expect(r.errors.filter(Boolean).pop()).toBe(
        "Maximum of 10 attachments per thread reached. Remove an attachment or start a new chat. Not read: 'eleventh.txt'.");
    } finally {
      r.unmount();
    }
  });

  it('keeps the character budget across uploads queued back to back', async () => {
    const r = renderedHarness([fakeAttachment(0, 1_000_000)]);
    try {
      await act(() => Promise.all([r.api.documents([txt('big-600000-a.txt')], 0), r.api.documents([txt('big-600000-b.txt')], 0)]));
      expect(r.attachments.map((a) => a.filename)).toEqual(['f0.txt', 'big-600000-a.txt']);
      expect(r.errors.filter(Boolean).pop()).toBe("Adding 'big-600000-b.txt' exceeds the 2M-character per-thread attachment budget.");
    } finally {
      r.unmount();
    }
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

  // The reader's text of a PDF: "[Page N]" before each page with text, pages joined by a blank line.
  const pdfText = (pages: number[]) => pages.map((p) => `[Page ${p}]\nText of page ${p}.`).join('\n\n');
  it.each([
    ['a PDF cut at the character cap', 311, 600_000, [1, 2, 198, 199], '1.0k words · first 198 of 311 pages',
      'Only the first 198 of its 311 pages were kept (the 600,000-character document limit); questions about the rest find nothing.'],
    ['a PDF past the page cap', 700, 50_000, [1, 499, 500], '1.0k words · first 500 of 700 pages',
      'Only the first 500 of its 700 pages were kept (the 500-page document limit); questions about the rest find nothing.'],
    ['a whole PDF whose last pages are empty', 311, 50_000, [1, 2, 300], '1.0k words · 311p', undefined],
    ['a text cut at the character cap', null, 600_000, [], '1.0k words · first 600,000 characters',
      'Only its first 600,000 characters were kept (the 600,000-character document limit); questions about the rest find nothing.'],
  ])('says how much of %s was kept', (_case, pages, chars, marked, detail, title) => {
    const a = { ...att(1000, pages, chars), content: pdfText(marked) };
    expect(chipDetail(a)).toBe(detail);
    const html = renderToStaticMarkup(<DocumentBar attachments={[a]} removeDisabled={false} onRemove={() => undefined} />);
    if (title) expect(html).toContain(`title="${title}"`);
    else expect(html).not.toContain('data-cut');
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
