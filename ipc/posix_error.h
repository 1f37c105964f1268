#pragma once

#include <string>

namespace kova::ipc {

// The description of an errno value the way the transports report it: "[" + code + "]" +
// strerror text.
std::string ErrorDescription(int code);

// Closes `fd` like kova::CloseFd (never retrying EINTR). Answers the errno of a failure, 0 on
// success.
int CloseDescriptor(int fd);

// 0 when `fd` is connected to a peer running as our effective uid, else the peer's uid or, when
// the credentials cannot be read, -1.
long PeerUidMismatch(int fd);

}  // namespace kova::ipc
