// The page's boundary in the real window: what a script in the page (or in a frame of it) cannot do.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { appVersion, invoke, launch, makeHome } from './harness.mjs';

test('the web view grants nothing by default and refuses hostile messages', async () => {
  const home = makeHome();
  const { browser, close } = await launch(home);
  try {
    // A message posted to the handler without the bridge, from the top frame and from a same-origin
    // frame, is refused: a keyless emit of an event never reaches the page's listener, while the
    // bridge's own emit, answered after the forged ones, does. A made-up request id settles nothing.
    const direct = await browser.executeAsync((done) => {
      const bridge = window.__STILLWEND__;
      const seen = [];
      const handler = bridge.transformCallback((e) => seen.push(e.payload));
      const forge = (w, payload) => {
        try {
          const m = JSON.stringify({ cmd: 'plugin:event|emit', args: { event: 'probe', payload } });
          w.webkit.messageHandlers.stillwend.postMessage(`x.1\n${m}`);
          return 'posted';
        } catch (e) {
          return `throws: ${e}`;
        }
      };
      const frame = document.createElement('iframe');
      frame.src = '/index.html';
      frame.onload = () =>
        bridge.invoke('plugin:event|listen', { event: 'probe', handler }).then(() => {
          const posted = [forge(window, 'top'), forge(frame.contentWindow, 'frame')];
          return bridge.invoke('plugin:event|emit', { event: 'probe', payload: 'bridge' })
            .then(() => done({ posted, seen }), (e) => done({ posted, error: String(e) }));
        }, (e) => done({ error: String(e) }));
      frame.onerror = () => done('the frame did not load');
      document.body.appendChild(frame);
    });
    assert.deepEqual(direct, { posted: ['posted', 'posted'], seen: ['bridge'] });
    assert.deepEqual(await invoke(browser, 'get_app_version'), { ok: true, value: appVersion });

    // Arguments nested 5,000 levels deep are refused with one sentence; the window keeps answering.
    const deep = await browser.execute(() => {
      let v = [];
      for (let i = 0; i < 5000; i += 1) v = [v];
      return window.__STILLWEND__.invoke('get_app_version', { v }).then((x) => ({ ok: true, x }), (e) => ({ ok: false, e }));
    });
    assert.deepEqual(deep, { ok: false, e: 'The command message is nested more than 64 levels deep and was refused.' });
    assert.deepEqual(await invoke(browser, 'get_app_version'), { ok: true, value: appVersion });

    // No clipboard read without the user's own gesture. (The microphone rule cannot be seen here:
    // a window driven by WebDriver has its capture requests answered by the automation session.)
    const grants = await browser.executeAsync((done) => {
      const outcome = (p) => p.then(() => 'granted', (e) => (e && e.name) || String(e));
      const pasted = document.execCommand('paste');
      Promise.all([
        navigator.clipboard ? outcome(navigator.clipboard.readText()) : Promise.resolve('no clipboard'),
      ]).then(([clipboard]) => done({ pasted, clipboard }));
    });
    assert.equal(grants.pasted, false);
    assert.notEqual(grants.clipboard, 'granted');
  } finally {
    await close();
  }
});
