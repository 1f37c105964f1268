/*
 * Chooses the transport by the scheme of the address, compared with regard to case: one factory
 * makes the connecting side, the other the accepting side, and both give null for other schemes.
 */
#include "ipc/connection.h"

#include "ipc/frame.h"
#include "ipc/named_pipe_posix.h"
#include "ipc/tcp_posix.h"

namespace kova::ipc {

Connection* Connection::Create(const char* uri) {
  Uri parsed;
  if (!ParseUri(uri, &parsed)) return nullptr;
  if (parsed.scheme == "pipe") return new NamedPipeConnectionClient();
  if (parsed.scheme == "tcp") return new TCPConnectionImpl();
  return nullptr;
}

ConnectionListen* ConnectionListen::Create(const char* uri) {
  Uri parsed;
  if (!ParseUri(uri, &parsed)) return nullptr;
  if (parsed.scheme == "pipe") return new NamedPipeListenPosix(uri, 0);
  if (parsed.scheme == "tcp") return new TCPListenImpl(uri, "127.0.0.1");
  return nullptr;
}

}  // namespace kova::ipc
