// Starting TCP connections without blocking, one resolved address after another: for the
// WebSocket relay's upstream connections and the certificate probe.
#pragma once

#include <netdb.h>

#include <memory>
#include <string>

#include "base/unique_fd.h"

namespace kova::engine {

struct FreeAddresses {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, FreeAddresses>;

// The stream addresses of `host` (a name or a literal address) and `port`; null when it does
// not resolve.
AddressList ResolveStream(const std::string& host, int port);

enum class ConnectStart { kFailed, kConnected, kInProgress };

// Opens a non-blocking socket for `address` into `fd` and starts connecting it. In progress,
// the socket turns writable when the attempt ends and ConnectSucceeded tells how it ended; on
// failure `fd` is left empty.
ConnectStart StartConnect(const addrinfo& address, UniqueFd* fd);

// Whether the ended connection attempt of `fd` succeeded.
bool ConnectSucceeded(int fd);

}  // namespace kova::engine
