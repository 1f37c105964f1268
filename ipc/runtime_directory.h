#pragma once

#include <string>
#include <string_view>

namespace kova::ipc {

// The per-user directory R in which every named object of the system lives (sockets, shared
// memory files, mutex lock files): $HARROWEN_RUNTIME_DIR when set, else
// $XDG_RUNTIME_DIR/harrowen, else /dev/shm/harrowen-<uid>. Hosts on Linux use the same rule.
//
// The directory and its kind subfolders ("pipe", "shm", "mutex") are created 0700 on first use
// and checked with lstat: a directory, owned by us, no symlink, no group or other permission
// bits. Anything else is refused.

// The directory R itself, checked (created if missing); empty on failure. Any thread.
std::string RuntimeDirectory();

// True for a name that may become one path component: not empty, no '/', no NUL, not "." or
// "..".
bool IsValidObjectName(std::string_view name);

// R/<kind>/<name> with R and R/<kind> checked (created if missing). Empty when the name is
// invalid, a directory fails its check, or the path would be 108 bytes or longer (the limit of
// a Unix socket address, applied to every kind so that names behave alike). `kind` is one of
// "pipe", "shm", "mutex".
std::string ObjectPath(std::string_view kind, std::string_view name);

// True when `fd` is a regular file or socket owned by us with no group/other permission bits.
bool IsPrivateObject(int fd);

}  // namespace kova::ipc
