/*
 * Builds the two JavaScript texts that carry a page's command to the shell. In bridge_script,
 * invoke turns the command into JSON text, by default sending byte arrays and long sample lists
 * ahead as uploads, files its promise under a request id and fires the text as a cancelable event.
 * The script from relay_script catches that event and posts it to the message handler; settle
 * later finds the promise by the same id. Both texts are templates whose @NAME@ marks are filled
 * in after the literal.
 */
#include "shell/bridge_script.h"

#include <string>

#include "shell/upload.h"

namespace sw::shell {

// invoke(cmd, args) resolves with the answer's value or rejects with the bare error sentence.
// Callbacks registered here are called by the shell through dispatch(id, eventObject).
// A command goes as the text "<request id>\n<message>"; the shell answers by calling settle(id,
// envelopeText) in the page, as it delivers events, so no answer is a value the shell has to make
// or hold in a JavaScript context of its own. The ids carry a random token of this document, so a
// late answer meant for an earlier document, or an id a frame made up, settles nothing.
std::string bridge_script(std::string_view key, bool byte_lists) {
  // The early return keeps the first bridge object if the script runs twice in a document. post
  // depends on dispatchEvent being synchronous: it returns false only when a listener cancelled
  // the event, so true means that nothing took the message. invoke therefore files the promise
  // before post and removes it again if post throws. upload sends its pieces strictly in turn,
  // because each later one needs the id from the answer before: with a PIECE of 4, ten bytes go as
  // 0-3 to new/10, then 4-7 and 8-9 to that id. An empty array still makes one POST, to new/0.
  std::string script = R"js((function () {
  'use strict';
  if (window.top !== window || window.__STILLWEND__) return;
  var key = '@KEY@';
  var callbacks = new Map();
  var nextId = 1;
  var pending = new Map();
  var nextRequest = 1;
  var token = (function () {
    var words = new Uint32Array(2);
    window.crypto.getRandomValues(words);
    return words[0].toString(36) + words[1].toString(36);
  })();
  // The message handler lives in the relay's script world, out of this page's reach: a message goes
  // to the relay as the text of an event on this document, and the relay takes it by cancelling it.
  var Custom = window.CustomEvent;
  var fire = EventTarget.prototype.dispatchEvent;
  var doc = document;
  function post(m) {
    if (fire.call(doc, new Custom('@EVENT@', { detail: m, cancelable: true })))
      throw 'The command could not be sent to the shell.';
  }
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
  // The Uint8Array and Float32Array arguments at the top of `args`, by name.
  function byteArgs(args) {
    if (!args || typeof args !== 'object' || Array.isArray(args)) return [];
    return Object.keys(args).filter(function (name) { return args[name] instanceof Uint8Array || args[name] instanceof Float32Array; });
  }
  // Each Uint8Array argument goes as the bodies of POSTs to the shell's upload address, a piece at a
  // time (so no single transfer holds the page or the channel long); the shell answers an id for it,
  // and the message carries {"$upload": id} in its place. A Float32Array goes the same way as its
  // bytes, as they are, and the message carries {"$floats": id}: the command gets its samples. The bytes
  // never pass through the message channel, and the message is sent once every upload has been read.
  var send = window.fetch.bind(window);
  var uploadUrl = '@UPLOAD@' + key + '/';
  var PIECE = @PIECE@;
  function upload(bytes, fresh) {
    var at = 0;
    var id = null;
    function next() {
      var end = Math.min(bytes.length, at + PIECE);
      var url = uploadUrl + (id === null ? fresh + bytes.length : id);
      return send(url, { method: 'POST', body: bytes.subarray(at, end), cache: 'no-store', credentials: 'omit' })
        .then(function (r) { return r.json(); }, function () { throw 'The upload could not be sent to the shell.'; })
        .then(function (a) {
          if (!a || typeof a.id !== 'string') throw String(a && a.error);
          id = a.id;
          at = end;
          return at < bytes.length ? next() : id;
        });
    }
    return next();
  }
  // Long lists of numbers that single precision holds exactly (a dictation's samples) go the same
  // way, as the bytes of a Float32Array; the shell puts the same list of numbers back. A list with any
  // other element, or larger than an upload may be, stays in the message.
  var MIN_SAMPLES = 4096;
  var MAX_SAMPLES = @MAXBYTES@ / 4;
  var fround = Math.fround;
  function samples(list) {
    if (!Array.isArray(list) || list.length < MIN_SAMPLES || list.length > MAX_SAMPLES) return null;
    var out = new Float32Array(list.length);
    for (var i = 0; i < list.length; i++) {
      var v = list[i];
      if (typeof v !== 'number' || fround(v) !== v) return null;
      out[i] = v;
    }
    return new Uint8Array(out.buffer);
  }
  function uploaded(cmd, args) {
    var names = byteArgs(args);
    var lists = {};
    if (args && typeof args === 'object' && !Array.isArray(args)) {
      Object.keys(args).forEach(function (name) {
        var bytes = names.indexOf(name) < 0 ? samples(args[name]) : null;
        if (bytes) { lists[name] = bytes; names.push(name); }
      });
    }
    var head = { cmd: String(cmd), key: key, args: args === undefined ? {} : args };
    if (names.length === 0) return Promise.resolve(JSON.stringify(head));
    function bytesOf(name) {
      var v = lists[name] || args[name];
      return v instanceof Float32Array ? new Uint8Array(v.buffer, v.byteOffset, v.byteLength) : v;
    }
    function isFloats(name) { return args[name] instanceof Float32Array; }
    return Promise.all(names.map(function (name) { return upload(bytesOf(name), isFloats(name) ? 'f32/' : 'new/'); })).then(function (ids) {
      var rest = {};
      Object.keys(args).forEach(function (name) { rest[name] = args[name]; });
      names.forEach(function (name, n) {
        rest[name] = lists[name] ? { '$samples': ids[n] } : isFloats(name) ? { '$floats': ids[n] } : { '$upload': ids[n] };
      });
      head.args = rest;
      return JSON.stringify(head);
    });
  }
  // The earlier route: a Uint8Array or Float32Array argument written as the JSON list of its numbers,
  // the text JSON.stringify gives for an Array of them (null for a number JSON cannot write), a slice
  // at a time, pausing for the page between slices.
  var SLICE = 1 << 19;
  var join = Array.prototype.join;
  var from = Array.from;
  var stringify = JSON.stringify;
  function byteList(bytes) {
    var parts = [];
    var at = 0;
    return new Promise(function (resolve) {
      (function next() {
        var end = Math.min(bytes.length, at + SLICE);
        var slice = bytes.subarray(at, end);
        parts.push(bytes instanceof Float32Array ? stringify(from(slice)).slice(1, -1) : join.call(slice, ','));
        at = end;
        if (at < bytes.length) setTimeout(next, 0);
        else resolve(parts);
      })();
    });
  }
  // The message text: {"cmd":...,"key":...,"args":{...}}, the byte lists written last among the args.
  function listed(cmd, args) {
    var lists = byteArgs(args);
    var rest = args;
    if (lists.length > 0) {
      rest = {};
      Object.keys(args).forEach(function (name) { if (lists.indexOf(name) < 0) rest[name] = args[name]; });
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
  var message = @LISTS@ ? listed : uploaded;
  function invoke(cmd, args) {
    var built;
    try {
      built = message(cmd, args);
    } catch (e) {
      return Promise.reject(text(e));
    }
    return built.then(function (m) {
      return new Promise(function (resolve, reject) {
        var id = token + '.' + nextRequest++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post(id + '\n' + m);
        } catch (e) {
          pending.delete(id);
          reject(text(e));
        }
      });
    }, function (e) { throw text(e); });
  }
  function settle(id, reply) {
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    var envelope;
    try { envelope = JSON.parse(reply); } catch (e) { return entry.reject('The shell sent an unreadable answer.'); }
    if (envelope && envelope.ok) entry.resolve(envelope.value);
    else entry.reject(String(envelope && envelope.error));
  }
  Object.defineProperty(window, '__STILLWEND__', {
    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback,
                           unregisterCallback: unregisterCallback, dispatch: dispatch, settle: settle }),
    writable: false, configurable: false, enumerable: false
  });
})();
)js";
  // Each mark occurs once in the template, and the number given to replace is its length, 5 for
  // @KEY@. A mark missing from the text would make find return npos and replace throw
  // std::out_of_range. The key lands unescaped between single quotes, so it must hold no quote,
  // backslash or line break; the hex digits of new_bridge_key meet this.
  script.replace(script.find("@KEY@"), 5, key);
  // relay_script puts the same constant into its listener. If the two names differed, no event
  // would be cancelled and every invoke would reject.
  script.replace(script.find("@EVENT@"), 7, kRelayEvent);
  // The script appends the key, a slash, and then the kind and byte count for a first piece or the
  // id for a later one. Ten floats count as 40 bytes, so their first POST ends in f32/40.
  script.replace(script.find("@UPLOAD@"), 8, kUploadBase);
  // Written as a bare JavaScript word, so the script picks listed or uploaded once, as it starts.
  // With true no upload is made, and plain number lists stay in the args as they are, since only
  // uploaded calls samples.
  script.replace(script.find("@LISTS@"), 7, byte_lists ? "true" : "false");
  // A sample takes four bytes as a float, so the script divides this by 4: a limit of 65536 bytes
  // would let lists of 4096 to 16384 numbers go as uploads, while longer ones stay in the message.
  script.replace(script.find("@MAXBYTES@"), 10, std::to_string(UploadLimits{}.max_bytes));
  // The piece size must be above zero: upload moves on by at most this much after each answer, and
  // with 0 it would post empty bodies without end.
  script.replace(script.find("@PIECE@"), 7, std::to_string(kMaxPieceBytes));
  return script;
}

// Runs in the script world kChannelWorld of the top frame only. No page script can reach that world:
// its objects, and so the handler and what it reads of the document, are its own. Other frames can
// dispatch nothing on the top document unless they share its origin. Each message goes out as
// "<this document's origin>\n<text>", the origin being "null" for an opaque one; the event is cancelled
// once the message is posted, which tells the bridge it went.
std::string relay_script() {
  // The order in the listener matters. post runs before preventDefault, so if it throws, the event
  // stays uncancelled, dispatchEvent returns true in the bridge and invoke rejects at once instead
  // of waiting for an answer. A detail that is not a string is left uncancelled in the same way.
  // Listening in the capture phase and stopping propagation keeps the event from listeners that
  // would come after this one.
  std::string script = R"js((function () {
  'use strict';
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.@HANDLER@;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var origin = String(window.origin);
  document.addEventListener('@EVENT@', function (e) {
    var text = e.detail;
    if (typeof text !== 'string') return;
    e.stopImmediatePropagation();
    post(origin + '\n' + text);
    e.preventDefault();
  }, true);
})();
)js";
  // The name is written after a dot in the script, so it must be a valid JavaScript identifier; a
  // hyphen, as in kChannelWorld, would be read as a minus.
  script.replace(script.find("@HANDLER@"), 9, kMessageHandler);
  script.replace(script.find("@EVENT@"), 7, kRelayEvent);
  return script;
}

}  // namespace sw::shell
