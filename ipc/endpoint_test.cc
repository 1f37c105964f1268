#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/client.h"
#include "ipc/frame.h"
#include "ipc/server.h"
#include "ipc/server_list/server_entry.h"
#include "ipc/testing/ipc_test_util.h"
#include "ipc/testing/scripted_connection.h"

namespace kova::ipc {
namespace {

// One message as a handler saw it. Handlers from the table are not told the service and message,
// so their records carry 0 and 1 written by hand, and records made by a client have connection 0.
struct Seen {
  uint32_t service;
  uint32_t message;
  std::string data;
  uint32_t requestId;
  uint32_t connection;
};

// Gives the bytes a peer would send, with request id 0. The scripted tests feed them in and also
// compare them with what was written.
std::string Frame(uint32_t service, uint32_t message, const std::string& payload) {
  Header header;
  SetupHeader(header, service, message, 0);
  std::string frame;
  BuildFrame(header, payload.data(), payload.size(), &frame);
  return frame;
}

// Appends one byte and XORs, so a missing transform on either side changes size and content.
bool Scramble(void* data, uint64_t* size, bool outgoing) {
  auto* bytes = static_cast<uint8_t*>(data);
  if (outgoing) {
    for (uint64_t i = 0; i < *size; ++i) bytes[i] ^= 0x5a;
    // Writes one byte past the payload, which is why the tests pass an extra buffer size of 1 to
    // SetCrypto. The payload "x", 0x78, goes out as 0x22 0xee.
    bytes[(*size)++] = 0xee;
    return true;
  }
  // A payload without the marker was not transformed by the other side, and false drops it. The
  // test for 0 comes first because *size - 1 would wrap.
  if (*size == 0 || bytes[*size - 1] != 0xee) return false;
  --*size;
  for (uint64_t i = 0; i < *size; ++i) bytes[i] ^= 0x5a;
  return true;
}

// The parameter is the scheme, "pipe" or "tcp", and selects the branch in StartServer.
class EndpointTest : public RuntimeDirTest, public testing::WithParamInterface<const char*> {
 protected:
  // The pipe server is given an address and no listener. For TCP the listener is made first: port
  // 0 picks a free port, which has to be read back from the socket before clients can be given an
  // address.
  void StartServer(const char* token) {
    if (std::string(GetParam()) == "pipe") {
      uri_ = "pipe://endpoint";
      server_.reset(Server::Create(uri_.c_str(), token, nullptr));
    } else {
      listener_.reset(ConnectionListen::Create("tcp://127.0.0.1:0"));
      int fd = -1;
      ASSERT_TRUE(listener_->GetSocket(0, &fd));
      sockaddr_in address{};
      socklen_t length = sizeof address;
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      // The socket reports the port in network byte order.
      uri_ = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
      server_.reset(Server::Create(uri_.c_str(), token, listener_.get()));
    }
    ASSERT_FALSE(server_->HasError());
    server_->SetStateCallback([this](Server::State state, uint32_t id) {
      (state == Server::Connected ? connected_ : dropped_).push_back(id);
    });
    server_->SetRawHandler([this](uint32_t service, uint32_t message, const void* data,
                                  uint64_t size, uint32_t id, const Header& header) {
      raw_.push_back({service, message, std::string(static_cast<const char*>(data), size),
                      GetRequestId(header), id});
      // False passes the message on to the handler table, so recording it here does not hide it
      // from registered handlers.
      return false;
    });
  }

  // A new client connecting with `token`; its state callbacks go to `states`.
  std::unique_ptr<Client> Connect(const char* token, std::vector<Client::State>* states) {
    // With a null transport the client makes its own from uri_, so the same code serves both
    // schemes.
    std::unique_ptr<Client> client(Client::Create(nullptr));
    EXPECT_EQ(client->Connect(
                  uri_.c_str(), [states](Client::State state) { states->push_back(state); },
                  token),
              kConnectOk);
    return client;
  }

  // One turn without waiting. The clients go first, so that what they send can reach the server in
  // the same turn.
  void PumpAll(std::initializer_list<Client*> clients) {
    for (Client* client : clients) client->Poll(0, 0);
    server_->Poll(0, 0);
  }

  void TearDown() override {
    // The server was given a bare pointer to the listener, so it goes first.
    server_.reset();
    listener_.reset();
    RuntimeDirTest::TearDown();
  }

  std::string uri_;
  std::unique_ptr<ConnectionListen> listener_;
  std::unique_ptr<Server> server_;
  // Connection ids in the order in which the server reported them.
  std::vector<uint32_t> connected_, dropped_;
  std::vector<Seen> raw_;
};

// The server's own echo answer must not use up the message: the raw handler and the table handler
// see it once each, and the client gets the same bytes back under request id 7.
TEST_P(EndpointTest, EchoKeepsPayloadAndRequestIdAndStillReachesHandlers) {
  StartServer(nullptr);
  std::vector<Seen> tableSeen;
  ASSERT_TRUE(server_->RegisterHandler(
      kIpcServiceId, kEchoMessageId,
      [&](const void* data, uint64_t size, uint32_t id, const Header& header) {
        tableSeen.push_back({0, 1, std::string(static_cast<const char*>(data), size),
                             GetRequestId(header), id});
      },
      0));
  std::vector<Client::State> states;
  auto client = Connect(nullptr, &states);
  std::vector<Seen> answers;
  client->RegisterHandler(kIpcServiceId, kEchoMessageId,
                          [&](const void* data, uint64_t size, const Header& header) {
                            answers.push_back({0, 1, std::string(static_cast<const char*>(data),
                                                                 size),
                                               GetRequestId(header), 0});
                          });
  ASSERT_TRUE(PumpUntil([&] { PumpAll({client.get()}); }, [&] { return !connected_.empty(); }));
  EXPECT_EQ(states, std::vector<Client::State>{Client::Connected});
  Echo echo;
  // Far above the client's read chunk of 8192 bytes: 70000 bytes take at least nine reads, so the
  // answer has to be put together from pieces.
  echo.set_payload(std::string(70000, 'e'));
  ASSERT_EQ(client->SendMessage(kIpcServiceId, kEchoMessageId, echo, 7), kSendOk);
  ASSERT_TRUE(PumpUntil([&] { PumpAll({client.get()}); }, [&] { return !answers.empty(); }));
  // Handlers get the serialised message, not its payload field.
  EXPECT_EQ(answers[0].data, echo.SerializeAsString());
  EXPECT_EQ(answers[0].requestId, 7u);
  ASSERT_EQ(raw_.size(), 1u);
  ASSERT_EQ(tableSeen.size(), 1u);
  EXPECT_EQ(tableSeen[0].requestId, 7u);
  EXPECT_EQ(tableSeen[0].connection, connected_[0]);
}

// The two tokens differ in the case of one letter, which shows that the comparison is exact. A
// wrong token leaves the connection open, just without the flag.
TEST_P(EndpointTest, TokenElevatesOnlyItsConnection) {
  StartServer("secret");
  EXPECT_STREQ(server_->GetElevateToken(), "secret");
  std::vector<uint32_t> gated;
  server_->RegisterHandler(
      3000, 1, [&](const void*, uint64_t, uint32_t id, const Header&) { gated.push_back(id); },
      kElevatedFlag);
  // The pair is taken, so a second registration is refused, here even with an empty handler.
  EXPECT_FALSE(server_->RegisterHandler(3000, 1, nullptr, 0));
  std::vector<Client::State> statesA, statesB;
  auto a = Connect("secret", &statesA);
  auto b = Connect("secreT", &statesB);
  ASSERT_TRUE(PumpUntil([&] { PumpAll({a.get(), b.get()}); },
                        [&] { return raw_.size() == 2; }));
  // The token is the first message the server hears, sent before Connected was announced.
  EXPECT_EQ(raw_[0].service, kIpcServiceId);
  EXPECT_EQ(raw_[0].message, kElevateChannelMessageId);
  EXPECT_EQ(statesA, std::vector<Client::State>{Client::Connected});
  // Which client's token arrives first is not fixed, so the ids are told apart by content. The
  // data is a serialised message, hence the search for the token inside it.
  const uint32_t idA = raw_[0].data.find("secret") != std::string::npos &&
                               raw_[0].data.find("secreT") == std::string::npos
                           ? raw_[0].connection
                           : raw_[1].connection;
  const uint32_t idB = idA == raw_[0].connection ? raw_[1].connection : raw_[0].connection;
  EXPECT_TRUE(server_->HasFlags(idA, kElevatedFlag));
  EXPECT_EQ(server_->GetFlags(idB), 0u);
  EXPECT_FALSE(server_->HasFlags(idB, kElevatedFlag));
  // An unknown id fails even for an empty set of flags.
  EXPECT_FALSE(server_->HasFlags(999999, 0));

  ASSERT_EQ(a->Send(3000, 1, "x", 1, 0), kSendOk);
  ASSERT_EQ(b->Send(3000, 1, "y", 1, 0), kSendOk);
  ASSERT_TRUE(PumpUntil([&] { PumpAll({a.get(), b.get()}); },
                        [&] { return raw_.size() == 4; }));
  // The four raw records are two tokens and two messages. The message from b reached the raw
  // handler, but the flag kept it from the table handler.
  EXPECT_EQ(gated, std::vector<uint32_t>{idA});

  server_->AddFlags(idB, kElevatedFlag | 4);
  // 5 asks for the bits 4 and 1 together. The flag added by the server opens the gate for b
  // without a token.
  EXPECT_TRUE(server_->HasFlags(idB, 5));
  ASSERT_EQ(b->Send(3000, 1, "y", 1, 0), kSendOk);
  ASSERT_TRUE(PumpUntil([&] { PumpAll({a.get(), b.get()}); },
                        [&] { return gated.size() == 2; }));
  EXPECT_EQ(gated[1], idB);
}

// The client asks for a key, passes the answer to its callback, sends the token and then announces
// Connected, so one wait for a state covers the whole exchange.
TEST_P(EndpointTest, KeyExchangeRunsBeforeElevationAndTransformsBothWays) {
  StartServer("secret");
  server_->SetCrypto(
      [](uint32_t, void* data, uint64_t* size, bool outgoing) {
        return Scramble(data, size, outgoing);
      },
      [](uint32_t id, std::string& key) { key = "key-" + std::to_string(id); }, 1);
  // A handler that answers while it still reads its payload: the answer must not overwrite it.
  std::string seenAfterReply;
  server_->RegisterHandler(
      3000, 1,
      [&](const void* data, uint64_t size, uint32_t id, const Header&) {
        server_->Send(id, 3000, 2, "reply-bytes", 11, 0);
        seenAfterReply.assign(static_cast<const char*>(data), size);
      },
      0);
  std::vector<Client::State> states;
  // Not made through the fixture's Connect, because SetCrypto has to come before the client starts
  // connecting.
  std::unique_ptr<Client> client(Client::Create(nullptr));
  std::vector<std::string> keys;
  client->SetCrypto(Scramble, [&](const std::string& key) { keys.push_back(key); }, 1);
  std::string reply;
  client->RegisterHandler(3000, 2, [&](const void* data, uint64_t size, const Header&) {
    reply.assign(static_cast<const char*>(data), size);
  });
  ASSERT_EQ(client->Connect(uri_.c_str(), [&](Client::State s) { states.push_back(s); },
                            "secret"),
            kConnectOk);
  ASSERT_TRUE(PumpUntil([&] { PumpAll({client.get()}); }, [&] { return !states.empty(); }));
  ASSERT_EQ(raw_.size(), 1u) << "the key request is consumed by the server";
  EXPECT_EQ(raw_[0].message, kElevateChannelMessageId);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], "key-" + std::to_string(connected_[0]));
  EXPECT_TRUE(server_->HasFlags(connected_[0], kElevatedFlag));

  ASSERT_EQ(client->Send(3000, 1, "payload", 7, 0), kSendOk);
  ASSERT_TRUE(PumpUntil([&] { PumpAll({client.get()}); }, [&] { return !reply.empty(); }));
  // The original text on both sides shows that the marker byte was added by the sender and removed
  // by the receiver; a transform missing on one side would drop or alter the message.
  EXPECT_EQ(raw_.back().data, "payload");
  EXPECT_EQ(seenAfterReply, "payload");
  EXPECT_EQ(reply, "reply-bytes");
}

// The server has no crypto set, so the client stays between a transport that is up and a
// connection that is announced.
TEST_P(EndpointTest, KeyRequestToServerWithoutGeneratorIsNeverAnswered) {
  StartServer("secret");
  std::vector<Client::State> states;
  std::unique_ptr<Client> client(Client::Create(nullptr));
  std::vector<std::string> keys;
  client->SetCrypto(Scramble, [&](const std::string& key) { keys.push_back(key); }, 1);
  ASSERT_EQ(client->Connect(uri_.c_str(), [&](Client::State s) { states.push_back(s); },
                            "secret"),
            kConnectOk);
  ASSERT_TRUE(PumpUntil([&] { PumpAll({client.get()}); }, [&] { return !connected_.empty(); }));
  // There is no event to wait for when nothing should happen; fifty more turns give a wrong answer
  // the time to arrive.
  for (int i = 0; i < 50; ++i) PumpAll({client.get()});
  // GetState tells Connected as soon as the transport is up, while the callback and the token wait
  // for the key answer.
  EXPECT_EQ(client->GetState(), Client::Connected);
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(raw_.empty()) << "no handler sees the request and no token was sent";
  EXPECT_EQ(server_->GetFlags(connected_[0]), 0u);
}

TEST_P(EndpointTest, LostPeersAreReportedOnBothSides) {
  StartServer(nullptr);
  std::vector<Client::State> states;
  auto first = Connect(nullptr, &states);
  ASSERT_TRUE(PumpUntil([&] { PumpAll({first.get()}); }, [&] { return !connected_.empty(); }));
  // Destroying the client closes its transport. From here the server is polled alone and has to
  // notice the loss by itself.
  first.reset();
  ASSERT_TRUE(PumpUntil([&] { server_->Poll(0, 0); }, [&] { return !dropped_.empty(); }));
  EXPECT_EQ(dropped_, connected_);
  EXPECT_EQ(server_->GetConnectionCount(), 0u);

  // The first client added Connected and, on its destruction, Disconnected.
  states.clear();
  auto second = Connect(nullptr, &states);
  ASSERT_TRUE(PumpUntil([&] { PumpAll({second.get()}); }, [&] { return connected_.size() == 2; }));
  // Ids count on; that of the lost connection is not given out again.
  EXPECT_EQ(connected_[1], connected_[0] + 1);
  std::vector<uint32_t> ids;
  server_->GetConnectionIds(ids);
  EXPECT_EQ(ids, std::vector<uint32_t>{connected_[1]});
  server_.reset();
  listener_.reset();
  PollResult result = kPollOk;
  ASSERT_TRUE(PumpUntil([&] { result = second->Poll(0, 0); },
                        [&] { return result != kPollOk; }));
  EXPECT_EQ(result, kPollNotConnected);
  EXPECT_EQ(second->GetState(), Client::ConnectionLost);
  EXPECT_EQ(states.back(), Client::ConnectionLost);
  // The pass that found the loss also destroyed the transport, so later passes have nothing to
  // report, while a send is refused.
  EXPECT_EQ(second->Poll(0, 0), kPollOk) << "the owned transport is gone";
  EXPECT_EQ(second->Send(1, 1, "x", 1, 0), kSendNotConnected);
}

TEST_P(EndpointTest, TokenIsKeptByConnectAndReplacedByEntry) {
  StartServer("secret");
  std::unique_ptr<Client> client(Client::Create(nullptr));
  // Connects, reads the flags the server gave the newest connection and disconnects, so that the
  // same client, with the token it has stored, can be used for the next step.
  auto connectAndGetFlags = [&](const std::function<ConnectResult()>& connect) {
    const size_t before = connected_.size();
    EXPECT_EQ(connect(), kConnectOk);
    EXPECT_TRUE(PumpUntil([&] { PumpAll({client.get()}); },
                          [&] { return connected_.size() > before && raw_.size() >= before; }));
    // The server can know the connection before the token has arrived; twenty more turns let it
    // come in before the flags are read.
    for (int i = 0; i < 20; ++i) PumpAll({client.get()});
    const uint32_t flags = server_->GetFlags(connected_.back());
    client->Disconnect();
    EXPECT_EQ(client->GetState(), Client::Disconnected);
    return flags;
  };
  EXPECT_EQ(connectAndGetFlags([&] { return client->Connect(uri_.c_str(), nullptr, "secret"); }),
            kElevatedFlag);
  // The null token keeps "secret" from the call before.
  EXPECT_EQ(connectAndGetFlags([&] { return client->Connect(uri_.c_str(), nullptr, nullptr); }),
            kElevatedFlag);
  ServerEntry entry;
  entry.name = uri_;
  entry.attributes["ElevateToken"].SetInt64(5);
  // An attribute that is not a string counts as no token. The empty token replaces the stored one,
  // so the flags are 0 although the client was elevated before.
  EXPECT_EQ(connectAndGetFlags([&] { return client->ConnectToEntry(&entry, nullptr); }), 0u);
  entry.attributes["ElevateToken"].SetString("secret");
  EXPECT_EQ(connectAndGetFlags([&] { return client->ConnectToEntry(&entry, nullptr); }),
            kElevatedFlag);
}

// The last frames a peer sends before it closes arrive together with (or just before) the
// close; every one of them is dispatched, on either side.
TEST_P(EndpointTest, FramesSentJustBeforeACloseAreAllDelivered) {
  const std::vector<std::string> sent = {"a", "b", "c", "d", "e"};
  StartServer(nullptr);
  std::vector<Client::State> states;
  auto client = Connect(nullptr, &states);
  ASSERT_TRUE(PumpUntil([&] { PumpAll({client.get()}); }, [&] { return !connected_.empty(); }));
  // Nothing is pumped between these sends and the reset, so the server meets the frames and the
  // close together.
  for (const std::string& text : sent) ASSERT_EQ(client->Send(3000, 1, text.data(), 1, 0), kSendOk);
  client.reset();
  ASSERT_TRUE(PumpUntil([&] { server_->Poll(0, 0); }, [&] { return !dropped_.empty(); }));
  std::vector<std::string> atServer;
  for (const Seen& seen : raw_) {
    if (seen.service == 3000) atServer.push_back(seen.data);
  }
  EXPECT_EQ(atServer, sent);

  // The same in the other direction: now the server sends and goes away.
  auto second = Connect(nullptr, &states);
  std::vector<std::string> atClient;
  second->RegisterHandler(3000, 1, [&](const void* data, uint64_t size, const Header&) {
    atClient.emplace_back(static_cast<const char*>(data), size);
  });
  ASSERT_TRUE(PumpUntil([&] { PumpAll({second.get()}); }, [&] { return connected_.size() == 2; }));
  for (const std::string& text : sent) {
    ASSERT_EQ(server_->Send(connected_[1], 3000, 1, text.data(), 1, 0), kSendOk);
  }
  server_.reset();
  listener_.reset();
  PollResult result = kPollOk;
  // The loss ends the pumping, so a frame not dispatched by then would be missing from atClient.
  ASSERT_TRUE(PumpUntil([&] { result = second->Poll(0, 0); }, [&] { return result != kPollOk; }));
  EXPECT_EQ(atClient, sent);
}

// Also covers the parameterised test further down, as googletest joins tests and parameters when
// the program runs.
INSTANTIATE_TEST_SUITE_P(Schemes, EndpointTest, testing::Values("pipe", "tcp"));

class ClientTest : public RuntimeDirTest {};

TEST_F(ClientTest, ConnectAndSendResults) {
  std::unique_ptr<Client> client(Client::Create(nullptr));
  EXPECT_EQ(client->Poll(0, 0), kPollOk);
  EXPECT_EQ(client->Send(1, 1, "x", 1, 0), kSendNotConnected);
  // Null data is found before the absent transport, so it decides the result.
  EXPECT_EQ(client->Send(1, 1, nullptr, 0, 0), kSendInvalidData);
  Echo echo;
  EXPECT_EQ(client->SendMessage(0, 1, echo, 0), kSendNotConnected);
  const struct {
    const char* uri;
    ConnectResult result;
  } cases[] = {{"no separator", kConnectInvalidUri},
               {nullptr, kConnectInvalidUri},
               {"udp://127.0.0.1:1", kConnectNoTransport},
               {"PIPE://x", kConnectNoTransport},
               {"pipe://missing", kConnectConnectFailed}};
  for (const auto& c : cases) {
    // A client keeps the transport it has created, so a new one is used for each address.
    std::unique_ptr<Client> fresh(Client::Create(nullptr));
    EXPECT_EQ(fresh->Connect(c.uri, nullptr, nullptr), c.result) << (c.uri ? c.uri : "null");
  }
  EXPECT_EQ(client->ConnectToEntry(nullptr, nullptr), kConnectInvalidUri);
  ServerEntry remote;
  // The entry's host is outside loopback and is refused before a transport is created.
  remote.name = "tcp://10.1.2.3:80";
  EXPECT_EQ(client->ConnectToEntry(&remote, nullptr), kConnectInvalidUri);
  EXPECT_TRUE(client->RegisterHandler(1, 1, [](const void*, uint64_t, const Header&) {}));
  EXPECT_FALSE(client->RegisterHandler(1, 1, nullptr));
  // Removing a pair that was not registered has to pass without effect.
  client->UnregisterHandler(9, 9);
}

// A transport error while connecting starts the connect again, fifteen times over the client's
// life; after that every pass answers NotConnected and the client stays Connecting.
TEST_F(ClientTest, ConnectRetriesEndAfterFifteen) {
  ScriptedConnection transport;
  transport.state = kConnectionIdle;
  transport.acceptsConnect = true;
  transport.holdConnecting = true;
  std::unique_ptr<Client> client(Client::Create(&transport));
  ASSERT_EQ(client->Connect("pipe://scripted", nullptr, nullptr), kConnectOk);
  // Every connect the client starts fails at once.
  for (int polls = 0; polls < 100; ++polls) {
    transport.state = kConnectionError;
    if (client->Poll(0, 0) != kPollOk) break;
  }
  EXPECT_EQ(transport.connectAddresses.size(), 1u + 15u);
  transport.state = kConnectionError;
  EXPECT_EQ(client->Poll(0, 0), kPollNotConnected);
  EXPECT_EQ(transport.connectAddresses.size(), 1u + 15u);
  EXPECT_EQ(client->GetState(), Client::Connecting);
}

// Over TCP a refused connect is such an error: the client ends NotConnected, still Connecting.
TEST_F(ClientTest, RefusedTcpConnectEndsNotConnected) {
  int port = 0;
  {
    std::unique_ptr<ConnectionListen> closed(ConnectionListen::Create("tcp://127.0.0.1:0"));
    int fd = -1;
    ASSERT_TRUE(closed->GetSocket(0, &fd));
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  std::unique_ptr<Client> client(Client::Create(nullptr));
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(client->Connect(uri.c_str(), nullptr, nullptr), kConnectOk);
  PollResult result = kPollOk;
  ASSERT_TRUE(PumpUntil([&] { result = client->Poll(0, 0); }, [&] { return result != kPollOk; }));
  EXPECT_EQ(result, kPollNotConnected);
  EXPECT_EQ(client->GetState(), Client::Connecting);
  EXPECT_EQ(client->Poll(0, 0), kPollNotConnected);
}

struct ScriptedClient {
  // Declared before the client, which reports Disconnected into `states` when destroyed.
  ScriptedConnection transport;
  std::vector<Client::State> states;
  std::vector<std::string> payloads;
  std::unique_ptr<Client> client{Client::Create(&transport)};

  ScriptedClient() {
    transport.state = kConnectionIdle;
    client->RegisterHandler(3000, 1, [this](const void* data, uint64_t size, const Header&) {
      payloads.emplace_back(static_cast<const char*>(data), size);
    });
  }
  void Start(const char* token = nullptr) {
    transport.acceptsConnect = true;
    EXPECT_EQ(client->Connect("pipe://scripted",
                              [this](Client::State s) { states.push_back(s); }, token),
              kConnectOk);
  }
};

// A Connect that the transport refuses (the client is connecting or connected already) changes
// nothing: the frame half received goes on, and the address, the token and the state callback
// are those of the connect in progress.
TEST_F(ClientTest, RefusedConnectChangesNothing) {
  std::vector<Client::State> intruder;
  auto refusedConnect = [&](Client& client) {
    EXPECT_EQ(client.Connect("pipe://elsewhere",
                             [&](Client::State s) { intruder.push_back(s); }, "token"),
              kConnectConnectFailed);
  };
  {
    ScriptedClient scripted;
    scripted.Start();
    EXPECT_EQ(scripted.client->Poll(0, 0), kPollOk);
    const std::string first = Frame(3000, 1, "first");
    scripted.transport.incoming = first.substr(0, 4);
    EXPECT_EQ(scripted.client->Poll(0, 0), kPollOk);
    refusedConnect(*scripted.client);
    scripted.transport.incoming = first.substr(4) + Frame(3000, 1, "second");
    EXPECT_EQ(scripted.client->Poll(0, 0), kPollOk);
    EXPECT_EQ(scripted.client->Poll(0, 0), kPollOk);
    EXPECT_EQ(scripted.payloads, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(scripted.client->GetState(), Client::Connected);
    scripted.transport.state = kConnectionDisconnected;
    EXPECT_EQ(scripted.client->Poll(0, 0), kPollNotConnected);
    EXPECT_EQ(scripted.states,
              (std::vector<Client::State>{Client::Connected, Client::ConnectionLost}));
  }
  {
    // Refused while connecting; the retry after a transport error goes to the first address
    // and, with no token given there, sends no ElevateChannel.
    ScriptedClient scripted;
    scripted.transport.holdConnecting = true;
    scripted.Start();
    EXPECT_EQ(scripted.client->Poll(0, 0), kPollOk);
    refusedConnect(*scripted.client);
    scripted.transport.state = kConnectionError;
    scripted.transport.holdConnecting = false;
    EXPECT_EQ(scripted.client->Poll(0, 0), kPollOk);
    EXPECT_EQ(scripted.client->Poll(0, 0), kPollOk);
    EXPECT_EQ(scripted.transport.connectAddresses,
              (std::vector<std::string>{"pipe://scripted", "pipe://elsewhere", "pipe://scripted"}));
    EXPECT_EQ(scripted.transport.sent, "");
    EXPECT_EQ(scripted.states, std::vector<Client::State>{Client::Connected});
  }
  EXPECT_TRUE(intruder.empty());
}

TEST_F(ClientTest, ReceivedFramesSplitAnyhowAreDispatchedOnceInOrder) {
  ScriptedClient scripted;
  scripted.Start();
  EXPECT_EQ(scripted.client->Poll(0, 0), kPollOk);
  EXPECT_EQ(scripted.client->GetState(), Client::Connected);
  EXPECT_EQ(scripted.states, std::vector<Client::State>{Client::Connected});
  // One byte per read, so the frames are cut at every position, inside the headers as well as the
  // payloads.
  scripted.transport.chunk = 1;
  // Message 9 has no handler and is dropped without disturbing its neighbours, while the empty
  // payload still reaches its handler.
  scripted.transport.incoming =
      Frame(3000, 1, "one") + Frame(3000, 9, "unclaimed") + Frame(3000, 1, "") +
      Frame(3000, 1, "three");
  // One call is enough: a pass that received something is not idle, so the passes go on until the
  // input is used up.
  EXPECT_EQ(scripted.client->Poll(0, 0), kPollOk);
  EXPECT_EQ(scripted.payloads, (std::vector<std::string>{"one", "", "three"}));
}

// A borrowed transport is not dropped on a loss, so the next pass finds it down again and calls
// the callback once more, unlike the client with its own transport in
// LostPeersAreReportedOnBothSides.
TEST_F(ClientTest, BorrowedTransportThatStaysDownIsReportedOnEveryPass) {
  ScriptedClient scripted;
  scripted.Start();
  EXPECT_EQ(scripted.client->Poll(0, 0), kPollOk);
  scripted.transport.state = kConnectionDisconnected;
  EXPECT_EQ(scripted.client->Poll(0, 0), kPollNotConnected);
  EXPECT_EQ(scripted.client->Poll(0, 0), kPollNotConnected);
  EXPECT_EQ(scripted.states, (std::vector<Client::State>{Client::Connected, Client::ConnectionLost,
                                                         Client::ConnectionLost}));
  scripted.client->Disconnect();
  EXPECT_EQ(scripted.states.back(), Client::Disconnected);
  EXPECT_EQ(scripted.client->GetState(), Client::Disconnected);
}

// Every CryptoKey answer completes the connection: its key (when it carries one) goes to the
// key callback, ElevateChannel is sent with the token and Connected is announced, again for
// each later answer.
TEST_F(ClientTest, EveryKeyAnswerCompletesTheConnection) {
  ScriptedClient scripted;
  std::vector<std::string> keys;
  scripted.client->SetCrypto(Scramble, [&](const std::string& key) { keys.push_back(key); }, 1);
  scripted.Start("tok");
  EXPECT_EQ(scripted.client->Poll(0, 0), kPollOk);
  EXPECT_TRUE(scripted.states.empty());
  EXPECT_EQ(scripted.transport.sent, Frame(0, 2, ""));
  CryptoKey withKey;
  withKey.set_key("k2");
  ElevateChannel elevate;
  elevate.set_token("tok");
  scripted.transport.incoming = Frame(0, 2, "") + Frame(0, 2, withKey.SerializeAsString());
  EXPECT_EQ(scripted.client->Poll(0, 0), kPollOk);
  EXPECT_EQ(keys, std::vector<std::string>{"k2"}) << "an answer without a key calls nothing";
  EXPECT_EQ(scripted.states, (std::vector<Client::State>{Client::Connected, Client::Connected}));
  const std::string elevateFrame = Frame(0, 0, elevate.SerializeAsString());
  EXPECT_EQ(scripted.transport.sent, Frame(0, 2, "") + elevateFrame + elevateFrame);
}

// Bytes that break the stream, with the start of the log text expected from each side.
struct BadFrameCase {
  const char* name;
  std::string bytes;
  const char* clientLog;
  const char* serverLog;
};

// The cases built from a header put its size in one byte in front of it, as in a real frame, so
// that the header itself is read and just the chosen field is at fault.
std::vector<BadFrameCase> BadFrames() {
  Header v2;
  SetupHeader(v2, 3000, 1, 0);
  v2.set_version(2);
  // An ordinary payload size, so that the version alone causes the refusal.
  v2.set_payload_size(0);
  const std::string v2bytes = v2.SerializeAsString();
  Header huge;
  SetupHeader(huge, 3000, 1, 0);
  // Announces 2147483647 bytes that do not follow. The header has to be refused by itself; waiting
  // for the payload would leave the connection hanging.
  huge.set_payload_size(0x7fffffff);
  const std::string hugeBytes = huge.SerializeAsString();
  const char* parse = "4 Can't parse header message, disconnecting";
  const char* version = "4 Incorrect version number in header message, disconnecting";
  return {
      {"garbage", "\x04\xff\xff\xff\xff", parse, parse},
      {"zero length byte", std::string("\0\0\0", 3), parse, parse},
      {"version 2", std::string(1, static_cast<char>(v2bytes.size())) + v2bytes, version,
       version},
      {"oversized payload", std::string(1, static_cast<char>(hugeBytes.size())) + hugeBytes,
       parse, parse},
  };
}

TEST_F(ClientTest, BadFrameFailsTheClientUntilDisconnected) {
  for (const BadFrameCase& c : BadFrames()) {
    // Otherwise the text logged for an earlier case could satisfy this one.
    logs_.clear();
    ScriptedClient scripted;
    scripted.Start();
    // The good frame before the fault must be delivered and the one behind it must not, since
    // after a bad header the start of the next frame is unknown.
    scripted.transport.incoming = Frame(3000, 1, "before") + c.bytes + Frame(3000, 1, "after");
    EXPECT_EQ(scripted.client->Poll(0, 0), kPollProtocolError) << c.name;
    EXPECT_EQ(scripted.client->GetState(), Client::Failed) << c.name;
    EXPECT_EQ(scripted.payloads, std::vector<std::string>{"before"}) << c.name;
    // Character 2 is the first letter of the text. The client ends its parse message, the one with
    // "C", with a full stop; the version message has none.
    EXPECT_TRUE(Logged(std::string(c.clientLog) + (c.clientLog[2] == 'C' ? "." : "")))
        << c.name;
    // The failure lasts: the transport is still up, but the frame left behind the fault is not
    // read.
    EXPECT_EQ(scripted.client->Poll(0, 0), kPollNotConnected) << c.name;
    EXPECT_EQ(scripted.client->Poll(0, 0), kPollNotConnected) << c.name;
    scripted.client->Disconnect();
    EXPECT_EQ(scripted.client->GetState(), Client::Disconnected);
  }
}

class ServerTest : public RuntimeDirTest {
 protected:
  // Queues a peer for the listener to hand out. The test steers it through the bare pointer, which
  // must not be used once the server has dropped the connection.
  ScriptedConnection* Add() {
    auto* connection = new ScriptedConnection();
    listen_.pending.push_back(connection);
    return connection;
  }

  void SetUp() override {
    RuntimeDirTest::SetUp();
    // The listener is passed in, so the made-up scheme does not matter.
    server_.reset(Server::Create("scripted://", nullptr, &listen_));
    server_->SetStateCallback([this](Server::State state, uint32_t id) {
      // The connection with id 7 gives "C7" when it comes up and "D7" when it goes.
      events_.push_back((state == Server::Connected ? "C" : "D") + std::to_string(id));
    });
    server_->RegisterHandler(
        3000, 1,
        [this](const void* data, uint64_t size, uint32_t id, const Header&) {
          seen_.push_back(std::to_string(id) + ":" +
                          std::string(static_cast<const char*>(data), size));
        },
        0);
  }
  void TearDown() override {
    server_.reset();
    RuntimeDirTest::TearDown();
  }
  void PollPasses(int passes) {
    for (int i = 0; i < passes; ++i) server_->Poll(0, 0);
  }

  // Declared before server_, so that it is still there when the server is destroyed.
  ScriptedListen listen_;
  std::unique_ptr<Server> server_;
  std::vector<std::string> events_;
  std::vector<std::string> seen_;
};

TEST_F(ServerTest, BadFrameDropsOnlyItsConnection) {
  for (const BadFrameCase& c : BadFrames()) {
    logs_.clear();
    events_.clear();
    seen_.clear();
    ScriptedConnection* bad = Add();
    ScriptedConnection* good = Add();
    // Enough for both peers to be accepted and to come up, so that the next pass deals with frames
    // alone.
    PollPasses(3);
    std::vector<uint32_t> ids;
    server_->GetConnectionIds(ids);
    ASSERT_EQ(ids.size(), 2u) << c.name;
    const std::string badId = std::to_string(ids[0]), goodId = std::to_string(ids[1]);
    bad->incoming = Frame(3000, 1, "x") + c.bytes + Frame(3000, 1, "lost");
    // Small pieces keep the good connection busy over several reads in the same Poll in which the
    // other one is dropped.
    good->chunk = 3;
    good->incoming = Frame(3000, 1, "fine") + Frame(3000, 1, "also");
    PollPasses(1);
    EXPECT_EQ(events_, (std::vector<std::string>{"C" + badId, "C" + goodId, "D" + badId}))
        << c.name;
    // The frame ahead of the fault is still delivered, and both frames of the good peer arrive
    // although its neighbour failed.
    EXPECT_EQ(seen_, (std::vector<std::string>{badId + ":x", goodId + ":fine", goodId + ":also"}))
        << c.name;
    EXPECT_TRUE(Logged(std::string(c.serverLog) + " client")) << c.name;
    EXPECT_EQ(server_->GetConnectionCount(), 1u);
    // Empties the server, so that the next case again finds its own two connections.
    good->state = kConnectionDisconnected;
    PollPasses(1);
    EXPECT_EQ(server_->GetConnectionCount(), 0u);
  }
  // Four cases with two connections each, all given back to the listener.
  EXPECT_EQ(listen_.released, 8);
}

TEST_F(ServerTest, IdsCountOnAndEarlyFailuresAreReported) {
  ScriptedConnection* never = Add();
  // This peer fails before it is connected. It still takes an id and is reported as gone, without
  // a "C" before the "D".
  never->state = kConnectionError;
  ScriptedConnection* second = Add();
  PollPasses(2);
  second->state = kConnectionDisconnected;
  PollPasses(1);
  ASSERT_EQ(events_.size(), 3u);
  // The first id is not assumed; it is read from the event by cutting off the letter.
  const uint32_t first = static_cast<uint32_t>(std::stoul(events_[0].substr(1)));
  EXPECT_EQ(events_, (std::vector<std::string>{"D" + std::to_string(first),
                                               "C" + std::to_string(first + 1),
                                               "D" + std::to_string(first + 1)}));
  ScriptedConnection* third = Add();
  PollPasses(1);
  std::vector<uint32_t> ids;
  server_->GetConnectionIds(ids);
  EXPECT_EQ(ids, std::vector<uint32_t>{first + 2});

  EXPECT_EQ(server_->Send(first, 3000, 1, "x", 1, 0), kSendUnknownConnection);
  EXPECT_EQ(server_->Send(first + 2, 3000, 1, nullptr, 0, 0), kSendInvalidData);
  EXPECT_EQ(server_->Send(first + 2, 3000, 1, "x", 1, 0), kSendOk);
  EXPECT_EQ(third->sent, Frame(3000, 1, "x"));
  // The same call succeeded just before, so the transport's refusal is the one difference.
  third->refuseSends = true;
  EXPECT_EQ(server_->Send(first + 2, 3000, 1, "x", 1, 0), kSendTransportError);

  ScriptedConnection* pending = Add();
  // An accepted peer that is still connecting is listed among the ids, but a send to it is refused
  // and nothing is queued.
  pending->holdConnecting = true;
  PollPasses(1);
  server_->GetConnectionIds(ids);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(server_->Send(ids[1], 3000, 1, "x", 1, 0), kSendNotConnected);
  EXPECT_TRUE(pending->sent.empty());
}

TEST_F(ServerTest, EchoAndKeyRequestWithoutGenerator) {
  ScriptedConnection* connection = Add();
  PollPasses(2);
  Echo echo;
  echo.set_payload("ping");
  Header header;
  SetupHeader(header, 0, 1, 42);
  std::string frame;
  const std::string body = echo.SerializeAsString();
  BuildFrame(header, body.data(), body.size(), &frame);
  // A key request ahead of the echo: the server has no generator, so it must pass over the request
  // and still handle the frame behind it.
  connection->incoming = Frame(0, 2, "") + frame;
  PollPasses(1);
  // Equal down to the header, which means that request id 42 came back too.
  EXPECT_EQ(connection->sent, frame) << "only the echo is answered";
}

TEST(ServerTokenTest, GeneratedTokensAreRandomAlphanumerics) {
  ScriptedListen listen;
  std::unique_ptr<Server> a(Server::Create("x://", nullptr, &listen));
  // An empty token counts like a null one: the server makes its own of 32 characters.
  std::unique_ptr<Server> b(Server::Create("x://", "", &listen));
  const std::string tokenA = a->GetElevateToken(), tokenB = b->GetElevateToken();
  EXPECT_EQ(tokenA.size(), 32u);
  EXPECT_EQ(tokenA.find_first_not_of(
                "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  EXPECT_NE(tokenA, tokenB);

  // No listener can be made for this scheme. The server object still exists and can be asked and
  // polled.
  std::unique_ptr<Server> broken(Server::Create("udp://x", nullptr, nullptr));
  EXPECT_TRUE(broken->HasError());
  EXPECT_STREQ(broken->GetElevateToken(), "");
  broken->Poll(0, 0);
  EXPECT_EQ(broken->GetConnectionCount(), 0u);
}

// Client and server in two processes: the child serves echoes until its client goes away.
TEST_P(EndpointTest, EchoBetweenTwoProcesses) {
  // Carries the address from the child to the parent, because the child's server picks the TCP
  // port.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    StartServer(nullptr);
    // The line end tells the parent that the address is complete.
    const std::string uri = uri_ + "\n";
    if (write(ready[1], uri.data(), uri.size()) != static_cast<ssize_t>(uri.size())) _exit(2);
    // Ends the child after ten seconds if the parent fails and no client shows up. It leaves
    // through _exit, so it does not run on into the parent's remaining tests.
    const uint64_t deadline = GetMonotonicTimeNs() + 10'000'000'000ull;
    while (GetMonotonicTimeNs() < deadline) {
      server_->Poll(10, 0);
      if (!dropped_.empty() && server_->GetConnectionCount() == 0) _exit(0);
    }
    _exit(1);
  }
  // With its own copy of the writing end open, the parent would wait forever in read if the child
  // died early.
  close(ready[1]);
  std::string uri;
  char c = 0;
  while (read(ready[0], &c, 1) == 1 && c != '\n') uri.push_back(c);
  close(ready[0]);
  ASSERT_FALSE(uri.empty());
  uri_ = uri;
  std::unique_ptr<Client> client(Client::Create(nullptr));
  ASSERT_EQ(client->Connect(uri_.c_str(), nullptr, nullptr), kConnectOk);
  std::vector<uint32_t> ids;
  client->RegisterHandler(0, 1, [&](const void* data, uint64_t size, const Header& header) {
    Echo echo;
    ASSERT_TRUE(echo.ParseFromArray(data, static_cast<int>(size)));
    // The letter depends on the request id, so a mixed-up answer shows: id 20 expects 65536 times
    // "u".
    EXPECT_EQ(echo.payload(), std::string(65536, static_cast<char>('a' + GetRequestId(header) % 26)));
    ids.push_back(GetRequestId(header));
  });
  for (uint32_t i = 1; i <= 20; ++i) {
    Echo echo;
    echo.set_payload(std::string(65536, static_cast<char>('a' + i % 26)));
    // Sends before the transport is up are refused; retry until it takes them.
    ASSERT_TRUE(PumpUntil([&] { client->Poll(5, 0); },
                          [&] { return client->SendMessage(0, 1, echo, i) == kSendOk; }));
  }
  ASSERT_TRUE(PumpUntil([&] { client->Poll(5, 0); }, [&] { return ids.size() == 20; }));
  // The answers come in the order of the requests, ids 1 to 20.
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(ids[i], i + 1);
  // Closing the connection is what lets the child finish with 0; without it, waitpid would last
  // until the child's deadline.
  client.reset();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A TCP listening socket on loopback at a free port, outside the library.
class RawTcpListener {
 public:
  RawTcpListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      uri_ = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
  }
  ~RawTcpListener() { close(fd_); }
  const std::string& uri() const { return uri_; }
  // The next connection, waiting up to five seconds; -1 without one.
  int Accept() const {
    pollfd entry{fd_, POLLIN, 0};
    return poll(&entry, 1, 5000) == 1 ? accept(fd_, nullptr, nullptr) : -1;
  }

 private:
  int fd_;
  std::string uri_;
};

// Writes `bytes` to `fd` after a short delay, then closes it; run on its own thread while the
// other side waits.
void WriteLaterAndClose(int fd, std::string bytes) {
  SleepMs(30);
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(fd);
}

// Client::Poll with a time-out waits on the socket: a frame and the peer's close that arrive
// while it waits are both handled within the one call.
TEST_F(ClientTest, PollWaitsOnTheSocketForWhatArrives) {
  RawTcpListener listener;
  ASSERT_FALSE(listener.uri().empty());
  std::unique_ptr<Client> client(Client::Create(nullptr));
  std::vector<std::string> payloads;
  client->RegisterHandler(3000, 1, [&](const void* data, uint64_t size, const Header&) {
    payloads.emplace_back(static_cast<const char*>(data), size);
  });
  ASSERT_EQ(client->Connect(listener.uri().c_str(), nullptr, nullptr), kConnectOk);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(PumpUntil([&] { client->Poll(0, 0); },
                        [&] { return client->GetState() == Client::Connected; }));
  std::thread writer(WriteLaterAndClose, peer, Frame(3000, 1, "late"));
  const PollResult result = client->Poll(20000, 0);
  writer.join();
  EXPECT_EQ(payloads, std::vector<std::string>{"late"});
  EXPECT_EQ(result, kPollNotConnected) << "the close ended the wait";
  EXPECT_EQ(client->GetState(), Client::ConnectionLost);
}

// With a budget, Poll returns once the budget is used up although work remains; the rest is
// done by later polls, in order and without loss.
TEST_F(ClientTest, PollReturnsWhenTheBudgetIsUsedUp) {
  ScriptedClient scripted;
  scripted.Start();
  constexpr size_t kFrames = 100000;
  for (size_t i = 0; i < kFrames; ++i) scripted.transport.incoming += Frame(3000, 1, "f");
  EXPECT_EQ(scripted.client->Poll(0, 1), kPollOk);
  const size_t afterBudget = scripted.payloads.size();
  EXPECT_GT(afterBudget, 0u);
  EXPECT_LT(afterBudget, kFrames);
  EXPECT_EQ(scripted.client->Poll(0, 0), kPollOk);
  EXPECT_EQ(scripted.payloads.size(), kFrames);
}

TEST_F(ServerTest, PollReturnsWhenTheBudgetIsUsedUp) {
  // A pass accepts one connection, so many waiting connections take many passes.
  constexpr size_t kConnections = 2000;
  for (size_t i = 0; i < kConnections; ++i) Add()->incoming = Frame(3000, 1, "x");
  server_->Poll(0, 1);
  EXPECT_GT(server_->GetConnectionCount(), 0u);
  EXPECT_LT(server_->GetConnectionCount(), kConnections);
  server_->Poll(0, 0);
  EXPECT_EQ(server_->GetConnectionCount(), kConnections);
  EXPECT_EQ(seen_.size(), kConnections);
}

// Server::Poll with a time-out waits on the listener and its connections: a client that
// connects and sends while it waits is accepted and its frame dispatched within the one call.
TEST(ServerPollTest, PollWaitsOnTheSocketsForWhatArrives) {
  std::unique_ptr<ConnectionListen> listener(ConnectionListen::Create("tcp://127.0.0.1:0"));
  int fd = -1;
  ASSERT_TRUE(listener->GetSocket(0, &fd));
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::unique_ptr<Server> server(Server::Create("tcp://", nullptr, listener.get()));
  std::vector<std::string> seen;
  server->RegisterHandler(
      3000, 1,
      [&](const void* data, uint64_t size, uint32_t, const Header&) {
        seen.emplace_back(static_cast<const char*>(data), size);
      },
      0);
  const int peer = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::thread writer(WriteLaterAndClose, peer, Frame(3000, 1, "late"));
  server->Poll(2000, 0);
  writer.join();
  EXPECT_EQ(seen, std::vector<std::string>{"late"});
  server.reset();
}

// A peer that reads nothing: client sends are taken until 256 MiB wait in the queue, then
// refused whole with "Send failed"; the connection stays up, and once the peer reads, every
// frame taken arrives in order and sends are taken again.
TEST_F(ClientTest, SendQueueIsCappedAt256MiB) {
  std::unique_ptr<Server> server(Server::Create("pipe://capped", nullptr, nullptr));
  ASSERT_FALSE(server->HasError());
  std::vector<uint32_t> connected;
  server->SetStateCallback([&](Server::State state, uint32_t id) {
    if (state == Server::Connected) connected.push_back(id);
  });
  uint64_t received = 0;
  uint32_t lastIndex = 0;
  bool inOrder = true;
  server->RegisterHandler(
      3000, 1,
      [&](const void* data, uint64_t size, uint32_t, const Header& header) {
        received += size;
        inOrder = inOrder && GetRequestId(header) == lastIndex + 1 &&
                  static_cast<const char*>(data)[0] == static_cast<char>(GetRequestId(header));
        lastIndex = GetRequestId(header);
      },
      0);
  std::unique_ptr<Client> client(Client::Create(nullptr));
  ASSERT_EQ(client->Connect("pipe://capped", nullptr, nullptr), kConnectOk);
  ASSERT_TRUE(PumpUntil([&] {
    client->Poll(0, 0);
    server->Poll(0, 0);
  }, [&] { return client->GetState() == Client::Connected && !connected.empty(); }));

  constexpr uint64_t kFrameBytes = 4 << 20;
  constexpr uint64_t kCap = 256ull << 20;
  std::string payload(kFrameBytes, '\0');
  uint64_t taken = 0;
  uint32_t index = 0;
  SendResult refused = kSendOk;
  while (taken <= kCap + (64ull << 20)) {
    payload[0] = static_cast<char>(index + 1);
    refused = client->Send(3000, 1, payload.data(), payload.size(), index + 1);
    if (refused != kSendOk) break;
    taken += payload.size();
    ++index;
  }
  EXPECT_EQ(refused, kSendTransportError);
  EXPECT_GE(taken + kFrameBytes, kCap) << "refused before the queue was full";
  EXPECT_LE(taken, kCap + (32ull << 20)) << "more than the cap and the socket's buffer";
  EXPECT_TRUE(Logged("4 Send failed - [105]"));
  EXPECT_EQ(client->GetState(), Client::Connected);

  // A quarter of a gigabyte through the socket: a longer bound than the usual five seconds.
  const uint64_t deadline = GetMonotonicTimeNs() + 60'000'000'000ull;
  while (received < taken && GetMonotonicTimeNs() < deadline) {
    client->Poll(0, 0);
    server->Poll(0, 0);
  }
  ASSERT_EQ(received, taken);
  EXPECT_EQ(lastIndex, index);
  EXPECT_TRUE(inOrder);
  payload[0] = static_cast<char>(index + 1);
  EXPECT_EQ(client->Send(3000, 1, payload.data(), payload.size(), index + 1), kSendOk);
  ASSERT_TRUE(PumpUntil([&] {
    client->Poll(0, 0);
    server->Poll(0, 0);
  }, [&] { return lastIndex == index + 1; }));
}

}  // namespace
}  // namespace kova::ipc
