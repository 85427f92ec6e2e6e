// The real window under WebKitWebDriver: page, policy, bridge, events and persistent storage.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { appVersion, artifactsDir, invoke, launch, makeHome } from './harness.mjs';

test('the page, the bridge and the events in the real window', async () => {
  const home = makeHome();
  const { browser, close } = await launch(home);
  try {
    // The first screen, as an artefact (the error screen while the status command is not built).
    mkdirSync(artifactsDir, { recursive: true });
    // The first screen once the status answer has come (the loading line is gone).
    await browser.waitUntil(() => browser.execute(() => document.querySelector('.setup-card h1') !== null),
      { timeout: 120000, interval: 100 });
    // The stylesheet applies: the canvas colour of the theme is on the body.
    assert.notEqual(await browser.execute(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
    await browser.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
    await browser.saveScreenshot(path.join(artifactsDir, 'first-screen.png'));

    assert.equal(await browser.getTitle(), 'Quillet Zendri Stillwend (Beta)');
    // The window opens at 1160 x 780 and cannot be made smaller than 820 x 600.
    const opened = await browser.getWindowRect();
    assert.deepEqual([opened.width, opened.height], [1160, 780]);
    const shrunk = await browser.setWindowRect(null, null, 500, 400);
    assert.deepEqual([shrunk.width, shrunk.height], [820, 600]);
    assert.match(await browser.execute(() => document.documentElement.getAttribute('data-theme')), /^(dark|light)$/);

    // The policy is in force: an inline script is not run.
    const inlineRan = await browser.executeAsync((done) => {
      let violation = false;
      document.addEventListener('securitypolicyviolation', () => { violation = true; });
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(s);
      setTimeout(() => done({ ran: window.__inlineRan === true, violation }), 100);
    });
    assert.deepEqual(inlineRan, { ran: false, violation: true });

    // One version everywhere, the project's: the command, the shell's identity, the web view's
    // application information (which the automation session reports) and the boot screen's header.
    assert.deepEqual(await invoke(browser, 'get_app_version'), { ok: true, value: appVersion });
    assert.deepEqual(await invoke(browser, 'plugin:app|version'), { ok: true, value: appVersion });
    // (WebKit leaves out trailing zero parts: 0.1.0 is reported as 0.1.)
    const parts = (v) => [...v.split('.').map(Number), 0, 0, 0].slice(0, 3);
    assert.deepEqual(parts(browser.capabilities.browserVersion), parts(appVersion), browser.capabilities.browserVersion);
    assert.deepEqual(await invoke(browser, 'no_such_command'),
      { ok: false, value: 'Command no_such_command not found', type: 'string' });
    // A shell command outside the granted set is refused even from window main.
    const refused = await invoke(browser, 'plugin:window|set_title', { title: 'x' });
    assert.equal(refused.ok, false);
    assert.equal(refused.type, 'string');

    // An event emitted by the core from another thread reaches a listener, in order, with bad UTF-8 replaced.
    const received = await browser.executeAsync((done) => {
      const b = window.__STILLWEND__;
      const got = [];
      const cb = b.transformCallback((ev) => {
        got.push(ev.payload);
        if (got.length === 2) done({ got, event: ev.event, cb });
      });
      b.invoke('plugin:event|listen', { event: 'e2e-event', target: { kind: 'Any' }, handler: cb })
        .then(() => b.invoke('__test_emit', { event: 'e2e-event', payload: { n: 1 } }))
        .then(() => b.invoke('__test_emit', { event: 'e2e-event', payload: { n: 2 } }))
        .catch((e) => done({ error: String(e) }));
    });
    const { cb: oldCallback, ...delivered } = received;
    assert.deepEqual(delivered, { got: [{ n: 1 }, { n: 2 }], event: 'e2e-event' });

    // Events emitted in a burst all reach the page, each before the answer of the call that emitted it:
    // events wait to be handed over once a frame, and an answer first hands over the events sent before it.
    const burst = await browser.executeAsync((done) => {
      const b = window.__STILLWEND__;
      const seen = new Set();
      const late = [];
      const cb = b.transformCallback((ev) => seen.add(ev.payload.n));
      b.invoke('plugin:event|listen', { event: 'e2e-burst', target: { kind: 'Any' }, handler: cb })
        .then(() => Promise.all(Array.from({ length: 50 }, (_, n) =>
          b.invoke('__test_emit', { event: 'e2e-burst', payload: { n } }).then(() => { if (!seen.has(n)) late.push(n); }))))
        .then(() => done({ seen: seen.size, late }), (e) => done({ error: String(e) }));
    });
    assert.deepEqual(burst, { seen: 50, late: [] });

    // A payload with a split UTF-8 character arrives with the replacement character, nothing breaks.
    const broken = await browser.executeAsync((done) => {
      const b = window.__STILLWEND__;
      const cb = b.transformCallback((ev) => done(ev.payload));
      b.invoke('plugin:event|listen', { event: 'e2e-broken', target: { kind: 'Any' }, handler: cb })
        .then(() => b.invoke('__test_emit', { event: 'e2e-broken', brokenUtf8: true }))
        .catch((e) => done('error ' + String(e)));
    });
    assert.equal(broken, 'piece\uFFFD');

    // A reload clears the listener table: the old page's listener must not reach the new page's
    // callback of the same id, which listens for another event. (Ids count from 1 in each document,
    // the page's own listeners first: the new listener takes ids until it has the old one's.)
    // The old document stays complete until the new one replaces it: the wait is for the new one.
    await browser.execute(() => {
      window.__beforeReload = true;
      location.reload();
    });
    await browser.waitUntil(
      () => browser.execute(() => !window.__beforeReload && document.readyState === 'complete' && '__STILLWEND__' in window),
      { timeout: 120000, interval: 100 });
    const afterReload = await browser.executeAsync((oldCallback, done) => {
      const b = window.__STILLWEND__;
      let cb;
      for (;;) {
        cb = b.transformCallback((ev) => done({ cb, event: ev.event }));
        if (cb >= oldCallback) break;
        b.unregisterCallback(cb);
      }
      b.invoke('plugin:event|listen', { event: 'e2e-other', target: { kind: 'Any' }, handler: cb })
        .then(() => b.invoke('__test_emit', { event: 'e2e-event', payload: { n: 3 } }))
        .then(() => b.invoke('__test_emit', { event: 'e2e-other', payload: null }))
        .catch((e) => done({ error: String(e) }));
    }, oldCallback);
    assert.deepEqual(afterReload, { cb: oldCallback, event: 'e2e-other' });

    // The chat database was preloaded and answers through the SQL plugin.
    const tables = await invoke(browser, 'plugin:sql|select',
      { db: 'sqlite:chat_history.db', query: "SELECT name FROM sqlite_master WHERE type='table' AND name=$1", values: ['threads'] });
    assert.deepEqual(tables, { ok: true, value: [{ name: 'threads' }] });

    await browser.execute(() => localStorage.setItem('quillet_desktop_theme_v1', 'light'));
  } finally {
    await close();
  }

  // After a restart of the application with the same home, local storage is still there. The desktop's
  // UI font is set meanwhile (GTK's own settings file): the page's text is drawn in it.
  mkdirSync(path.join(home.XDG_CONFIG_HOME, 'gtk-3.0'), { recursive: true });
  writeFileSync(path.join(home.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-font-name=DejaVu Serif 10\n');
  const again = await launch(home);
  try {
    assert.equal(await again.browser.execute(() => localStorage.getItem('quillet_desktop_theme_v1')), 'light');
    assert.equal(await again.browser.execute(() => document.documentElement.getAttribute('data-theme')), 'light');
    const widths = await again.browser.execute(() => {
      const width = (family) => {
        const s = document.createElement('span');
        s.style.cssText = `font: 20px ${family}; position: absolute; white-space: nowrap`;
        s.textContent = 'Pre-Flight Verification & Hardware Check';
        document.body.append(s);
        const w = s.getBoundingClientRect().width;
        s.remove();
        return w;
      };
      return { page: getComputedStyle(document.body).fontFamily, sans: width('sans-serif'),
        serif: width("'DejaVu Serif'"), dejavuSans: width("'DejaVu Sans'") };
    });
    assert.equal(widths.page, 'sans-serif');
    assert.equal(widths.sans, widths.serif, JSON.stringify(widths));
    assert.notEqual(widths.sans, widths.dejavuSans, JSON.stringify(widths));
  } finally {
    await again.close();
  }
});
