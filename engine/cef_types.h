// Value types, enumerations and settings records of the engine API. Plain data: any thread.
//
// Numbers are part of the contract with the browser host (cursor types, event flags, mouse
// button types, key event types, paint element types): they keep the framework's values.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/cef_string.h"

using cef_color_t = uint32_t;  // 0xAARRGGBB

enum cef_state_t { STATE_DEFAULT = 0, STATE_ENABLED = 1, STATE_DISABLED = 2 };

enum cef_thread_id_t { TID_UI = 0, TID_IO = 1, TID_RENDERER = 2 };

enum cef_log_severity_t {
  LOGSEVERITY_DEFAULT = 0,
  LOGSEVERITY_VERBOSE = 1,
  LOGSEVERITY_INFO = 2,
  LOGSEVERITY_WARNING = 3,
  LOGSEVERITY_ERROR = 4,
  LOGSEVERITY_DISABLE = 99,
};

enum cef_paint_element_type_t { PET_VIEW = 0, PET_POPUP = 1 };

// Event flags of mouse and key events.
enum cef_event_flags_t : uint32_t {
  EVENTFLAG_NONE = 0,
  EVENTFLAG_CAPS_LOCK_ON = 1 << 0,
  EVENTFLAG_SHIFT_DOWN = 1 << 1,
  EVENTFLAG_CONTROL_DOWN = 1 << 2,
  EVENTFLAG_ALT_DOWN = 1 << 3,
  EVENTFLAG_LEFT_MOUSE_BUTTON = 1 << 4,
  EVENTFLAG_MIDDLE_MOUSE_BUTTON = 1 << 5,
  EVENTFLAG_RIGHT_MOUSE_BUTTON = 1 << 6,
  EVENTFLAG_COMMAND_DOWN = 1 << 7,
  EVENTFLAG_NUM_LOCK_ON = 1 << 8,
  EVENTFLAG_IS_KEY_PAD = 1 << 9,
  EVENTFLAG_IS_LEFT = 1 << 10,
  EVENTFLAG_IS_RIGHT = 1 << 11,
};

enum cef_mouse_button_type_t : int { MBT_LEFT = 0, MBT_MIDDLE = 1, MBT_RIGHT = 2 };
using CefBrowserHost_MouseButtonType = cef_mouse_button_type_t;

enum cef_key_event_type_t {
  KEYEVENT_RAWKEYDOWN = 0,
  KEYEVENT_KEYDOWN = 1,
  KEYEVENT_KEYUP = 2,
  KEYEVENT_CHAR = 3,
};

// Cursor types; the browser host maps pointer, hand, I-beam and none, the rest are reported
// for completeness.
enum cef_cursor_type_t {
  CT_POINTER = 0,
  CT_CROSS = 1,
  CT_HAND = 2,
  CT_IBEAM = 3,
  CT_WAIT = 4,
  CT_HELP = 5,
  CT_EASTRESIZE = 6,
  CT_NORTHRESIZE = 7,
  CT_NORTHEASTRESIZE = 8,
  CT_NORTHWESTRESIZE = 9,
  CT_SOUTHRESIZE = 10,
  CT_SOUTHEASTRESIZE = 11,
  CT_SOUTHWESTRESIZE = 12,
  CT_WESTRESIZE = 13,
  CT_NORTHSOUTHRESIZE = 14,
  CT_EASTWESTRESIZE = 15,
  CT_NORTHEASTSOUTHWESTRESIZE = 16,
  CT_NORTHWESTSOUTHEASTRESIZE = 17,
  CT_COLUMNRESIZE = 18,
  CT_ROWRESIZE = 19,
  CT_MIDDLEPANNING = 20,
  CT_EASTPANNING = 21,
  CT_NORTHPANNING = 22,
  CT_NORTHEASTPANNING = 23,
  CT_NORTHWESTPANNING = 24,
  CT_SOUTHPANNING = 25,
  CT_SOUTHEASTPANNING = 26,
  CT_SOUTHWESTPANNING = 27,
  CT_WESTPANNING = 28,
  CT_MOVE = 29,
  CT_VERTICALTEXT = 30,
  CT_CELL = 31,
  CT_CONTEXTMENU = 32,
  CT_ALIAS = 33,
  CT_PROGRESS = 34,
  CT_NODROP = 35,
  CT_COPY = 36,
  CT_NONE = 37,
  CT_NOTALLOWED = 38,
  CT_ZOOMIN = 39,
  CT_ZOOMOUT = 40,
  CT_GRAB = 41,
  CT_GRABBING = 42,
  CT_CUSTOM = 43,
};

// There is no native cursor object off-screen: the handle is always 0.
using CefCursorHandle = uintptr_t;

enum cef_drag_operations_mask_t : uint32_t { DRAG_OPERATION_NONE = 0 };

enum cef_jsdialog_type_t { JSDIALOGTYPE_ALERT = 0, JSDIALOGTYPE_CONFIRM = 1, JSDIALOGTYPE_PROMPT = 2 };

enum cef_window_open_disposition_t {
  WOD_UNKNOWN = 0,
  WOD_CURRENT_TAB = 1,
  WOD_SINGLETON_TAB = 2,
  WOD_NEW_FOREGROUND_TAB = 3,
  WOD_NEW_BACKGROUND_TAB = 4,
  WOD_NEW_POPUP = 5,
  WOD_NEW_WINDOW = 6,
};

enum cef_log_message_level_t { CONSOLE_LEVEL_LOG = 0 };

// Network error codes reported to OnLoadError (negative, the engine's own numbering).
enum cef_errorcode_t {
  ERR_NONE = 0,
  ERR_FAILED = -2,
  ERR_ABORTED = -3,
  ERR_INVALID_ARGUMENT = -4,
  ERR_INVALID_HANDLE = -5,
  ERR_FILE_NOT_FOUND = -6,
  ERR_TIMED_OUT = -7,
  ERR_FILE_TOO_BIG = -8,
  ERR_UNEXPECTED = -9,
  ERR_ACCESS_DENIED = -10,
  ERR_NOT_IMPLEMENTED = -11,
  ERR_BLOCKED_BY_CLIENT = -20,
  ERR_BLOCKED_BY_RESPONSE = -27,
  ERR_CONNECTION_CLOSED = -100,
  ERR_CONNECTION_RESET = -101,
  ERR_CONNECTION_REFUSED = -102,
  ERR_CONNECTION_ABORTED = -103,
  ERR_CONNECTION_FAILED = -104,
  ERR_NAME_NOT_RESOLVED = -105,
  ERR_INTERNET_DISCONNECTED = -106,
  ERR_SSL_PROTOCOL_ERROR = -107,
  ERR_ADDRESS_INVALID = -108,
  ERR_ADDRESS_UNREACHABLE = -109,
  ERR_CONNECTION_TIMED_OUT = -118,
  ERR_CERT_COMMON_NAME_INVALID = -200,
  ERR_CERT_DATE_INVALID = -201,
  ERR_CERT_AUTHORITY_INVALID = -202,
  ERR_CERT_REVOKED = -206,
  ERR_CERT_INVALID = -207,
  ERR_INVALID_URL = -300,
  ERR_DISALLOWED_URL_SCHEME = -301,
  ERR_UNKNOWN_URL_SCHEME = -302,
  ERR_TOO_MANY_REDIRECTS = -310,
  ERR_UNSAFE_REDIRECT = -311,
  ERR_UNSAFE_PORT = -312,
  ERR_INVALID_RESPONSE = -320,
  ERR_EMPTY_RESPONSE = -324,
  ERR_RESPONSE_HEADERS_TOO_BIG = -325,
  ERR_CACHE_MISS = -400,
  ERR_INSECURE_RESPONSE = -501,
};

struct CefRect {
  int x = 0, y = 0, width = 0, height = 0;
  CefRect() = default;
  CefRect(int x_, int y_, int w, int h) : x(x_), y(y_), width(w), height(h) {}
  bool IsEmpty() const { return width <= 0 || height <= 0; }
  void Set(int x_, int y_, int w, int h) { x = x_, y = y_, width = w, height = h; }
  bool operator==(const CefRect&) const = default;
};
using RectList = std::vector<CefRect>;

struct CefPoint {
  int x = 0, y = 0;
};

struct CefSize {
  int width = 0, height = 0;
};

// A text range [from, to) in UTF-16 units.
struct CefRange {
  uint32_t from = 0, to = 0;
  CefRange() = default;
  CefRange(uint32_t f, uint32_t t) : from(f), to(t) {}
};

struct CefCompositionUnderline {
  CefRange range;
  cef_color_t color = 0;
  cef_color_t background_color = 0;
  bool thick = false;
};

struct CefScreenInfo {
  float device_scale_factor = 1.0f;
  int depth = 32;
  int depth_per_component = 8;
  bool is_monochrome = false;
  CefRect rect;
  CefRect available_rect;
};

struct CefCursorInfo {
  CefPoint hotspot;
  float image_scale_factor = 1.0f;
  const void* buffer = nullptr;
  CefSize size;
};

// View coordinates of the browser, in pixels from the view's top left.
struct CefMouseEvent {
  int x = 0, y = 0;
  uint32_t modifiers = 0;  // cef_event_flags_t bits
};

struct CefKeyEvent {
  cef_key_event_type_t type = KEYEVENT_RAWKEYDOWN;
  uint32_t modifiers = 0;  // cef_event_flags_t bits
  int windows_key_code = 0;
  int native_key_code = 0;
  bool is_system_key = false;
  char16_t character = 0;
  char16_t unmodified_character = 0;
  bool focus_on_editable_field = false;
};

struct CefPopupFeatures {
  int x = 0, y = 0, width = 0, height = 0;
  bool xSet = false, ySet = false, widthSet = false, heightSet = false;
};

// The process-wide settings CefInitialize reads. Strings with a NUL or a line break are refused
// (CefInitialize then answers false).
struct CefSettings {
  int single_process = 0;                // accepted; the engine always runs its own process tree
  int no_sandbox = 0;                    // accepted; the sandbox is off only when running as root
  CefString browser_subprocess_path;     // the engine binary; empty: chromium-headless-shell
  int multi_threaded_message_loop = 0;   // must be 0: CefDoMessageLoopWork pumps the UI thread
  int windowless_rendering_enabled = 0;  // accepted; every browser is windowless
  CefString cache_path;                  // the profile (user-data) directory; empty: a fresh one
  CefString user_agent;                  // empty: the engine's own
  CefString locale;                      // e.g. "en-US"; empty: the engine's default
  CefString log_file;                    // empty: no log file
  cef_log_severity_t log_severity = LOGSEVERITY_DEFAULT;
  int remote_debugging_port = 0;         // ignored: never a debugging port
  int ignore_certificate_errors = 0;     // ignored: certificate errors go to the request handler
  cef_color_t background_color = 0;      // default page background; 0: white
};

// Per-browser settings. local_storage and webgl STATE_DISABLED hide those features from the
// page's scripts (localStorage throws SecurityError, WebGL contexts are null); the clipboard,
// Java and plug-in states are accepted only (the engine offers none of them to pages).
struct CefBrowserSettings {
  int windowless_frame_rate = 60;  // 1..60; the engine sends every round(60 / rate)-th frame
  cef_state_t javascript = STATE_DEFAULT;
  cef_state_t javascript_open_windows = STATE_DEFAULT;
  cef_state_t javascript_close_windows = STATE_DEFAULT;
  cef_state_t javascript_access_clipboard = STATE_DEFAULT;
  cef_state_t javascript_dom_paste = STATE_DEFAULT;
  cef_state_t java = STATE_DEFAULT;
  cef_state_t plugins = STATE_DEFAULT;
  cef_state_t local_storage = STATE_DEFAULT;
  cef_state_t webgl = STATE_DEFAULT;
  cef_color_t background_color = 0;  // 0: the CefSettings background
};

using CefWindowHandle = uintptr_t;

struct CefWindowInfo {
  bool windowless_rendering_enabled = false;
  bool transparent_painting_enabled = false;
  CefWindowHandle parent_window = 0;
  uint32_t style = 0;  // kept for the caller; no native window exists
  void SetAsWindowless(CefWindowHandle parent, bool transparent) {
    windowless_rendering_enabled = true;
    transparent_painting_enabled = transparent;
    parent_window = parent;
  }
};

// The program's arguments; the engine reads its own switches from them (after the first
// argument, which belongs to the application).
struct CefMainArgs {
  int argc = 0;
  char** argv = nullptr;
  CefMainArgs() = default;
  CefMainArgs(int c, char** v) : argc(c), argv(v) {}
};
