// The window.open bound inside the page: a document's window.open passes at most
// kPageWindowOpensPerSecond calls a second; the surplus answers null (as a refused window
// does) without reaching the browser.
//
// Every window a page opens costs Chromium's browser process a new page (made, navigated,
// judged by the engine, closed), and that process also serves every other window's loads and
// frames: a page calling window.open in a loop kept it busy enough to slow other windows' loads
// several times over, though the engine closes each such window at once. The bound keeps that
// cost with the page. An ordinary page opens a window now and then (a click), never several a
// second.
//
// The method stays writable (a page replacing window.open keeps working); a page replacing it
// can only call the bounded one.
#pragma once

#include <string>

namespace kova::engine {

inline constexpr int kPageWindowOpensPerSecond = 4;

// The script for Page.addScriptToEvaluateOnNewDocument (runImmediately), a self-contained
// expression.
const std::string& PopupBoundScript();

}  // namespace kova::engine
