// The console bound inside the page: a document's console methods pass at most
// kPageConsoleLinesPerSecond lines and kPageConsoleCharsPerSecond characters of string
// arguments a second; the surplus is dropped in the page, before the renderer serializes it.
//
// Every console line of every page crosses Chromium's browser process and the one DevTools pipe
// that also carries every window's frames, so a page writing lines in a loop would slow every
// other window even though the browser process drops what it cannot take (target_session.h,
// the browser source window's bound). The bound here keeps that cost with the flooding page.
// It is the same bound the host's reports keep a window, so an ordinary page (a few lines a
// frame) never meets it.
//
// Uncaught exceptions and unhandled rejections count as lines of the same bound (message
// and stack as their characters); past it the error event is cancelled, which keeps the renderer
// from reporting them. A page cancelling its own errors is reported less, as in any browser.
//
// The methods stay writable (pages that replace console.log keep working); a page replacing
// them can only call the bounded ones. Frames of the wrapper are left out of the line's
// source (kConsoleBoundSourceUrl).
#pragma once

#include <string>

namespace kova::engine {

inline constexpr int kPageConsoleLinesPerSecond = 500;
inline constexpr int kPageConsoleCharsPerSecond = 2 << 20;
inline constexpr char kConsoleBoundSourceUrl[] = "kova-console-bound.js";

// The script for Page.addScriptToEvaluateOnNewDocument (runImmediately), a self-contained
// expression.
const std::string& ConsoleBoundScript();

}  // namespace kova::engine
