#pragma once

#include <sys/types.h>

#include <string>

namespace kova::ipc {

// The description of an errno value the way the transports report it: "[" + code + "]" +
// strerror text.
std::string ErrorDescription(int code);

// Closes `fd` like kova::CloseFd (never retrying EINTR). Answers the errno of a failure, 0 on
// success.
int CloseDescriptor(int fd);

// True only when `fd` is connected to a peer running as `uid` (the transports pass our
// effective uid): any other uid, 0 included, and credentials that cannot be read answer false.
// `*peerUid` receives the peer's uid, or -1 when the credentials cannot be read.
bool PeerIsUser(int fd, uid_t uid, long* peerUid);

}  // namespace kova::ipc
