/*
 * Builds, once per process, the script that replaces window.open with a counting wrapper. The
 * count restarts with the first call at least 1000 ms after the current window began: with a bound
 * of 4, a fifth call at 300 ms gets null, and one at 1000 ms passes.
 */
#include "engine/devtools/page/popup_bound.h"

namespace kova::engine {

const std::string& PopupBoundScript() {
  static const std::string script = [] {
    // Everything the wrapper uses is taken before any page script runs.
    std::string s = R"js((() => {
  const g = globalThis;
  const define = Object.defineProperty;
  const describe = Object.getOwnPropertyDescriptor;
  const found = describe(g, 'open');
  if (!found || typeof found.value !== 'function') return;
  const original = found.value;
  const apply = Reflect.apply;
  const clock = performance;
  const now = Performance.prototype.now;
  const bound = OPENS;
  let start = -Infinity, opened = 0;
  const open = function () {
    const t = apply(now, clock, []);
    if (t - start >= 1000) { start = t; opened = 0; }
    if (opened >= bound) return null;
    ++opened;
    return apply(original, this === undefined || this === null ? g : this, arguments);
  };
  define(g, 'open', {value: open, writable: found.writable, configurable: found.configurable,
                     enumerable: found.enumerable});
})();
)js";
    const std::string name = "OPENS";
    // Replaces only the first "OPENS", so the placeholder must not appear earlier in the script.
    s.replace(s.find(name), name.size(), std::to_string(kPageWindowOpensPerSecond));
    return s;
  }();
  return script;
}

}  // namespace kova::engine
