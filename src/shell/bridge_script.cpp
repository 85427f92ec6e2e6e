#include "shell/bridge_script.h"

namespace sw::shell {

// invoke(cmd, args) resolves with the answer's value or rejects with the bare error sentence.
// Callbacks registered here are called by the shell through dispatch(id, eventObject).
std::string bridge_script(std::string_view key) {
  std::string script = R"js((function () {
  'use strict';
  if (window.top !== window || window.__STILLWEND__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.stillwend;
  if (!channel) return;
  var key = '@KEY@';
  var callbacks = new Map();
  var nextId = 1;
  function text(e) { return String(e && typeof e === 'object' && 'message' in e ? e.message : e); }
  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function dispatch(id, event) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try { entry.fn(event); } catch (e) { console.error(e); }
  }
  // A Uint8Array argument is written as the JSON list of its numbers, the text JSON.stringify gives
  // for an Array of them, but without building that array first and a slice at a time, pausing for
  // the page between slices: a 25 MiB file then holds the page for no more than one slice at a time.
  var SLICE = 1 << 19;
  var join = Array.prototype.join;
  function byteList(bytes) {
    var parts = [];
    var at = 0;
    return new Promise(function (resolve) {
      (function next() {
        var end = Math.min(bytes.length, at + SLICE);
        parts.push(join.call(bytes.subarray(at, end), ','));
        at = end;
        if (at < bytes.length) setTimeout(next, 0);
        else resolve(parts);
      })();
    });
  }
  // The message text: {"cmd":...,"key":...,"args":{...}}, the byte lists written last among the args.
  function message(cmd, args) {
    var lists = [];
    var rest = args;
    if (args && typeof args === 'object' && !Array.isArray(args)) {
      rest = {};
      Object.keys(args).forEach(function (name) {
        if (args[name] instanceof Uint8Array) lists.push(name);
        else rest[name] = args[name];
      });
      if (lists.length === 0) rest = args;
    }
    var head = JSON.stringify({ cmd: String(cmd), key: key, args: rest === undefined ? {} : rest });
    if (lists.length === 0) return Promise.resolve(head);
    var empty = JSON.stringify(rest) === '{}';
    // Appended piece by piece, the text is copied whole only once, when it is posted.
    var written = head.slice(0, -2);
    return lists.reduce(function (done, name, n) {
      return done.then(function () {
        return byteList(args[name]).then(function (parts) {
          written += (empty && n === 0 ? '' : ',') + JSON.stringify(name) + ':[';
          for (var i = 0; i < parts.length; i++) written += (i ? ',' : '') + parts[i];
          written += ']';
        });
      });
    }, Promise.resolve()).then(function () { return written + '}}'; });
  }
  function invoke(cmd, args) {
    var built;
    try {
      built = message(cmd, args);
    } catch (e) {
      return Promise.reject(text(e));
    }
    return built.then(function (m) { return channel.postMessage(m); }).then(function (reply) {
      var envelope;
      try { envelope = JSON.parse(reply); } catch (e) { throw 'The shell sent an unreadable answer.'; }
      if (envelope && envelope.ok) return envelope.value;
      throw String(envelope && envelope.error);
    }, function (e) { throw text(e); });
  }
  Object.defineProperty(window, '__STILLWEND__', {
    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback,
                           unregisterCallback: unregisterCallback, dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });
})();
)js";
  script.replace(script.find("@KEY@"), 5, key);
  return script;
}

}  // namespace sw::shell
