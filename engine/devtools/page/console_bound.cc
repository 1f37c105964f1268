#include "engine/devtools/page/console_bound.h"

namespace kova::engine {

const std::string& ConsoleBoundScript() {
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
  const names = ['log', 'info', 'warn', 'error', 'debug', 'trace', 'dir', 'dirxml', 'table',
                 'assert', 'count', 'timeLog', 'group', 'groupCollapsed'];
  for (let i = 0; i < names.length; ++i) {
    const original = c[names[i]];
    if (typeof original !== 'function') continue;
    const bounded = function () {
      const t = apply(now, clock, []);
      if (t - start >= 1000) { start = t; lines = 0; chars = 0; }
      let size = 0;
      for (let k = 0; k < arguments.length; ++k) {
        const a = arguments[k];
        size += typeof a === 'string' ? a.length : 16;
      }
      if (lines >= lineBound || size > charBound - chars) return undefined;
      ++lines;
      chars += size;
      return apply(original, this, arguments);
    };
    define(c, names[i], {value: bounded, writable: true, configurable: true, enumerable: true});
  }
})();
//# sourceURL=)js";
    s += kConsoleBoundSourceUrl;
    s += "\n";
    const auto put = [&s](const std::string& name, int value) {
      s.replace(s.find(name), name.size(), std::to_string(value));
    };
    put("LINES", kPageConsoleLinesPerSecond);
    put("CHARS", kPageConsoleCharsPerSecond);
    return s;
  }();
  return script;
}

}  // namespace kova::engine
