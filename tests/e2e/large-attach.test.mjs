// A text file at the 25 MiB upload limit picked through the real window. While it travels to the
// core and is read, the page keeps calling a cheap command and keeps a 20 ms timer, and the test
// samples the memory of the application and web processes. It prints the figures: the total time,
// the longest wait of a call, the longest gap of the page's timer, the peak memory of both processes
// and the CPU time of the application's GTK thread. Two loose bounds are asserted, a generous memory
// bound and the longest wait of another call (scaled by the load); the figures themselves are for
// bench/README.md.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fixtureHome } from './fixture_home.mjs';
import { enterChat, invoke, launch } from './harness.mjs';

const LIMIT = 25 * 1_048_576;
const ANSWER = { timeout: 300000, interval: 50 };
const MIB = 1_048_576;

// Text lines with a non-ASCII word, cut to exactly the limit (a file at the limit is taken).
function largeText() {
  const line = Buffer.from('Plain text line of a large file, with a non-ASCII word: süß.\n', 'utf8');
  const out = Buffer.alloc(LIMIT, '.');
  for (let at = 0; at + line.length <= LIMIT; at += line.length) line.copy(out, at);
  return out;
}

const status = (pid, field) => {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
};

// CPU seconds (user + system) of one thread.
function threadCpu(pid, tid) {
  const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// The web process among the application's descendants (the sandbox may stand between them).
function webProcess(appPid) {
  const parent = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone meanwhile */ }
  }
  for (const pid of parent.keys()) {
    let exe = '';
    try { exe = path.basename(readlinkSync(`/proc/${pid}/exe`)); } catch { continue; }
    if (exe !== 'WebKitWebProcess') continue;
    for (let p = parent.get(pid); p && p > 1; p = parent.get(p)) if (p === appPid) return pid;
  }
  return null;
}

// Forgets a process's peak memory so far, so its peak then is the peak of what follows.
function resetPeak(pid) {
  try {
    writeFileSync(`/proc/${pid}/clear_refs`, '5');
    return true;
  } catch {
    return false;
  }
}

// A Uint8Array argument crosses beside the message (uploaded in pieces): the command gets the same
// bytes as from a plain array of numbers, whatever the size, beside other arguments.
test('byte arguments reach the command as the same bytes as a list of numbers', { timeout: 300000 }, async () => {
  const { home, stop } = await fixtureHome({ installed: true });
  try {
    const { browser, close } = await launch(home);
    try {
      const cases = [
        { name: 'empty.txt', text: '' },
        { name: 'short.txt', text: 'Tere, wörld: süß ünd ☃.' },
        // Two pieces of the upload, the last one short, a character split across the boundary (and
        // fewer characters than the reader keeps).
        { name: 'long.txt', text: `${'☃'.repeat(349526)}${'Straße am Meer.\n'.repeat(10000)}` },
      ];
      for (const c of cases) {
        const answers = await browser.executeAsync((name, text, done) => {
          const bytes = new TextEncoder().encode(text);
          const call = (args) => window.__STILLWEND__.invoke('extract_attachment_text', args).then(
            (v) => ({ ok: true, text: v.text, chars: v.charCount }), (e) => ({ ok: false, error: String(e) }));
          Promise.all([
            call({ filename: name, bytes }),
            call({ bytes, filename: name, unused: undefined }),
            call({ filename: name, bytes: Array.from(bytes) }),
          ]).then(done);
        }, c.name, c.text);
        assert.deepEqual(answers[0], answers[2], c.name);
        assert.deepEqual(answers[1], answers[2], c.name);
        if (c.text) assert.equal(answers[0].text.trim(), c.text.trim(), c.name);
        else assert.equal(answers[0].ok, false);
      }
      // One byte over the limit: the command's own sentence, as for a list of numbers.
      const over = await browser.executeAsync((limit, done) => {
        window.__STILLWEND__.invoke('extract_attachment_text', { filename: 'over.txt', bytes: new Uint8Array(limit + 1).fill(65) })
          .then(() => done('answered'), (e) => done(String(e)));
      }, 25 * 1_048_576);
      assert.equal(over, "File 'over.txt' exceeds the 25 MB local upload limit.");
      // A piece past 1 MiB (the page's own subarray made to answer the whole array, so the bridge posts
      // it in one piece) is refused; so are byte arguments whose lists pass the value cap together.
      const refused = await browser.executeAsync((done) => {
        const b = window.__STILLWEND__;
        const text = (p) => p.then(() => 'answered', (e) => String(e));
        const sub = Uint8Array.prototype.subarray;
        Uint8Array.prototype.subarray = function () { return this; };
        const piece = text(b.invoke('no_such_command', { bytes: new Uint8Array((1 << 20) + 1) }));
        Uint8Array.prototype.subarray = sub;
        const part = () => new Uint8Array((2 << 20) + 1);
        piece.then((first) => text(b.invoke('no_such_command', { a: part(), b: part(), c: part(), d: part() }))
          .then((second) => done([first, second])));
      });
      assert.deepEqual(refused, ['An upload piece was larger than 1 MiB or than its upload announced; the upload was refused.',
        'The command message holds more than 8388608 values and was refused.']);
      // The page's own script cannot upload without the bridge, nor name an upload that is not there.
      const foreign = await browser.executeAsync((done) => {
        fetch('ipc://localhost/upload/00112233445566778899aabbccddeeff/new/1', { method: 'POST', body: new Uint8Array([1]) })
          .then((r) => r.json()).then((a) => done({ status: 'answered', sentence: a.error }), (e) => done(String(e)));
      });
      assert.deepEqual(foreign, { status: 'answered', sentence: "Uploads are accepted only from the application's own page." });
      assert.deepEqual(await invoke(browser, 'extract_attachment_text', { filename: 'a.txt', bytes: { $upload: '00112233445566778899aabbccddeeff' } }),
        { ok: false, value: 'The upload named by the command is unknown, already used or expired.', type: 'string' });
      // A reload while a large upload travels: the old document's upload is dropped, and the new
      // document's calls, bytes included, are answered.
      // The old document is marked, so the wait below ends in the new one, not before the reload.
      await browser.execute((limit) => {
        window.__beforeReload = true;
        window.__STILLWEND__.invoke('extract_attachment_text', { filename: 'gone.txt', bytes: new Uint8Array(limit).fill(66) });
        setTimeout(() => location.reload(), 30);
      }, 25 * 1_048_576);
      await browser.waitUntil(() => browser.execute(() =>
        !window.__beforeReload && document.readyState === 'complete' && !!window.__STILLWEND__),
        { timeout: 60000, interval: 100 });
      const after = await browser.executeAsync((done) => {
        window.__STILLWEND__.invoke('extract_attachment_text', { filename: 'after.txt', bytes: new TextEncoder().encode('Nach dem Neuladen.') })
          .then((v) => done(v.text), (e) => done(`refused: ${e}`));
      });
      assert.equal(after, 'Nach dem Neuladen.');
      // A byte list among wrong arguments is refused as before.
      const r = await browser.executeAsync((done) => {
        window.__STILLWEND__.invoke('extract_attachment_text', { bytes: new Uint8Array([65]) }).then(
          (v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));
      });
      assert.equal(r.ok, false);
      assert.deepEqual(await invoke(browser, 'no_such_command', { bytes: [1] }),
        { ok: false, value: 'Command no_such_command not found', type: 'string' });
    } finally {
      await close();
    }
  } finally {
    await stop();
  }
});

// One route of byte arguments, measured in a window of its own: the file through the picker, and the
// same bytes handed to a command that does not exist (the transfer alone: the bytes reach the shell
// and are dropped there). `env` selects the route.
async function measureRoute(route, env) {
  const { home, stop } = await fixtureHome({ installed: true });
  const file = path.join(home.HOME, 'Documents', 'large-notes.txt');
  writeFileSync(file, largeText());
  try {
    const { browser, close, appPid } = await launch({ ...home, ...env });
    try {
      await enterChat(browser);
      const app = appPid();
      const web = webProcess(app);
      assert.ok(app, 'the application process was not found');
      const mib = (b) => `${(b / MIB).toFixed(0)} MiB`;
      const max = (list) => list.reduce((m, x) => Math.max(m, x), 0);
      const attachButton = (disabled) => browser.execute((d) => {
        const button = document.querySelector('button[aria-label="Attach documents or images"]');
        return button !== null && button.disabled === d;
      }, disabled);

      // One measured read: `run` starts it, `done` says whether it has ended.
      async function measure(label, run, done) {
        const peaks = { app: 0, web: 0 };
        const base = { app: status(app, 'VmRSS'), web: web ? status(web, 'VmRSS') : 0 };
        const reset = { app: resetPeak(app), web: web ? resetPeak(web) : false };
        const sampler = setInterval(() => {
          peaks.app = Math.max(peaks.app, status(app, 'VmRSS'));
          if (web) peaks.web = Math.max(peaks.web, status(web, 'VmRSS'));
        }, 10);
        // The page's probe: a 20 ms timer noting its gaps, and a cheap command called again 20 ms
        // after each answer, noting each wait.
        await browser.execute(() => {
          const probe = { waits: [], gaps: [], stop: false, last: performance.now() };
          window.__largeProbe = probe;
          const timer = setInterval(() => {
            const now = performance.now();
            probe.gaps.push(now - probe.last);
            probe.last = now;
            if (probe.stop) clearInterval(timer);
          }, 20);
          const call = () => {
            if (probe.stop) return;
            const started = performance.now();
            window.__STILLWEND__.invoke('plugin:app|version').then(
              () => { probe.waits.push(performance.now() - started); setTimeout(call, 20); },
              () => { probe.waits.push(Infinity); });
          };
          call();
        });
        // The probe runs once its first call has been answered.
        await browser.waitUntil(() => browser.execute(() => window.__largeProbe.waits.length > 0), ANSWER);
        const gtkBefore = threadCpu(app, app);
        const webBefore = web ? threadCpu(web, web) : 0;
        const started = Date.now();
        await run();
        await browser.waitUntil(done, ANSWER);
        const total = (Date.now() - started) / 1000;
        const gtkCpu = threadCpu(app, app) - gtkBefore;
        const webCpu = web ? threadCpu(web, web) - webBefore : 0;
        clearInterval(sampler);
        const probe = await browser.execute(() => {
          const p = window.__largeProbe;
          p.stop = true;
          return { waits: p.waits, gaps: p.gaps };
        });
        const hwm = { app: reset.app ? status(app, 'VmHWM') : 0, web: web && reset.web ? status(web, 'VmHWM') : 0 };
        const peakApp = Math.max(peaks.app, hwm.app);
        const peakWeb = Math.max(peaks.web, hwm.web);
        console.log([
          `${route}, ${label}: ${total.toFixed(2)} s`,
          `  app process: peak ${mib(peakApp)} (${mib(base.app)} before, +${mib(peakApp - base.app)}); GTK thread CPU ${gtkCpu.toFixed(2)} s`,
          `  web process: ${web ? `peak ${mib(peakWeb)} (${mib(base.web)} before, +${mib(peakWeb - base.web)}); main thread CPU ${webCpu.toFixed(2)} s` : 'not found'}`,
          `  other calls: ${probe.waits.length} answered, longest wait ${max(probe.waits).toFixed(0)} ms`,
          `  page timer: longest gap ${max(probe.gaps).toFixed(0)} ms (every 20 ms asked)`,
          `  load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`,
        ].join('\n'));
        return { grown: peakApp - base.app, longestWait: max(probe.waits), answered: probe.waits.length };
      }

      // The transfer alone: the bytes made in the page, handed to a command that does not exist.
      await browser.execute((limit) => {
        const line = new TextEncoder().encode('Plain text line of a large file, with a non-ASCII word: süß.\n');
        const bytes = new Uint8Array(limit).fill(46);
        for (let at = 0; at + line.length <= limit; at += line.length) bytes.set(line, at);
        window.__largeBytes = bytes;
      }, LIMIT);
      await measure('25 MiB of bytes to a command that does not exist (the transfer alone)', () => browser.execute(() => {
        window.__largeDone = null;
        window.__STILLWEND__.invoke('no_such_large_command', { filename: 'large.txt', bytes: window.__largeBytes })
          .then(() => { window.__largeDone = 'answered'; }, (e) => { window.__largeDone = String(e); });
      }), () => browser.execute(() => window.__largeDone !== null));
      const refused = await browser.execute(() => { const d = window.__largeDone; delete window.__largeBytes; return d; });
      assert.equal(refused, 'Command no_such_large_command not found');

      const read = await measure('25 MiB text file through the picker, read and stored', async () => {
        const input = await browser.$('.composer-form input[type="file"]');
        await browser.elementSendKeys(input.elementId, file);
        // Busy while the file is read; idle again once it is answered (a chip or a sentence).
        await browser.waitUntil(() => attachButton(true), { timeout: 120000, interval: 10 })
          .catch(() => { /* it may be done before the first look */ });
      }, () => attachButton(false));
      const answer = await browser.execute(() => ({
        chips: [...document.querySelectorAll('.document-chip-name')].map((e) => e.textContent),
        notice: [...document.querySelectorAll('.composer-notice span')].map((e) => e.textContent).join(''),
      }));
      console.log(`  answer: ${answer.chips.length ? `chip ${answer.chips.join(', ')}` : answer.notice}`);
      assert.deepEqual(answer.chips, ['large-notes.txt'], answer.notice);
      // Generous: the text, its bytes and the extracted text, far below the gigabytes a tree of numbers took.
      assert.ok(read.grown < 1024 * MIB, `the application grew by ${mib(read.grown)}`);
      // The window kept answering: every other call was answered, none waited for the read. Loose, and
      // looser on a loaded machine: 5 s, times the load per core when that is above 1 (a call held
      // behind the whole read, as when the bytes travelled as a list of numbers, waits for all of it).
      const perCore = os.loadavg()[0] / os.cpus().length;
      const allowed = 5000 * Math.max(1, perCore);
      // (The reference route, bytes as a list of numbers, is measured, not held to this.)
      const reference = env.STILLWEND_BYTES_AS_LISTS === '1';
      assert.ok(Number.isFinite(read.longestWait), 'another call failed during the read');
      assert.ok(reference || read.longestWait < allowed,
        `another call waited ${read.longestWait.toFixed(0)} ms during the read (allowed ${allowed.toFixed(0)} ms at load ${perCore.toFixed(2)} a core)`);
    } finally {
      await close();
    }
  } finally {
    await stop();
  }
}

// With STILLWEND_LARGE_REFERENCE=1, first the earlier route for reference (the bytes written into
// the command message as a list of numbers), then the route in use, in the same run.
test('a 25 MiB text file is read while the window keeps answering', { timeout: 900000 }, async () => {
  if (process.env.STILLWEND_LARGE_REFERENCE === '1') {
    await measureRoute('reference: bytes in the message as a list of numbers', { STILLWEND_BYTES_AS_LISTS: '1' });
  }
  await measureRoute('bytes uploaded in pieces beside the message', {});
});
