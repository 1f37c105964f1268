#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ipc/connection.h"
#include "ipc/named_pipe_posix.h"
#include "ipc/runtime_directory.h"
#include "ipc/send_queue.h"
#include "ipc/tcp_posix.h"
#include "ipc/testing/ipc_test_util.h"

namespace kova::ipc {
namespace {

class TransportTest : public RuntimeDirTest {
 protected:
  // Listens on "pipe://NAME" or on 127.0.0.1 at a free port; `uri_` is the connect address.
  void Listen(const std::string& scheme) {
    if (scheme == "pipe") {
      uri_ = "pipe://transport";
      listener_.reset(ConnectionListen::Create(uri_.c_str()));
    } else {
      listener_.reset(ConnectionListen::Create("tcp://127.0.0.1:0"));
      int fd = -1;
      ASSERT_TRUE(listener_->GetSocket(0, &fd));
      sockaddr_in address{};
      socklen_t length = sizeof address;
      ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
      EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
      uri_ = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    ASSERT_TRUE(listener_);
    ASSERT_FALSE(listener_->HasError());
  }

  // Connects a client and accepts its server end; both end Connected.
  void ConnectPair() {
    client_.reset(Connection::Create(uri_.c_str()));
    ASSERT_TRUE(client_);
    ASSERT_TRUE(client_->Connect(uri_.c_str()));
    ASSERT_TRUE(PumpUntil(
        [&] {
          client_->Update();
          if (!server_) server_ = listener_->Accept();
          if (server_) server_->Update();
        },
        [&] {
          return server_ && client_->GetState() == kConnectionConnected &&
                 server_->GetState() == kConnectionConnected;
        }));
  }

  std::string ReceiveAtLeast(Connection* from, Connection* other, size_t count) {
    std::string got;
    char buffer[8192];
    PumpUntil(
        [&] {
          other->Update();
          from->Update();
          const uint32_t n = from->Receive(buffer, sizeof buffer);
          got.append(buffer, n);
        },
        [&] { return got.size() >= count; });
    return got;
  }

  void TearDown() override {
    if (server_) listener_->Release(server_);
    client_.reset();
    listener_.reset();
    RuntimeDirTest::TearDown();
  }

  std::string uri_;
  std::unique_ptr<ConnectionListen> listener_;
  std::unique_ptr<Connection> client_;
  Connection* server_ = nullptr;
};

class BothTransports : public TransportTest, public testing::WithParamInterface<const char*> {};

TEST_P(BothTransports, ExchangesBytesAndQueuesWhatTheSocketDoesNotTake) {
  Listen(GetParam());
  char buffer[16];
  EXPECT_EQ(listener_->Accept(), nullptr);
  ConnectPair();
  EXPECT_EQ(client_->Receive(buffer, sizeof buffer), 0u);
  EXPECT_EQ(client_->GetState(), kConnectionConnected);
  EXPECT_FALSE(client_->Connect(uri_.c_str()));

  // Far more than the socket buffers hold, in several sends: nothing is lost or reordered.
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    std::string block(3 << 20, static_cast<char>('a' + i));
    block[0] = static_cast<char>(i);
    ASSERT_NE(client_->Send(block.data(), block.size()), 0u);
    expected += block;
  }
  EXPECT_EQ(ReceiveAtLeast(server_, client_.get(), expected.size()), expected);

  ASSERT_NE(server_->Send("pong", 4), 0u);
  EXPECT_EQ(ReceiveAtLeast(client_.get(), server_, 4), "pong");
}

TEST_P(BothTransports, PeerCloseEndsTheOtherSide) {
  Listen(GetParam());
  ConnectPair();
  client_.reset();
  char buffer[64];
  ASSERT_TRUE(PumpUntil(
      [&] {
        server_->Update();
        server_->Receive(buffer, sizeof buffer);
      },
      [&] {
        const ConnectionState state = server_->GetState();
        return state == kConnectionDisconnecting || state == kConnectionDisconnected;
      }));
}

INSTANTIATE_TEST_SUITE_P(Schemes, BothTransports, testing::Values("pipe", "tcp"));

// A peer that reads nothing: the queue holds what the socket refused in blocks that are never
// reallocated, so its memory stays near the bytes queued (a single growing buffer held up to
// twice as much, and twice that again while it grew). Draining gives back every byte in order.
TEST(SendQueueTest, MemoryStaysNearTheQueuedBytesAndDrainingKeepsTheOrder) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  SendQueue queue;
  std::string expected;
  // Odd sizes, small and large, so that blocks are shared and split across writes.
  const size_t sizes[] = {1, 700001, 17, 65536, 3, 1 << 20, 40000, 999999, 5};
  for (int round = 0; round < 6; ++round) {
    for (size_t size : sizes) {
      std::string bytes(size, '\0');
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((expected.size() + i) * 131);
      ASSERT_TRUE(queue.HasRoomFor(bytes.size()));
      ASSERT_EQ(queue.Write(fds[0], bytes.data(), bytes.size()), 0);
      expected += bytes;
    }
  }
  ASSERT_FALSE(queue.Empty());
  EXPECT_LE(queue.AllocatedBytes(), queue.Bytes() + queue.Bytes() / 8 + (1 << 20));

  std::string received;
  char buffer[1 << 16];
  for (int pass = 0; pass < 100000 && received.size() < expected.size(); ++pass) {
    ASSERT_EQ(queue.Flush(fds[0]), 0);
    const ssize_t n = read(fds[1], buffer, sizeof buffer);
    if (n > 0) received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.AllocatedBytes(), 0u);
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
  close(fds[0]);
  close(fds[1]);
}

TEST_F(TransportTest, PipeEndsOutsideConnectedRefuseIo) {
  NamedPipeConnectionClient idle;
  char buffer[8];
  EXPECT_EQ(idle.Send("x", 1), 0u);
  EXPECT_EQ(idle.Receive(buffer, sizeof buffer), 0u);
  EXPECT_EQ(idle.GetState(), kConnectionIdle);
  int fd = -1;
  EXPECT_FALSE(idle.GetSocket(0, &fd));

  EXPECT_FALSE(idle.Connect("no separator"));
  EXPECT_TRUE(Logged("4 Invalid uri: no separator"));
  EXPECT_FALSE(idle.Connect("pipe://missing"));
  EXPECT_EQ(idle.GetState(), kConnectionError);
  EXPECT_TRUE(Logged("4 Failed to open pipe pipe://missing in Connect() - [2]"));

  Listen("pipe");
  ConnectPair();
  EXPECT_FALSE(server_->Connect(uri_.c_str()));
  EXPECT_FALSE(client_->Connect(uri_.c_str()));
  EXPECT_TRUE(Logged("3 Already connected"));
  EXPECT_EQ(client_->GetState(), kConnectionConnected);
  EXPECT_FALSE(server_->GetSocket(0, &fd));
  EXPECT_FALSE(listener_->GetSocket(0, &fd));
}

TEST_F(TransportTest, PipeListenerReplacesStaleSocketButNotLiveOne) {
  Listen("pipe");
  // A second listener on a live name fails and leaves the first one working.
  std::unique_ptr<ConnectionListen> second(ConnectionListen::Create(uri_.c_str()));
  EXPECT_TRUE(second->HasError());
  second.reset();
  ConnectPair();

  // A socket file left by a dead server is taken over.
  const std::string path = ObjectPath("pipe", "stale");
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  std::unique_ptr<ConnectionListen> stale(ConnectionListen::Create("pipe://stale"));
  EXPECT_FALSE(stale->HasError());
  stale.reset();
  struct stat st {};
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the listener removes its socket file";

  // Names that cannot be a socket file are refused.
  std::unique_ptr<ConnectionListen> bad(ConnectionListen::Create("pipe://.."));
  EXPECT_TRUE(bad->HasError());
  EXPECT_TRUE(Logged("4 CreateNamedPipe failed (error: [22]"));
}

TEST_F(TransportTest, TcpConnectStates) {
  TCPConnectionImpl connection;
  char buffer[8];
  EXPECT_EQ(connection.Send("x", 1), 0u);
  EXPECT_EQ(connection.Receive(buffer, sizeof buffer), 0u);
  EXPECT_FALSE(connection.Connect("bad"));
  EXPECT_EQ(connection.StatusText(), "Invalid URI");
  EXPECT_FALSE(connection.Connect("tcp://"));
  EXPECT_EQ(connection.StatusText(), "Empty hostname");
  EXPECT_EQ(connection.GetState(), kConnectionError);

  // A port nobody listens on: a closed listener's port on loopback.
  int port = 0;
  {
    TCPListenImpl closed("tcp://127.0.0.1:0", "127.0.0.1");
    int fd = -1;
    ASSERT_TRUE(closed.GetSocket(0, &fd));
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(connection.Connect(refused.c_str()));
  EXPECT_FALSE(connection.Connect(refused.c_str())) << "no second socket while connecting";
  ASSERT_TRUE(PumpUntil([&] { connection.Update(); },
                        [&] { return connection.GetState() != kConnectionConnecting; }));
  EXPECT_EQ(connection.GetState(), kConnectionError);

  // The default listener accepts loopback only.
  std::unique_ptr<ConnectionListen> wrongBind(new TCPListenImpl("tcp://x:0", "not an address"));
  EXPECT_TRUE(wrongBind->HasError());

  Listen("tcp");
  ConnectPair();
  client_->Disconnect();
  EXPECT_EQ(client_->GetState(), kConnectionDisconnected);
  int fd = -1;
  EXPECT_FALSE(client_->GetSocket(0, &fd));
}

// Runs `child` in a forked process that has dropped to the user nobody; answers its exit code.
int RunAsNobody(const std::function<int()>& child) {
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(90);
    _exit(child());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST_F(TransportTest, PeersOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  if (!getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
  Listen("pipe");
  const std::string path = ObjectPath("pipe", "transport");
  const std::string pipeDir = dir_ + "/pipe";
  // Let the other user reach the socket, so that only the credential check can refuse it.
  chmod(dir_.c_str(), 0711);
  chmod(pipeDir.c_str(), 0711);
  chmod(path.c_str(), 0666);
  const int connected = RunAsNobody([&] {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    sleep(1);  // keep the connection open while the listener looks at it
    return 0;
  });
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(listener_->Accept(), nullptr);
  EXPECT_TRUE(Logged("4 Refused a client of another user"));

  // The other direction: a server run by another user is refused by our client.
  const std::string foreign = pipeDir + "/foreign";
  chmod(pipeDir.c_str(), 0733);
  int sync[2];
  ASSERT_EQ(pipe(sync), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(90);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, foreign.c_str(), foreign.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4)) {
      _exit(91);
    }
    write(sync[1], "r", 1);
    sleep(2);
    _exit(0);
  }
  char ready = 0;
  ASSERT_EQ(read(sync[0], &ready, 1), 1);
  chmod(dir_.c_str(), 0700);
  chmod(pipeDir.c_str(), 0700);
  NamedPipeConnectionClient client;
  ASSERT_TRUE(client.Connect("pipe://foreign"));
  client.Update();
  EXPECT_EQ(client.GetState(), kConnectionError);
  EXPECT_TRUE(Logged("4 Connection failed - [13]"));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(sync[0]);
  close(sync[1]);
}

// Run by another user, both ends refuse a peer of uid 0 (root), which is not that user either.
TEST_F(TransportTest, RootPeersAreRefusedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be the peer of another user";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  // The other user's own runtime directory, with a socket of ours (root) in its pipe folder.
  const std::string theirs = dir_ + "/nobody";
  const std::string pipes = theirs + "/pipe";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(pipes.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chown(pipes.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  chmod(dir_.c_str(), 0711);
  auto address = [](const std::string& path) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    memcpy(un.sun_path, path.c_str(), path.size());
    return un;
  };
  const int rootServer = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un serverAddress = address(pipes + "/root-server");
  ASSERT_EQ(bind(rootServer, reinterpret_cast<const sockaddr*>(&serverAddress),
                 sizeof serverAddress), 0);
  ASSERT_EQ(listen(rootServer, 4), 0);
  ASSERT_EQ(chmod(serverAddress.sun_path, 0666), 0);
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(90);
    setenv("HARROWEN_RUNTIME_DIR", theirs.c_str(), 1);
    std::unique_ptr<ConnectionListen> listener(ConnectionListen::Create("pipe://from-root"));
    if (listener->HasError()) _exit(91);
    char step = 'l';
    if (write(toParent[1], &step, 1) != 1 || read(toChild[0], &step, 1) != 1) _exit(92);
    // Our connection is waiting in the backlog now.
    if (Connection* accepted = listener->Accept()) {
      listener->Release(accepted);
      _exit(1);
    }
    NamedPipeConnectionClient client;
    if (!client.Connect("pipe://root-server")) _exit(93);
    client.Update();
    _exit(client.GetState() == kConnectionError ? 0 : 2);
  }
  char step = 0;
  ASSERT_EQ(read(toParent[0], &step, 1), 1);
  const int fromRoot = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un listenerAddress = address(pipes + "/from-root");
  EXPECT_EQ(connect(fromRoot, reinterpret_cast<const sockaddr*>(&listenerAddress),
                    sizeof listenerAddress), 0);
  EXPECT_EQ(write(toChild[1], "c", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  chmod(dir_.c_str(), 0700);
  for (int fd : {fromRoot, rootServer, toChild[0], toChild[1], toParent[0], toParent[1]}) {
    close(fd);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the listener accepted root, 2: the client accepted a root server";
}

}  // namespace
}  // namespace kova::ipc
