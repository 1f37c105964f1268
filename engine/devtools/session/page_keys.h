#pragma once

// Names and keys the engine shares with the scripts it injects into pages, for the page script
// (page/) and the page bridge (v8/) alike. The keys are random for each process and never
// reach a page's own world, so no page can name them.

#include <string>

namespace kova::engine {

// The binding name through which host-made functions report their calls.
inline constexpr char kV8CallBinding[] = "__kovaEngineCall";

// The key for which the page script hands the page bridge's binding (taken off the global
// before any page script) to the bridge's kit, once.
const std::string& PageCallHandoffKey();

// The type of the event that carries the host's audio state to the page script.
const std::string& PageControlEvent();

}  // namespace kova::engine
