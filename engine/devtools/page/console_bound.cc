/*
 * Builds, once per process, the JavaScript that holds a document's console output and error
 * reports to one shared budget per second. Wrapped console methods and the two error listeners
 * each work out a size and ask admit, which opens a new period when 1000 ms have passed since the
 * last one began. A refused console call returns undefined without reaching the original method,
 * while a refused error event is cancelled. Adding the same listener again does nothing while it
 * is still registered, so listenAll can run after every document change without counting an error
 * twice. The C++ around the script only fills in its name and its two limits.
 */
#include "engine/devtools/page/console_bound.h"

namespace kova::engine {

const std::string& ConsoleBoundScript() {
  // The text is built on the first call, and later calls return the same string. In the script a
  // string argument costs its length and any other argument 16, so console.log('abc', 5) costs 19.
  // A refused line adds nothing to the counts: with 2 characters left, a line of 3 is dropped and
  // a following line of 2 still passes.
  static const std::string script = [] {
    // Everything the wrapper uses is taken before any page script runs.
    std::string s = R"js((() => {
  const c = globalThis.console;
  if (!c) return;
  const apply = Reflect.apply;
  const define = Object.defineProperty;
  const clock = performance;
  const now = Performance.prototype.now;
  const lineBound = LINES, charBound = CHARS;
  let start = -Infinity, lines = 0, chars = 0;
  // Whether a line of `size` characters still fits this second's bound (and counts it if so).
  const admit = (size) => {
    const t = apply(now, clock, []);
    if (t - start >= 1000) { start = t; lines = 0; chars = 0; }
    if (lines >= lineBound || size > charBound - chars) return false;
    ++lines;
    chars += size;
    return true;
  };
  const names = ['log', 'info', 'warn', 'error', 'debug', 'trace', 'dir', 'dirxml', 'table',
                 'assert', 'count', 'timeLog', 'group', 'groupCollapsed'];
  for (let i = 0; i < names.length; ++i) {
    const original = c[names[i]];
    if (typeof original !== 'function') continue;
    const bounded = function () {
      let size = 0;
      for (let k = 0; k < arguments.length; ++k) {
        const a = arguments[k];
        size += typeof a === 'string' ? a.length : 16;
      }
      if (!admit(size)) return undefined;
      return apply(original, this, arguments);
    };
    define(c, names[i], {value: bounded, writable: true, configurable: true, enumerable: true});
  }
  // Uncaught exceptions and unhandled rejections become lines too: past the bound their error
  // event is cancelled, which keeps the renderer from reporting them. The listeners are the
  // first of the window's and nothing of the page can remove them; the page's own listeners
  // still see every event.
  const listen = EventTarget.prototype.addEventListener;
  const cancel = Event.prototype.preventDefault;
  const errorMessage = globalThis.ErrorEvent &&
      Object.getOwnPropertyDescriptor(ErrorEvent.prototype, 'message').get;
  const rejectionReason = globalThis.PromiseRejectionEvent &&
      Object.getOwnPropertyDescriptor(PromiseRejectionEvent.prototype, 'reason').get;
  const ownDescriptor = Object.getOwnPropertyDescriptor;
  // The size of what the report of a thrown value carries, read without running page code.
  const thrownSize = (value) => {
    if (typeof value === 'string') return value.length;
    if (!value || typeof value !== 'object') return 16;
    try {
      const message = ownDescriptor(value, 'message');
      const stack = ownDescriptor(value, 'stack');
      let size = 16;
      if (message && typeof message.value === 'string') size += message.value.length;
      if (stack && typeof stack.value === 'string') size += stack.value.length;
      return size;
    } catch (e) {
      return 16;
    }
  };
  const onError = function (event) {
    let size = 16;
    try { size += apply(errorMessage, event, []).length; } catch (e) {}
    if (!admit(size)) apply(cancel, event, []);
  };
  const onRejection = function (event) {
    let size = 16;
    try { size = thrownSize(apply(rejectionReason, event, [])); } catch (e) {}
    if (!admit(size)) apply(cancel, event, []);
  };
  const listenAll = () => {
    try {
      if (errorMessage) apply(listen, globalThis, ['error', onError]);
      if (rejectionReason) apply(listen, globalThis, ['unhandledrejection', onRejection]);
    } catch (e) {}
  };
  listenAll();
  // Opening the document anew takes every listener off the window: they are added again after
  // the call, and whenever the document's root changes (a call through another frame's
  // prototypes).
  const doc = globalThis.document;
  if (!doc) return;
  for (const name of ['open', 'write', 'writeln']) {
    const real = Document.prototype[name];
    if (typeof real !== 'function') continue;
    define(Document.prototype, name, {
      configurable: true, writable: true, enumerable: false,
      value: { [name](...args) {
        try {
          return apply(real, this, args);
        } finally {
          if (this === doc) listenAll();
        }
      } }[name],
    });
  }
  try { new MutationObserver(listenAll).observe(doc, { childList: true }); } catch (e) {}
})();
//# sourceURL=)js";
    // The script text ends in an open sourceURL comment, so the name has to be appended directly
    // to it, and the newline then closes that comment.
    s += kConsoleBoundSourceUrl;
    s += "\n";
    const auto put = [&s](const std::string& name, int value) {
      // Only the first occurrence is replaced, so each placeholder must stand in the script once,
      // in capitals, with no earlier text containing it. If it were gone, find would give npos and
      // replace would throw std::out_of_range.
      s.replace(s.find(name), name.size(), std::to_string(value));
    };
    put("LINES", kPageConsoleLinesPerSecond);
    // 2 << 20 is written out as 2097152, a plain JavaScript number.
    put("CHARS", kPageConsoleCharsPerSecond);
    return s;
  }();
  return script;
}

}  // namespace kova::engine
