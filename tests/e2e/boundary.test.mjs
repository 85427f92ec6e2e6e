// The page's boundary in the real window: what a script in the page (or in a frame of it) cannot do.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { appVersion, invoke, launch, makeHome } from './harness.mjs';

test('the web view grants nothing by default and refuses hostile messages', async () => {
  const home = makeHome();
  const { browser, close } = await launch(home);
  try {
    // A message sent without the bridge, from the top frame and from a same-origin frame, is refused:
    // the handler is in no page world (the relay's event on the top document is the one way to it),
    // a keyless emit of an event sent that way never reaches the page's listener, while the bridge's
    // own emit, answered after the forged ones, does. A made-up request id settles nothing.
    const direct = await browser.executeAsync((done) => {
      const bridge = window.__STILLWEND__;
      const seen = [];
      const handler = bridge.transformCallback((e) => seen.push(e.payload));
      const forge = (w, payload) => {
        const m = `x.1\n${JSON.stringify({ cmd: 'plugin:event|emit', args: { event: 'probe', payload } })}`;
        const routes = [];
        try {
          w.webkit.messageHandlers.stillwend.postMessage(m);
          routes.push('handler');
        } catch { /* no handler in this world */ }
        const event = new w.CustomEvent('stillwend-message', { detail: m, cancelable: true });
        if (!w.top.document.dispatchEvent(event)) routes.push('relay');
        return routes;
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
    assert.deepEqual(direct, { posted: [['relay'], ['relay']], seen: ['bridge'] });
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

// The routes a script in a frame has to the shell. The frame is given the key and tries each, as
// `plugin:event|emit` of its own payload (named after the route); the page reads what was emitted.
const frameRoutes = (key, done) => {
  const message = (route) =>
    `f.${route.length}\n${JSON.stringify({ cmd: 'plugin:event|emit', key, args: { event: 'probe', payload: route } })}`;
  const routes = {};
  const attempt = (route, send) => {
    try {
      send(route);
      routes[route] = 'sent';
    } catch (e) {
      routes[route] = (e && e.name) || String(e);
    }
  };
  attempt('own handler', (r) => window.webkit.messageHandlers.stillwend.postMessage(message(r)));
  attempt('own handler, origin written', (r) =>
    window.webkit.messageHandlers.stillwend.postMessage(`stillwend://localhost\n${message(r)}`));
  attempt('parent handler', (r) => parent.webkit.messageHandlers.stillwend.postMessage(message(r)));
  attempt('parent bridge', (r) => parent.__STILLWEND__.invoke('plugin:event|emit', { event: 'probe', payload: r }));
  attempt('top document event', (r) =>
    top.document.dispatchEvent(new CustomEvent('stillwend-message', { detail: message(r), cancelable: true })));
  attempt('own document event', (r) =>
    document.dispatchEvent(new CustomEvent('stillwend-message', { detail: message(r), cancelable: true })));
  attempt('parent message', (r) => parent.postMessage(message(r), '*'));
  // The upload address, with the key.
  fetch(`ipc://localhost/upload/${key}/new/4`, { method: 'POST', body: new Uint8Array(4), cache: 'no-store', credentials: 'omit' })
    .then((r) => r.text().then((t) => `${r.status} ${t}`), (e) => `failed: ${e}`)
    .then((upload) => done({ origin: self.origin, routes, upload }));
};

test('a frame of an opaque origin given the key is neither answered nor acted on', async () => {
  const { browser, close } = await launch(makeHome());
  try {
    // The key, as a script of the page can learn it: the bridge writes it into every message.
    const key = await browser.executeAsync((done) => {
      const stringify = JSON.stringify;
      let seen = null;
      JSON.stringify = function (v, ...rest) {
        if (v && typeof v === 'object' && typeof v.key === 'string') seen = v.key;
        return stringify.call(this, v, ...rest);
      };
      window.__STILLWEND__.invoke('get_app_version').finally(() => {
        JSON.stringify = stringify;
        done(seen);
      });
    });
    assert.match(String(key), /^[0-9a-f]{32}$/, 'the page could not learn the key');

    // Two sandboxed frames: a document of its own (the window's navigation policy refuses about:srcdoc,
    // so the frame may keep its first, empty document: opaque all the same), and the application's own
    // page (its address is on the application's origin, its origin is not). The page listens for what
    // is emitted. (A frame on another origin cannot be made: the page's policy and the window's refuse
    // every address off the origin, and a frame so refused keeps an empty document.)
    const made = await browser.executeAsync((done) => {
      const bridge = window.__STILLWEND__;
      window.__emitted = [];
      const handler = bridge.transformCallback((e) => window.__emitted.push(e.payload));
      const frame = (id, set, wait) => new Promise((resolve) => {
        const f = document.createElement('iframe');
        f.id = id;
        f.setAttribute('sandbox', 'allow-scripts');
        set(f);
        f.onload = () => resolve();
        document.body.appendChild(f);
        if (wait !== undefined) setTimeout(resolve, wait);
      });
      Promise.all([
        frame('opaque-document', (f) => { f.srcdoc = '<p>a frame</p>'; }, 3000),
        frame('opaque-page', (f) => { f.src = '/index.html'; }),
      ]).then(() => bridge.invoke('plugin:event|listen', { event: 'probe', handler }))
        .then(() => done('listening'), (e) => done(String(e)));
    });
    assert.equal(made, 'listening');

    const tried = {};
    for (const id of ['opaque-document', 'opaque-page']) {
      await browser.switchFrame(await browser.$(`#${id}`));
      tried[id] = await browser.executeAsync(frameRoutes, key);
      await browser.switchFrame(null);
    }

    // Nothing the frames sent was acted on, while the page's own commands are, after theirs.
    const emitted = await browser.executeAsync((done) => {
      const bridge = window.__STILLWEND__;
      bridge.invoke('plugin:event|emit', { event: 'probe', payload: 'page' })
        .then(() => bridge.invoke('get_app_version'))
        .then(() => done(window.__emitted), (e) => done(String(e)));
    });
    assert.deepEqual(emitted, ['page'], JSON.stringify(tried));
    for (const [id, t] of Object.entries(tried)) {
      assert.equal(t.origin, 'null', `${id} is not of an opaque origin`);
      // The handler is in no world a frame's scripts run in.
      assert.notEqual(t.routes['own handler'], 'sent', `${id}: ${JSON.stringify(t)}`);
      assert.notEqual(t.routes['own handler, origin written'], 'sent', `${id}: ${JSON.stringify(t)}`);
      assert.doesNotMatch(t.upload, /"id"/, `${id}: ${JSON.stringify(t)}`);
    }
    assert.deepEqual(await invoke(browser, 'get_app_version'), { ok: true, value: appVersion });
  } finally {
    await close();
  }
});
