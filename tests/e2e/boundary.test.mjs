// The page's boundary in the real window: what a script in the page (or in a frame of it) cannot do.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { appVersion, invoke, launch, makeHome } from './harness.mjs';

test('the web view grants nothing by default and refuses hostile messages', async () => {
  const home = makeHome();
  const { browser, close } = await launch(home);
  try {
    // A message posted to the handler without the bridge, from the top frame and from a same-origin
    // frame, is refused; the bridge itself still works.
    const direct = await browser.executeAsync((done) => {
      const post = (w) => {
        try {
          return w.webkit.messageHandlers.stillwend.postMessage(JSON.stringify({ cmd: 'get_app_version', args: {} }))
            .then((r) => JSON.parse(r), (e) => String(e));
        } catch (e) {
          return Promise.resolve(`throws: ${e}`);
        }
      };
      const frame = document.createElement('iframe');
      frame.src = '/index.html';
      frame.onload = () => Promise.all([post(window), post(frame.contentWindow)]).then(done);
      frame.onerror = () => done('the frame did not load');
      document.body.appendChild(frame);
    });
    const refusal = { ok: false, error: "Commands are accepted only from the application's own page." };
    assert.deepEqual(direct, [refusal, refusal]);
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
