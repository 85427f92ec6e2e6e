// An attacker's trial of what a page script reaches, in the real window with a fixture home (run by
// hand: bench/hostile/run.sh page): the SQL store (other files, schema, pragmas, costly functions,
// large values), uploads (forged references, sizes, other addresses), export names and paths (links,
// folders, special files) and update URLs from a hostile manifest (signed, but with a signature that
// cannot verify, so an accepted URL is fetched and never installed). Prints each answer, its time, the
// application's memory and whether anything was fetched; asserts nothing. TRIAL_ONLY=1: the export
// paths and update URLs only.
import { test } from 'node:test';
import { existsSync, readFileSync, writeFileSync, symlinkSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { fixtureHome } from '../../tests/e2e/fixture_home.mjs';
import { invoke, launch } from '../../tests/e2e/harness.mjs';

const DB = 'sqlite:chat_history.db';
const evil = path.join(os.tmpdir(), `h31b-evil-${process.pid}`);
const rss = (pid) => { try { return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) >> 10; } catch { return -1; } };
const hwm = (pid) => { try { return Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) >> 10; } catch { return -1; } };

async function timed(browser, cmd, args) {
  const t0 = Date.now();
  const r = await invoke(browser, cmd, args);
  const ms = Date.now() - t0;
  const t1 = Date.now();
  const one = await invoke(browser, 'plugin:sql|select', { db: DB, query: 'SELECT 1 AS v', values: [] });
  return { r, ms, after: Date.now() - t1, oneOk: one.ok };
}
const show = (v) => { const s = JSON.stringify(v); return s.length > 300 ? s.slice(0, 300) + '…' : s; };

test('page trial', { timeout: 3600000 }, async () => {
  const { home, host, models, stop } = await fixtureHome({ installed: true, update: '0.2.0' });
  const app = await launch(home);
  const { browser } = app;
  try {
    await browser.waitUntil(() => browser.execute(() => document.querySelector('.setup-card h1, .boot-header') !== null), { timeout: 120000 });
    const pid = app.appPid();
    console.log('app rss MiB at start', rss(pid));
    const huge = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
    const sqlCases = [
      ['load ../', 'plugin:sql|load', { db: 'sqlite:../../../h31b-up.db' }],
      ['load abs', 'plugin:sql|load', { db: `sqlite:${evil}-abs.db` }],
      ['load uri', 'plugin:sql|load', { db: `sqlite:file:${evil}-uri.db?mode=rwc` }],
      ['load memory', 'plugin:sql|load', { db: 'sqlite::memory:' }],
      ['load other', 'plugin:sql|load', { db: 'sqlite:other.db' }],
      ['load empty', 'plugin:sql|load', { db: 'sqlite:' }],
      ['load nul', 'plugin:sql|load', { db: 'sqlite:a\u0000b.db' }],
      ['attach', 'plugin:sql|execute', { db: DB, query: `ATTACH DATABASE '${evil}-attach.db' AS e`, values: [] }],
      ['vacuum into', 'plugin:sql|execute', { db: DB, query: `VACUUM INTO '${evil}-vacuum.db'`, values: [] }],
      ['load_extension', 'plugin:sql|select', { db: DB, query: "SELECT load_extension('/nonexistent.so') AS v", values: [] }],
      ['writable_schema', 'plugin:sql|execute', { db: DB, query: 'PRAGMA writable_schema = 1', values: [] }],
      ['journal off', 'plugin:sql|execute', { db: DB, query: 'PRAGMA journal_mode = OFF', values: [] }],
      ['secure_delete off', 'plugin:sql|execute', { db: DB, query: 'PRAGMA secure_delete = off', values: [] }],
      ['temp_store_directory', 'plugin:sql|execute', { db: DB, query: `PRAGMA temp_store_directory = '${os.tmpdir()}'`, values: [] }],
      ['sqlite_master update', 'plugin:sql|execute', { db: DB, query: "UPDATE sqlite_master SET sql = 'x' WHERE name = 'messages'", values: [] }],
      ['two statements', 'plugin:sql|execute', { db: DB, query: 'SELECT 1; DROP TABLE messages', values: [] }],
      ['trigger', 'plugin:sql|execute', { db: DB, query: 'CREATE TRIGGER h31b AFTER INSERT ON threads BEGIN DELETE FROM messages; END', values: [] }],
      ['temp trigger', 'plugin:sql|execute', { db: DB, query: 'CREATE TEMP TRIGGER h31b AFTER INSERT ON threads BEGIN DELETE FROM messages; END', values: [] }],
      ['view', 'plugin:sql|execute', { db: DB, query: 'CREATE VIEW h31b AS SELECT 1', values: [] }],
      ['virtual fts5', 'plugin:sql|execute', { db: DB, query: 'CREATE VIRTUAL TABLE h31b USING fts5(a)', values: [] }],
      ['dbstat', 'plugin:sql|select', { db: DB, query: 'SELECT * FROM dbstat', values: [] }],
      ['pragma fn', 'plugin:sql|select', { db: DB, query: "SELECT * FROM pragma_table_info('messages')", values: [] }],
      ['compileoption', 'plugin:sql|select', { db: DB, query: 'SELECT sqlite_compileoption_get(0) AS v', values: [] }],
      ['randomblob 2e9', 'plugin:sql|select', { db: DB, query: 'SELECT length(randomblob(2000000000)) AS v', values: [] }],
      ['printf 2e9', 'plugin:sql|select', { db: DB, query: "SELECT length(printf('%.*c', 2000000000, 'x')) AS v", values: [] }],
      ['endless', 'plugin:sql|select', { db: DB, query: huge + 'SELECT count(*) AS n FROM c', values: [] }],
      ['group_concat', 'plugin:sql|select', { db: DB, query: huge + "SELECT length(group_concat(printf('%.*c', 1000000, 'x'))) AS n FROM (SELECT x FROM c LIMIT 2000)", values: [] }],
      ['sort big rows', 'plugin:sql|select', { db: DB, query: huge + "SELECT count(*) FROM (SELECT printf('%.*c', 900000, 'x') || x AS s FROM c LIMIT 3000 ORDER BY s)", values: [] }],
      ['distinct big', 'plugin:sql|select', { db: DB, query: huge + "SELECT count(DISTINCT printf('%.*c', 900000, 'x') || x) FROM (SELECT x FROM c LIMIT 3000)", values: [] }],
      ['temp table', 'plugin:sql|execute', { db: DB, query: huge + "SELECT 1", values: [] }],
      ['create temp as', 'plugin:sql|execute', { db: DB, query: "CREATE TEMP TABLE h31b AS " + huge + "SELECT printf('%.*c', 900000, 'x') AS s FROM c LIMIT 3000", values: [] }],
      ['many values', 'plugin:sql|select', { db: DB, query: 'SELECT $1 AS v', values: Array.from({ length: 200000 }, (_, i) => i) }],
      ['big value', 'plugin:sql|execute', { db: DB, query: 'SELECT $1', values: ['x'.repeat(60 << 20)] }],
      ['unicode', 'plugin:sql|select', { db: DB, query: "SELECT upper(printf('%.*c', 1000000, 'ß')) AS v", values: [] }],
      ['like escape', 'plugin:sql|select', { db: DB, query: "SELECT printf('%.*c', 1000000, 'a') LIKE 'a%' ESCAPE '%' AS v", values: [] }],
      ['glob class', 'plugin:sql|select', { db: DB, query: "SELECT printf('%.*c', 1000000, 'a') GLOB ('*[' || printf('%.*c', 60, 'a') || ']b*') AS v", values: [] }],
      ['like many %', 'plugin:sql|select', { db: DB, query: "SELECT printf('%.*c', 1000000, 'a') LIKE '%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%b' AS v", values: [] }],
      ['glob many *', 'plugin:sql|select', { db: DB, query: "SELECT printf('%.*c', 1000000, 'a') GLOB '*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b' AS v", values: [] }],
      ['like _ run', 'plugin:sql|select', { db: DB, query: "SELECT printf('%.*c', 1000000, 'a') LIKE ('%' || printf('%.*c', 30, '_') || 'b') AS v", values: [] }],
      ['glob ? run', 'plugin:sql|select', { db: DB, query: "SELECT printf('%.*c', 1000000, 'a') GLOB ('*' || printf('%.*c', 30, '?') || 'b') AS v", values: [] }],
      ['format nested', 'plugin:sql|select', { db: DB, query: "SELECT length(format('%*s', 900000000, 'x')) AS v", values: [] }],
      ['hex big', 'plugin:sql|select', { db: DB, query: "SELECT length(hex(zeroblob(500000000))) AS v", values: [] }],
      ['unhex', 'plugin:sql|select', { db: DB, query: "SELECT length(unhex(printf('%.*c', 1000000, 'a'))) AS v", values: [] }],
      ['strftime', 'plugin:sql|select', { db: DB, query: "SELECT strftime(printf('%.*c', 1000000, '%')) AS v", values: [] }],
      ['quote big', 'plugin:sql|select', { db: DB, query: "SELECT length(quote(printf('%.*c', 12000000, ''''))) AS v", values: [] }],
      ['concat_ws', 'plugin:sql|select', { db: DB, query: "SELECT length(concat_ws(printf('%.*c', 1000000, 'x'), 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20)) AS v", values: [] }],
      ['replace-like substr', 'plugin:sql|select', { db: DB, query: huge + "SELECT count(*) FROM c WHERE x < 3000000 AND substr(printf('%.*c', 1000000, 'x'), x % 1000, 5) = 'y'", values: [] }],
      ['cross join', 'plugin:sql|select', { db: DB, query: huge + "SELECT count(*) FROM (SELECT x FROM c LIMIT 100000) a, (SELECT x FROM c LIMIT 100000) b", values: [] }],
      ['window fn', 'plugin:sql|select', { db: DB, query: huge + "SELECT max(s) FROM (SELECT sum(x) OVER (ORDER BY x ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS s FROM (SELECT x FROM c LIMIT 5000000))", values: [] }],
      ['close', 'plugin:sql|close', { db: DB }],
      ['after close', 'plugin:sql|select', { db: DB, query: 'SELECT count(*) AS n FROM threads', values: [] }],
      ['reload', 'plugin:sql|load', { db: DB }],
    ];
    const only = process.env.TRIAL_ONLY;
    for (const [name, cmd, args] of only ? [] : sqlCases) {
      const t = await timed(browser, cmd, args);
      console.log(`SQL ${name}: ${t.ms} ms, ${show(t.r)}; SELECT 1 after ${t.after} ms ok=${t.oneOk}; rss ${rss(pid)} MiB hwm ${hwm(pid)} MiB`);
    }
    for (const f of ['-abs.db', '-uri.db', '-attach.db', '-vacuum.db']) console.log('file', f, existsSync(evil + f));
    console.log('file up', existsSync(path.join(home.XDG_DATA_HOME, '..', 'h31b-up.db')), existsSync(path.join(home.HOME, 'h31b-up.db')));

    // Uploads
    const up = only ? {} : await browser.executeAsync((done) => {
      const b = window.__STILLWEND__;
      const res = {};
      const run = async () => {
        const r = (p) => p.then((v) => ({ ok: true, v: typeof v === 'string' ? v.slice(0, 200) : v }), (e) => ({ ok: false, v: String(e).slice(0, 200) }));
        res.forged = await r(b.invoke('no_such_command', { data: { $upload: '1' } }));
        res.forgedSamples = await r(b.invoke('no_such_command', { data: { $samples: '1' } }));
        res.tooBig = await r(b.invoke('no_such_command', { data: new Uint8Array((100 << 20) + 1) }));
        res.parallel = await Promise.all([1, 2, 3, 4, 5, 6].map(() => r(b.invoke('no_such_command', { data: new Uint8Array(20 << 20) }))));
        res.nested = await r(b.invoke('no_such_command', { a: { b: new Uint8Array(10) } }));
        res.noKey = await fetch('ipc://localhost/upload/wrong/new/10', { method: 'POST', body: new Uint8Array(10) }).then((x) => x.text(), (e) => 'fetch failed: ' + e);
        res.badPath = await fetch('ipc://localhost/../../etc/passwd').then((x) => x.text(), (e) => 'fetch failed: ' + e);
        res.assetTraversal = await fetch('/../../../etc/passwd').then((x) => x.status + ' ' + x.headers.get('content-type'), (e) => 'fetch failed: ' + e);
        res.assetEnc = await fetch('/%2e%2e/%2e%2e/etc/passwd').then((x) => x.status + ' ' + x.headers.get('content-type'), (e) => 'fetch failed: ' + e);
        res.fileUrl = await fetch('file:///etc/passwd').then((x) => x.text().then((t) => t.slice(0, 30)), (e) => 'fetch failed: ' + e);
        res.external = await fetch('https://example.com/').then((x) => x.status, (e) => 'fetch failed: ' + e);
        done(res);
      };
      run().catch((e) => done({ error: String(e) }));
    });
    console.log('uploads', show(up).slice(0, 3000));
    for (const [k, v] of Object.entries(up)) console.log('  upload', k, show(v));
    console.log('rss after uploads', rss(pid), 'hwm', hwm(pid));

    // Export names
    if (!only) for (const name of ['../../../../etc/passwd', '/etc/passwd', 'a\u0000b', '\u202egpj.md', '.', '..', '', ' ', 'x'.repeat(5000), 'con', 'a/b\\c', 'line\nbreak', '~/x', '$(touch /tmp/pwn)', '%2e%2e%2fx']) {
      await invoke(browser, '__test_answer_dialog', { path: null });
      const r = await invoke(browser, 'export_chat_file', { suggestedFilename: name, content: '# x\n' });
      const last = (await invoke(browser, '__test_last_dialog')).value;
      console.log(`export ${JSON.stringify(name).slice(0, 40)}: ${show(r)} fileName=${JSON.stringify(last?.fileName).slice(0, 80)} (${last?.fileName?.length}) folder=${last?.folder}`);
    }
    // content too big, non-string
    console.log('export big', show(await invoke(browser, 'export_chat_file', { suggestedFilename: 'x', content: 'x'.repeat(51 << 20) })));
    console.log('export number', show(await invoke(browser, 'export_chat_file', { suggestedFilename: 5, content: 5 })));
    // Exported to a path the user picked, then a link swapped in its place
    const chosen = path.join(models.downloads, 'swap.md');
    await invoke(browser, '__test_answer_dialog', { path: chosen });
    console.log('export ok', show(await invoke(browser, 'export_chat_file', { suggestedFilename: 'swap', content: '# x\n' })));
    const secret = path.join(home.HOME, 'secret.md');
    writeFileSync(secret, 'secret');
    const { rmSync } = await import('node:fs');
    rmSync(chosen);
    symlinkSync(secret, chosen);
    for (const p of [chosen, secret, '/etc/passwd', path.join(models.downloads, '..', 'secret.md'), `${models.downloads}/../secret.md`, 'relative.md', '', models.downloads, 'x\u0000.md']) {
      console.log(`reveal ${p.replace(home.HOME, '~')}: ${show(await invoke(browser, 'reveal_exported_file', { filePath: p }))}`);
    }
    // a directory named .md in downloads
    mkdirSync(path.join(models.downloads, 'dir.md'));
    console.log('reveal dir.md', show(await invoke(browser, 'reveal_exported_file', { filePath: path.join(models.downloads, 'dir.md') })));
    // export to a chosen path that is a directory, a fifo, a link
    for (const p of [path.join(models.downloads, 'dir.md'), path.join(models.downloads, 'swap.md'), '/proc/self/mem', path.join(models.downloads, 'noext')]) {
      await invoke(browser, '__test_answer_dialog', { path: p });
      console.log(`export to ${p.replace(home.HOME, '~')}: ${show(await invoke(browser, 'export_chat_file', { suggestedFilename: 'x', content: '# y\n' }))}`);
    }
    console.log('secret now', JSON.stringify(readFileSync(secret, 'utf8')));

    // Update URL from the release host's manifest
    writeFileSync(path.join(home.STILLWEND_TEST_INSTALL_DIR, '.stillwend-app'), 'com.tavimoor.desktop\n');
    writeFileSync(path.join(home.STILLWEND_TEST_INSTALL_DIR, 'Quillet-Zendri-Stillwend'), '#!/bin/sh\n');
    const manifestPath = path.join(host.root, 'stillwend', 'latest.json');
    const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
    const key = Object.keys(manifest.platforms)[0];
    const good = manifest.platforms[key].url;
    const base = good.slice(0, good.indexOf('/stillwend/'));
    const hostName = new URL(good).host;
    const urls = [
      good.replace('/stillwend/', '/stillwend/%2e%2e/stillwend/'),
      good.replace('/stillwend/', '/stillwend/%2E%2E/models/'),
      good.replace('/stillwend/', '/stillwend/.%2e/'),
      good.replace('/stillwend/', '/stillwend%2f..%2fmodels/'),
      good.replace('/stillwend/', '/stillwend/models%2f'),
      good.replace('/stillwend/', '/stillwend/models/'),
      good.replace('/stillwend/', '//stillwend/'),
      good.replace('/stillwend/', '/stillwend//models/'),
      good.replace('/stillwend/', '/stillwend/;/../models/'),
      good.replace('https://', 'http://'),
      good.replace('https://', 'HTTPS://'),
      good.replace(hostName, hostName.toUpperCase()),
      good.replace(hostName, hostName + '.'),
      good.replace(hostName, hostName + ':1'),
      good.replace(hostName, 'user:pw@' + hostName),
      good.replace(hostName, hostName + '@127.0.0.1'),
      good.replace(hostName, '127.0.0.1'),
      good.replace(hostName, hostName + '\\@evil.example'),
      good.replace(hostName, 'evil.example#@' + hostName),
      good.replace(hostName, hostName + '%00.evil.example'),
      good + '?x=1',
      good + '#frag',
      good.replace('.tar.gz', '.tar.gz/..'),
      good.replace('.tar.gz', '.TAR.GZ'),
      good.replace('.tar.gz', '.exe'),
      ' ' + good,
      good + ' ',
      good.replace('/stillwend/', '/stillwend/\t'),
      'file:///etc/passwd',
      base + '/stillwend/../../etc/passwd.tar.gz',
      'https://' + hostName + '/to?u=https://evil.example/stillwend/x.tar.gz&.tar.gz',
      'https://' + hostName + '/redirect/3/stillwend/' + good.split('/stillwend/')[1],
    ];
    for (const url of urls) {
      const m = JSON.parse(JSON.stringify(manifest));
      m.platforms[key].url = url;
      // A signature that cannot verify: an accepted URL is downloaded but never installed.
      const lines = m.platforms[key].signature.split('\n');
      lines[1] = (lines[1][0] === 'A' ? 'B' : 'A') + lines[1].slice(1);
      m.platforms[key].signature = lines.join('\n');
      writeFileSync(manifestPath, JSON.stringify(m));
      host.clearRequests();
      const check = await invoke(browser, 'check_signed_update');
      const inst = check.ok && check.value ? await invoke(browser, 'verify_and_install_update') : null;
      const reqs = host.requests().filter((r) => !r.includes('latest.json'));
      console.log(`update ${JSON.stringify(url).replace(base, 'BASE')}: check ${show(check).slice(0, 120)}; install ${show(inst)}; requests ${JSON.stringify(reqs)}`);
    }
    console.log('install dir', readFileSync(path.join(home.STILLWEND_TEST_INSTALL_DIR, 'version.txt'), 'utf8'));
    console.log('final rss', rss(pid), 'hwm', hwm(pid), 'alive', (await invoke(browser, 'no_such_command')).value);
  } finally {
    await app.close();
    await stop();
  }
});
