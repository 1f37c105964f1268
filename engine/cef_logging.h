// The engine's log: the file named by CefSettings::log_file, which the engine's own process
// appends to as well. Lines are written only while the engine runs with a log file and only at
// or above the minimum level that CefSettings::log_severity set.
//
// Threads: any. Each line is one append, so lines of several threads never interleave.
#pragma once

// Log levels, most verbose first.
constexpr int CEF_LOG_VERBOSE = -1;
constexpr int CEF_LOG_INFO = 0;
constexpr int CEF_LOG_WARNING = 1;
constexpr int CEF_LOG_ERROR = 2;
// The level of a disabled log: above every level a line can have.
constexpr int CEF_LOG_DISABLED = 3;

// The lowest level written (CEF_LOG_DISABLED when nothing is, also without a log file).
int cef_get_min_log_level();

// Appends one line "[pid:tid:MMDD/HHMMSS.uuuuuu:LEVEL:file(line)] message" when severity is at
// or above the minimum level. Line breaks and other control characters of the message are
// written as "\xNN", so a message can never add a line of its own.
void cef_log(const char* file, int line, int severity, const char* message);

namespace kova::engine {

// CefInitialize, once the engine started: where and from which level the log is written
// (log_severity is a cef_log_severity_t). An empty path turns the log off.
void ConfigureEngineLog(const char* path, int log_severity);

}  // namespace kova::engine
