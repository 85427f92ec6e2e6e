// What a Linux user sees in the real window: the boot screen of a build without published digests, and,
// on a fixture home, an answer read while it streams, the panic wipe acting while the chat database is
// held by another process, a cut document and a pick with a refusal, the privacy dialog, the 820x600
// window, and the desktop's recent-files list after Delete everything. Screenshots go to the artifacts.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { test } from 'node:test';
import { fixtureHome } from './fixture_home.mjs';
import { artifactsDir, enterChat, invoke, launch, makeHome } from './harness.mjs';

const T = { timeout: 30000, interval: 50 };
const SLOW = { timeout: 150000, interval: 100 };

async function shot(browser, name) {
  mkdirSync(artifactsDir, { recursive: true });
  writeFileSync(path.join(artifactsDir, name), Buffer.from(await browser.takeScreenshot(), 'base64'));
}

const texts = (browser, selector) =>
  browser.execute((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), selector);

// A PDF of `pages` pages, each with 40 lines of text in a standard font.
function manualPdf(pages) {
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', '', '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'];
  const kids = [];
  for (let p = 1; p <= pages; p++) {
    const lines = [];
    for (let l = 1; l <= 40; l++) lines.push(`(Page ${p} line ${l}: the manual describes part ${p * 100 + l} of the harbour crane.) Tj T*`);
    const stream = `BT /F1 9 Tf 12 TL 40 800 Td ${lines.join(' ')} ET`;
    objects.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
    const content = objects.length;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents ${content} 0 R >>`);
    kids.push(`${objects.length} 0 R`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(' ')}] /Count ${pages} >>`;
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

// Another process holding the chat database's write lock until told to let go.
async function holdDatabase(file) {
  const child = spawn('python3', ['-c', [
    'import sqlite3, sys',
    'db = sqlite3.connect(sys.argv[1], isolation_level=None)',
    "db.execute('BEGIN EXCLUSIVE')",
    "print('held', flush=True)",
    'sys.stdin.readline()',
    "db.execute('COMMIT')",
  ].join('\n'), file], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the lock holder ended (${code})`)));
  });
  assert.equal(line, 'held');
  return async () => {
    const ended = new Promise((r) => child.once('exit', r));
    child.stdin.end('\n');
    await ended;
  };
}

test('a build without published digests says why nothing can be downloaded and offers nothing that can only fail', async () => {
  const home = makeHome();
  const { browser, close } = await launch(home);
  try {
    await browser.waitUntil(() => browser.execute(() => !!document.querySelector('[data-row="model"] [data-state="no-digest"]')), T);
    const seen = await browser.execute(() => {
      const refusal = document.querySelector('[data-row="model"] [data-state="no-digest"]');
      const colour = (v) => {
        const probe = document.createElement('span');
        probe.style.color = `var(${v})`;
        refusal.append(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return c;
      };
      return {
        refusal: refusal.textContent,
        colour: getComputedStyle(refusal).color,
        verified: colour('--status-ok'),
        warning: colour('--status-busy'),
        buttons: [...document.querySelectorAll('[data-row="model"] button')].map((b) => b.textContent.trim()),
        badge: document.querySelector('[data-badge="model"]').textContent,
        open: document.querySelector('button.boot-open').textContent,
      };
    });
    assert.match(seen.refusal, /^This build has no published SHA-256 digest for .+, so it cannot be downloaded or verified\. /);
    // Where a certified build comes from, for a package user (the package ships no README) and a builder.
    assert.ok(seen.refusal.includes('certified builds come from the publisher of Stillwend'), seen.refusal);
    assert.ok(seen.refusal.includes('(section “Certifying a release”)'), seen.refusal);
    assert.equal(seen.colour, seen.warning);
    assert.notEqual(seen.colour, seen.verified);
    assert.ok(!seen.buttons.some((b) => /Import|Download|Copy Official/.test(b)), seen.buttons.join(' | '));
    assert.equal(seen.badge, 'No Published Digest');
    assert.equal(seen.open, 'No Certified Model in This Build');
    await shot(browser, 'screens-user-build-boot.png');
  } finally {
    await close();
  }
});

test('streaming, panic wipe under a held database, documents, privacy dialog, 820x600 and recent files', { timeout: 600000 }, async () => {
  const { home, models, stop } = await fixtureHome({ installed: true });
  const scriptLog = path.join(home.HOME, 'scripted.log');
  const { browser, close } = await launch({ ...home, STILLWEND_TEST_SCRIPTED_ANSWERS: scriptLog });
  try {
    await enterChat(browser);

    // An answer read while it is written: its row shows the words before the answer ends.
    const input = await browser.$('textarea[aria-label="Message input"]');
    await input.setValue('Please answer: 400 tokens at 20 tokens/s now.');
    await (await browser.$('button[aria-label="Send message"]')).click();
    const whileStreaming = await browser.waitUntil(async () => {
      const s = await browser.execute(() => ({
        running: document.querySelector('button[aria-label="Stop generating"]') !== null,
        text: document.querySelector('.msg-assistant .markdown-body')?.textContent ?? '',
      }));
      return s.running && /w5\b/.test(s.text) ? s : false;
    }, SLOW);
    assert.ok(whileStreaming.text.includes('w1'), whileStreaming.text);
    // Meanwhile the pill's busy dot blinks: over a little more than a second it looks two ways.
    const dotLooks = new Set();
    for (let i = 0; i < 12; i += 1) {
      dotLooks.add(await browser.execute(() => {
        const dot = document.querySelector('.status-pill.busy .pill-dot');
        const style = dot && getComputedStyle(dot);
        return style ? `${style.backgroundColor} at ${style.opacity}` : 'not busy';
      }));
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(dotLooks.has('not busy'), false);
    assert.equal(dotLooks.size, 2, [...dotLooks].join(' | '));

    // Another process holds the chat database: the answer's last write waits. The panic wipe acts anyway.
    const release = await holdDatabase(path.join(models.appData, 'chat_history.db'));
    let released = false;
    try {
      await (await browser.$('button.panic-button')).click();
      await browser.waitUntil(async () => (await texts(browser, '.panic-notice')).length > 0, T);
      assert.deepEqual(await texts(browser, '.panic-notice'),
        ['RAM context wiped cleanly. No private session was open; saved chats are kept.']);
      assert.equal(await browser.$('button[aria-label="Stop generating"]').isExisting(), false);
      await release();
      released = true;
    } finally {
      if (!released) await release();
    }
    // Once the database is free, the stopped answer's last write lands: nothing it showed is lost.
    await browser.waitUntil(async () => {
      const rows = await invoke(browser, 'plugin:sql|select', { db: 'sqlite:chat_history.db', query: "SELECT content FROM messages WHERE role = 'assistant'", values: [] });
      if (!rows.ok || rows.value.length !== 1) return false;
      const opened = await invoke(browser, 'vault_decrypt_batch', { items: [rows.value[0].content] });
      return opened.ok && opened.value[0].includes(whileStreaming.text.trim().slice(0, 20)) && opened.value[0].endsWith('[Answer stopped]');
    }, SLOW);
    await browser.waitUntil(async () => (await browser.$('button[aria-label="Send message"]')).isExisting(), SLOW);

    // A pick of three: a manual too long to keep whole, a broken PDF, a note. Every file is answered.
    const pdf = manualPdf(311).toString('base64');
    await browser.execute((manual) => {
      const input = document.querySelector('.composer-form input[type="file"]');
      const bytes = Uint8Array.from(atob(manual), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], 'crane-manual.pdf', { type: 'application/pdf' }));
      dt.items.add(new File(['%PDF-1.4 this is not a document'], 'broken.pdf', { type: 'application/pdf' }));
      dt.items.add(new File(['Pier four opens at seven.'], 'pier-notes.txt', { type: 'text/plain' }));
      input.files = dt.files;
      input.dispatchEvent(new Event('change', { bubbles: true }));
    }, pdf);
    await browser.waitUntil(async () => (await texts(browser, '.document-chip-name')).length === 2, SLOW);
    assert.deepEqual(await texts(browser, '.document-chip-name'), ['crane-manual.pdf', 'pier-notes.txt']);
    const [manualDetail] = await texts(browser, '.document-chip-detail');
    const kept = /^[\d.]+k words · first (\d+) of 311 pages$/.exec(manualDetail);
    assert.ok(kept && Number(kept[1]) > 100 && Number(kept[1]) < 311, manualDetail);
    const refusal = await browser.waitUntil(async () => (await texts(browser, '.composer-notice')).join(' ') || false, T);
    assert.ok(refusal.includes("'broken.pdf'"), refusal);
    await shot(browser, 'screens-documents.png');

    // The privacy dialog names this desktop's keys.
    await (await browser.$('.footer-cell')).click();
    await browser.waitUntil(() => browser.execute(() => document.querySelector('dialog[data-dialog="privacy"]')?.open === true), T);
    const panicText = await texts(browser, '.privacy-panic p');
    assert.ok(panicText[0].includes('(Ctrl + Shift + Delete).') && !panicText[0].includes('Cmd'), panicText[0]);
    await shot(browser, 'screens-privacy-dialog.png');
    await (await browser.$('button[aria-label="Close Privacy Shield"]')).click();

    // The smallest window: the persona can be read, the pill and the footer are not cut.
    await browser.setWindowSize(820, 600);
    await browser.waitUntil(() => browser.execute(() => window.innerWidth <= 820), T);
    const fit = await browser.execute(() => {
      const cut = (e) => e.scrollWidth > e.clientWidth + 1;
      const select = document.querySelector('.persona-picker select');
      return {
        persona: select.getBoundingClientRect().width,
        pillCut: cut(document.querySelector('.status-pill .pill-text')),
        footerCut: [...document.querySelectorAll('.footer-cell .cell-value')].filter(cut).map((e) => e.textContent),
      };
    });
    await shot(browser, 'screens-820x600.png');
    assert.ok(fit.persona >= 100, `persona picker ${fit.persona}px`);
    assert.equal(fit.pillCut, false);
    assert.deepEqual(fit.footerCut, []);

    // An export, listed by the save dialog in the desktop's recent files (as GTK lists it, beside another
    // application's entry); Delete everything takes the exported file's name out of that list.
    const exported = path.join(models.documents, 'stillwend-chat-please-answer.md');
    await invoke(browser, '__test_answer_dialog', { path: exported });
    assert.equal((await invoke(browser, 'export_chat_file', { suggestedFilename: 'x', content: '# x\n' })).value, exported);
    const recent = path.join(home.XDG_DATA_HOME, 'recently-used.xbel');
    const entry = (file, app, exec) => `  <bookmark href="file://${file}" added="2026-01-01T00:00:00Z" modified="2026-01-01T00:00:00Z" visited="2026-01-01T00:00:00Z">
    <info><metadata owner="http://freedesktop.org"><mime:mime-type type="text/markdown"/>
      <bookmark:applications><bookmark:application name="${app}" exec="${exec}" modified="2026-01-01T00:00:00Z" count="1"/></bookmark:applications>
    </metadata></info>
  </bookmark>`;
    const other = path.join(models.documents, 'letter.odt');
    writeFileSync(recent, `<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks" xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">
${entry(exported, 'Quillet Zendri Stillwend', "&apos;Quillet-Zendri-Stillwend %u&apos;")}
${entry(other, 'LibreOffice', "&apos;soffice %u&apos;")}
</xbel>
`);
    assert.deepEqual(await invoke(browser, 'delete_all_local_data'), { ok: true, value: null });
    const after = readFileSync(recent, 'utf8');
    assert.ok(!after.includes('stillwend-chat-please-answer'), after);
    assert.ok(after.includes('letter.odt'), after);
    assert.ok(existsSync(exported), 'the exported file itself stays where the user saved it');
  } finally {
    await close();
    await stop();
  }
});
