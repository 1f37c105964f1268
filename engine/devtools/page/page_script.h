#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/devtools/session/page_keys.h"

namespace kova::engine {

// The one binding (Runtime.addBinding name) through which the page script reports. Register it
// on every page session before the script is added with Page.addScriptToEvaluateOnNewDocument,
// and hand every Runtime.bindingCalled payload of this name to ParsePageSignal. The script takes
// the binding function at its start and removes the global name, so later page scripts do not
// see it; a page can still call it before that (another document of the session, or an iframe
// the script did not reach), so every payload is untrusted input.
inline constexpr char kPageSignalBinding[] = "__kovaEngineSignal";

// The script to inject into every document of every browser (main frames and iframes), as a
// self-contained expression. What it does, in every document:
// - injects the style `select { appearance: base-select }` and
//   `::picker(select) { appearance: base-select }` (as an adopted style sheet, so it is not in
//   the DOM), so that select pickers render inside the page and take mouse input;
// - applies the host's mute and volume, received as a CustomEvent of type PageControlEvent()
//   on the window whose detail is the volume (0..1), or -1 - volume when muted, to every
//   current and future media element (combined with the page's own muted/volume; elements
//   outside the document are watched from the audio constructor, from every call that makes
//   them play and from every call that makes nodes outside the document: markup parsed into a
//   detached element, a fragment or another document, clones, imports, template contents;
//   the document's own from its tree's changes) and to all WebAudio output (each AudioContext's destination is wrapped by
//   a GainNode; the real destination is never handed to the page). Only the engine, from a
//   world of its own (kPageControlWorld), dispatches that event: its type is never in the
//   page's reach. The same event carries the host's other commands as a text detail:
//   "f1"/"f0", the window's focus (while it has none, document.hasFocus() answers false and
//   the focused element is blurred, to get the focus back when the window is focused again),
//   and "s<back>,<forward>", selecting from `back` to `forward` characters before the end of
//   the focused editable's selection (keeps an input method's selection after a commit);
// - defines one non-enumerable, read-only global `__kovaEngine` with only
//   `__kovaEngine.takeCall(key)` (the page bridge's binding, once, for PageCallHandoffKey());
// - reports through the binding, each only when its value changed since this document's last
//   report, one compact JSON object per call (cursor and link also when the document changes
//   under a pointer that stays still: looked at again at most every 100 ms after a change):
//     {"k":"cursor","v":"<css cursor keyword>"}   computed cursor under the pointer; `auto`
//                                                  resolved to "text" over text and editable
//                                                  fields, else "default"; url() lists give
//                                                  their fallback keyword
//     {"k":"link","url":"<absolute url>"}          link under the pointer, "" when none
//     {"k":"scroll","x":<number>,"y":<number>}     scroll offsets (top-level document only)
//     {"k":"audio","on":<bool>}                    a media element plays with sound (not
//                                                  muted, volume above 0) or a running
//                                                  AudioContext has its output in use
//     {"k":"ime","v":"none"|"text"|"password"|"editable"}
//                                                  kind of the focused element: text fields
//                                                  and textareas "text", password fields
//                                                  "password", other editable content
//                                                  "editable", anything else "none"
//     {"k":"text","t":"<text>","o":<n>,"s":<n>,"e":<n>}
//                                                  text around the selection of the focused
//                                                  editable (not of password fields): the
//                                                  text, its UTF-16 offset in the field or
//                                                  editing host, and the selection's start and
//                                                  end in the same units as the offset
//     {"k":"caret","a":[x,y,w,h],"f":[x,y,w,h]}    caret/selection anchor and focus bounds of
//                                                  the focused editable, in CSS pixels of the
//                                                  top-level viewport (integers); in text
//                                                  fields each is a 1 px bar at that end of
//                                                  the selection
// The script never throws into the page, and a second run in the same document does nothing.
const std::string& PageScriptSource();

// The isolated world from which the engine sends that event (its own globals, untouched by
// the page).
inline constexpr char kPageControlWorld[] = "kova-control";

// Cursor kinds a page can ask for (CSS cursor keywords); engine-core maps them to the
// framework's cursor types.
enum class PageCursor {
  Pointer,  // "default", unresolved "auto"
  Hand,     // "pointer"
  IBeam,    // "text"
  VerticalText,
  None,
  Crosshair,
  Wait,
  Help,
  Move,
  Progress,
  NotAllowed,
  NoDrop,
  ContextMenu,
  Cell,
  Copy,
  Alias,
  AllScroll,
  ColumnResize,
  RowResize,
  NorthResize,
  SouthResize,
  EastResize,
  WestResize,
  NorthEastResize,
  NorthWestResize,
  SouthEastResize,
  SouthWestResize,
  EastWestResize,
  NorthSouthResize,
  NorthEastSouthWestResize,
  NorthWestSouthEastResize,
  Grab,
  Grabbing,
  ZoomIn,
  ZoomOut,
  Other,  // a keyword not listed above
};

// Kind of the focused element, for the input method.
enum class PageImeKind { None, Text, Password, Editable };

enum class PageSignalKind { Cursor, Link, Scroll, Audio, Ime, TextSelection, Caret };

// A rectangle in CSS pixels of the top-level viewport.
struct PageRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PageRect&) const = default;
};

// One report of the page script. `kind` says which member carries the value; the others keep
// their defaults.
struct PageSignal {
  PageSignalKind kind = PageSignalKind::Cursor;
  PageCursor cursor = PageCursor::Pointer;  // Cursor
  std::string linkUrl;                      // Link: UTF-8, empty when the pointer left links
  double scrollX = 0, scrollY = 0;          // Scroll: finite
  bool audible = false;                     // Audio
  PageImeKind ime = PageImeKind::None;      // Ime
  std::string selectionText;                // TextSelection: UTF-8
  int32_t selectionOffset = 0;              // TextSelection: not negative
  uint32_t selectionStart = 0, selectionEnd = 0;  // TextSelection: start <= end
  PageRect caretAnchor, caretFocus;         // Caret
};

// Largest payload ParsePageSignal reads (a link URL can be long, a data: URL very long).
inline constexpr size_t kMaxPageSignalBytes = 64 * 1024;

// Parses one binding payload. Answers nullopt for anything that is not exactly one of the
// objects documented at PageScriptSource: not JSON, invalid UTF-8, over kMaxPageSignalBytes,
// an unknown kind, a member missing or of the wrong type, a non-finite number, an unknown IME
// kind, text positions that are not whole, negative, beyond 32 bits or out of order. Unknown
// cursor keywords give PageCursor::Other; caret numbers are rounded and saturated to int32. Unknown extra members are ignored. Pure; any thread.
std::optional<PageSignal> ParsePageSignal(std::string_view payload);

}  // namespace kova::engine
