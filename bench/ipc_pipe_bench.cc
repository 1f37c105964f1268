// Round trip and one-way throughput between two processes: the IPC endpoints over the "pipe"
// transport against a plain blocking socketpair loop moving the same bytes. The ratio of the two
// is the cost of framing, the endpoints and the non-blocking transport.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/testing/temp_dir.h"
#include "ipc/client.h"
#include "ipc/server.h"

namespace {

using namespace kova::ipc;

// Service and message ids known only to the two ends in this program. Echoes travel both ways
// under kEchoId, while one-way messages use kOneWayId and come back as kAckId.
constexpr uint32_t kService = 3000;
constexpr uint32_t kEchoId = 1;
constexpr uint32_t kOneWayId = 2;
constexpr uint32_t kAckId = 3;
// One-way senders wait for an acknowledgement every kAckEvery messages and keep at most
// kWindow messages unacknowledged, so neither side's queue grows without bound.
constexpr int kAckEvery = 16;
// Must not be smaller than kAckEvery: with a window of 8 the sender would stop after 8 messages
// while the peer waits for the 16th before acknowledging, and neither would move again.
constexpr int kWindow = 64;

// The static makes one directory on the first call and keeps it for every later pair. It is called
// before the fork, and the child leaves through _exit, so the child never runs the destructor.
void EnsureRuntimeDirectory() {
  static kova::test_support::ScopedRuntimeDir dir("ipcbench");
  if (!dir.valid()) abort();
}

// A child process serving echoes and acknowledgements on `uri` until its client leaves.
pid_t StartServer(const std::string& uri) {
  // Holds the parent back until the child has created its server and registered its handlers, so
  // that Connect finds something listening.
  int ready[2];
  if (pipe(ready) != 0) abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    std::unique_ptr<Server> server(Server::Create(uri.c_str(), nullptr, nullptr));
    int received = 0;
    server->RegisterHandler(
        kService, kEchoId,
        [&](const void* data, uint64_t size, uint32_t id, const Header&) {
          server->Send(id, kService, kEchoId, data, size, 0);
        },
        0);
    server->RegisterHandler(
        kService, kOneWayId,
        [&](const void*, uint64_t, uint32_t id, const Header&) {
          if (++received % kAckEvery == 0) server->Send(id, kService, kAckId, "a", 1, 0);
        },
        0);
    // One Poll may accept, serve and drop a short-lived client, so the callback tells.
    bool sawClient = false;
    server->SetStateCallback([&](Server::State, uint32_t) { sawClient = true; });
    if (write(ready[1], "r", 1) != 1) _exit(1);
    for (;;) {
      server->Poll(0, 0);
      // The connection count is also zero before the client arrives, so without the flag the
      // server would leave on its first turn.
      if (sawClient && server->GetConnectionCount() == 0) _exit(0);
    }
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read return
  // 0 and the parent aborts instead of blocking.
  close(ready[1]);
  char c;
  if (read(ready[0], &c, 1) != 1) abort();
  close(ready[0]);
  return pid;
}

struct IpcPair {
  explicit IpcPair(const char* name) {
    EnsureRuntimeDirectory();
    const std::string uri = std::string("pipe://") + name;
    pid = StartServer(uri);
    client.reset(Client::Create(nullptr));
    if (client->Connect(uri.c_str(), nullptr, nullptr) != kConnectOk) abort();
    while (client->GetState() != Client::Connected) client->Poll(0, 0);
  }
  ~IpcPair() {
    // The client has to go first: the child exits only once its connection count drops to zero, so
    // waiting before this would never end. Waiting also lets the next run reuse the same pipe
    // name.
    client.reset();
    waitpid(pid, nullptr, 0);
  }
  pid_t pid;
  std::unique_ptr<Client> client;
};

void BM_PipeRoundTrip(benchmark::State& state) {
  IpcPair pair("bench-rt");
  const std::string payload(state.range(0), 'p');
  uint64_t answers = 0;
  pair.client->RegisterHandler(kService, kEchoId,
                               [&](const void*, uint64_t, const Header&) { ++answers; });
  for (auto _ : state) {
    // One message is in flight at a time, so each iteration is a full round trip.
    const uint64_t want = answers + 1;
    if (pair.client->Send(kService, kEchoId, payload.data(), payload.size(), 0) != kSendOk) {
      state.SkipWithError("send failed");
      break;
    }
    while (answers < want) pair.client->Poll(0, 0);
  }
  // The payload crosses twice, so a 64-byte message counts as 128 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

void BM_PipeOneWay(benchmark::State& state) {
  IpcPair pair("bench-ow");
  const std::string payload(state.range(0), 'p');
  int64_t acks = 0;
  int64_t sent = 0;
  pair.client->RegisterHandler(kService, kAckId,
                               [&](const void*, uint64_t, const Header&) { ++acks; });
  // At 64 sent and no acknowledgement the sender polls; the first acknowledgement lowers the
  // outstanding count to 48 and sending resumes.
  for (auto _ : state) {
    while (sent - acks * kAckEvery >= kWindow) pair.client->Poll(0, 0);
    if (pair.client->Send(kService, kOneWayId, payload.data(), payload.size(), 0) != kSendOk) {
      state.SkipWithError("send failed");
      break;
    }
    ++sent;
    pair.client->Poll(0, 0);
  }
  while (acks < sent / kAckEvery) pair.client->Poll(0, 0);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The baseline: the same exchanges with blocking read/write on a socketpair.
bool ReadFull(int fd, char* buffer, size_t size) {
  // A stream socket may deliver a large message in pieces, so this loops until all bytes are in.
  // End of stream and errors both return false.
  while (size > 0) {
    const ssize_t n = read(fd, buffer, size);
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const char* buffer, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, buffer, size);
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

struct SocketPair {
  // The child echoes (`echo`) or reads and acknowledges every kAckEvery messages of `size`.
  SocketPair(size_t size, bool echo) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    pid = fork();
    if (pid == 0) {
      // Otherwise the child's own copy would keep the parent's end open, and its read would never
      // see the end of stream that stops it.
      close(fds[0]);
      std::string buffer(size, '\0');
      // Counting from 1 puts the first acknowledgement after the 16th message, as in the pipe
      // server.
      for (int count = 1;; ++count) {
        if (!ReadFull(fds[1], buffer.data(), size)) _exit(0);
        if (echo ? !WriteFull(fds[1], buffer.data(), size)
                 : (count % kAckEvery == 0 && !WriteFull(fds[1], "a", 1))) {
          _exit(0);
        }
      }
    }
    close(fds[1]);
    fd = fds[0];
  }
  ~SocketPair() {
    // Closing ends the child's read loop, so it must come before the wait.
    close(fd);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid;
  int fd;
};

void BM_SocketPairRoundTrip(benchmark::State& state) {
  SocketPair pair(state.range(0), true);
  std::string payload(state.range(0), 'p');
  for (auto _ : state) {
    // The echo is read back over the payload, which leaves the same bytes for the next iteration.
    if (!WriteFull(pair.fd, payload.data(), payload.size()) ||
        !ReadFull(pair.fd, payload.data(), payload.size())) {
      state.SkipWithError("socketpair failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

void BM_SocketPairOneWay(benchmark::State& state) {
  SocketPair pair(state.range(0), false);
  const std::string payload(state.range(0), 'p');
  int64_t sent = 0;
  int64_t acks = 0;
  char ack;
  for (auto _ : state) {
    while (sent - acks * kAckEvery >= kWindow) {
      if (!ReadFull(pair.fd, &ack, 1)) abort();
      ++acks;
    }
    if (!WriteFull(pair.fd, payload.data(), payload.size())) abort();
    ++sent;
  }
  // Only full groups are acknowledged: after 100 messages this waits for 6 acknowledgements, and
  // the last 4 messages get none. It runs after the timed loop.
  while (acks < sent / kAckEvery) {
    if (!ReadFull(pair.fd, &ack, 1)) abort();
    ++acks;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_PipeRoundTrip)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_SocketPairRoundTrip)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_PipeOneWay)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_SocketPairOneWay)->Arg(64)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
