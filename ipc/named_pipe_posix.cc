#include "ipc/named_pipe_posix.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "ipc/ipc_log.h"
#include "ipc/posix_error.h"
#include "ipc/runtime_directory.h"

namespace kova::ipc {
namespace {

void LogError(const std::string& text) { IpcLog(kIpcLogError, text.c_str(), nullptr, 0); }

// Fails for an empty path, which is how ObjectPath reports failure and which Linux would read as
// an abstract name, and for a path that leaves no room for the terminating NUL.
bool MakeAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.data(), path.size());
  return true;
}

int ConnectUnix(int fd, const sockaddr_un& address) {
  while (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

void NamedPipeConnection::RecordError(const std::string& text, int code) {
  state_ = kConnectionError;
  lastError_ = code != 0 ? text + " - " + ErrorDescription(code) : text;
  LogError(lastError_);
}

NamedPipeConnectionCommon::~NamedPipeConnectionCommon() { ReleaseSocket(); }

void NamedPipeConnectionCommon::ReleaseSocket() {
  queue_.Clear();
  const int error = CloseDescriptor(fd_.release());
  if (error != 0) RecordError("CloseHandle failed", error);
}

void NamedPipeConnectionCommon::Update() {
  switch (state_) {
    case kConnectionConnecting:
      ContinueConnect();
      break;
    case kConnectionConnected:
      if (const int error = queue_.Flush(fd_.get()); error != 0) {
        RecordError("Sending failed in ContinueWrite()", error);
      }
      break;
    case kConnectionDisconnecting:
      Disconnect();
      break;
    default:
      break;
  }
}

uint32_t NamedPipeConnectionCommon::Send(const void* data, uint64_t size) {
  if (state_ != kConnectionConnected || size == 0) return 0;
  if (!queue_.HasRoomFor(size)) {
    // The frame is refused whole, so the stream stays intact and the connection usable.
    LogError("Send failed - " + ErrorDescription(ENOBUFS));
    return 0;
  }
  if (const int error = queue_.Write(fd_.get(), data, size); error != 0) {
    RecordError("Send failed", error);
    return 0;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
}

uint32_t NamedPipeConnectionCommon::Receive(void* buffer, uint64_t size) {
  if (state_ != kConnectionConnected || size == 0) return 0;
  const uint64_t want = std::min<uint64_t>(size, UINT32_MAX);
  for (;;) {
    const ssize_t n = recv(fd_.get(), buffer, want, 0);
    if (n > 0) return static_cast<uint32_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // The peer closed its end (0 bytes) or the socket broke: the connection ends Disconnected.
    RecordError("ContinueRead failed", n < 0 ? errno : EPIPE);
    Disconnect();
    return 0;
  }
}

NamedPipeConnectionClient::~NamedPipeConnectionClient() { Disconnect(); }

bool NamedPipeConnectionClient::Connect(const char* uri) {
  Uri parsed;
  if (!ParseUri(uri, &parsed)) {
    RecordError(std::string("Invalid uri: ") + (uri ? uri : ""), 0);
    return false;
  }
  if (state_ == kConnectionConnecting || state_ == kConnectionConnected) {
    IpcLog(kIpcLogNotice, "Already connected", nullptr, 0);
    return false;
  }
  // A socket left over from a failed attempt is not reused.
  ReleaseSocket();
  state_ = kConnectionConnecting;
  const std::string failure = std::string("Failed to open pipe ") + uri + " in Connect()";
  sockaddr_un address;
  if (!MakeAddress(ObjectPath("pipe", parsed.host), &address)) {
    RecordError(failure, EINVAL);
    return false;
  }
  fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) {
    RecordError(failure, errno);
    return false;
  }
  // A Unix stream connect completes at once or fails; EAGAIN means the listener's backlog is
  // full, which is a busy pipe.
  if (const int error = ConnectUnix(fd_.get(), address); error != 0) {
    ReleaseSocket();
    RecordError(failure, error);
    return false;
  }
  return true;
}

void NamedPipeConnectionClient::ContinueConnect() {
  if (long peer = -1; !PeerIsUser(fd_.get(), geteuid(), &peer)) {
    RecordError("Connection failed", EACCES);
    return;
  }
  state_ = kConnectionConnected;
}

void NamedPipeConnectionClient::Disconnect() {
  if (state_ == kConnectionDisconnected) return;
  state_ = kConnectionDisconnecting;
  ReleaseSocket();
  // Error can only come from a failed close here, since the state was Disconnecting just before.
  if (state_ != kConnectionError) state_ = kConnectionDisconnected;
}

NamedPipeConnectionServer::NamedPipeConnectionServer(UniqueFd fd) {
  fd_ = std::move(fd);
  state_ = kConnectionConnecting;
}

bool NamedPipeConnectionServer::Connect(const char*) { return false; }

// Accept looks at the peer's uid before it wraps the socket, so only the state changes here.
void NamedPipeConnectionServer::ContinueConnect() { state_ = kConnectionConnected; }

void NamedPipeConnectionServer::Disconnect() {
  state_ = kConnectionDisconnecting;
  queue_.Clear();
  // The peer sees the end of the stream now; the listener closes the descriptor on Release.
  if (fd_.valid()) shutdown(fd_.get(), SHUT_RDWR);
  state_ = kConnectionDisconnected;
}

NamedPipeListenPosix::NamedPipeListenPosix(const char* uri, uint32_t instanceCount)
    : instanceCount_(instanceCount) {
  ParseUri(uri, &uri_);
  CreateInstance();
}

NamedPipeListenPosix::~NamedPipeListenPosix() {
  if (!fd_.valid()) return;
  fd_.reset();
  // Remove the name only while it is still our socket (a successor may have replaced it).
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    unlink(path_.c_str());
  }
}

bool NamedPipeListenPosix::CreateInstance() {
  auto fail = [this](int code) {
    LogError("CreateNamedPipe failed (error: " + ErrorDescription(code));
    // A listener without a socket accepts nothing; report it rather than fail silently.
    errorCode_ = static_cast<uint32_t>(code);
    fd_.reset();
    return false;
  };
  path_ = ObjectPath("pipe", uri_.host);
  sockaddr_un address;
  if (!MakeAddress(path_, &address)) return fail(EINVAL);
  fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) return fail(errno);
  if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EADDRINUSE) return fail(errno);
    // Something has the name. Replace it only when it is our own socket file and nobody
    // answers on it (its server died); never touch anything else.
    struct stat st {};
    if (lstat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
      return fail(EADDRINUSE);
    }
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int probeError = !probe.valid() ? errno : ConnectUnix(probe.get(), address);
    probe.reset();
    if (probeError != ECONNREFUSED) return fail(EADDRINUSE);
    unlink(path_.c_str());
    if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return fail(errno);
    }
  }
  struct stat st {};
  if (chmod(path_.c_str(), 0600) != 0 || lstat(path_.c_str(), &st) != 0) {
    const int error = errno;
    unlink(path_.c_str());
    return fail(error);
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  const int backlog = instanceCount_ == 0 ? 255 : static_cast<int>(std::min(instanceCount_, 255u));
  if (listen(fd_.get(), backlog) != 0) {
    const int error = errno;
    unlink(path_.c_str());
    return fail(error);
  }
  return true;
}

Connection* NamedPipeListenPosix::Accept() {
  if (!fd_.valid()) return nullptr;
  for (;;) {
    UniqueFd fd(accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
      LogError("Error while checking for new connections: " + ErrorDescription(errno));
      // Running out of descriptors or memory passes; anything else leaves the socket unusable.
      if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) {
        errorCode_ = static_cast<uint32_t>(errno);
      }
      return nullptr;
    }
    if (long peer = -1; !PeerIsUser(fd.get(), geteuid(), &peer)) {
      LogError("Refused a client of another user (uid " + std::to_string(peer) + ")");
      continue;
    }
    return new NamedPipeConnectionServer(std::move(fd));
  }
}

void NamedPipeListenPosix::Release(Connection* connection) { delete connection; }

}  // namespace kova::ipc
