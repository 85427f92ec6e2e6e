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
  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), key: key, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return channel.postMessage(message).then(function (reply) {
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
