#pragma once

// Test support: the host side of the scene protocol on the raw IPC endpoints, in the same
// process as the source under test, for the unit tests and the fuzzers alike. It pairs in
// either role (it lists a pipe server of its own and waits, or joins the source's listing),
// answers the handshake, records every frame the source sends as it arrived (payload bytes
// unparsed, so a test sees exactly what went over the wire) and sends whatever it is given.
//
// What happens when an expectation of the host end itself fails (its server cannot listen, its
// listing cannot be added, the source sends a Connected that does not parse) is the caller's
// policy: a test records a failure, a fuzzer aborts. Single-threaded: Poll() on the thread that
// pumps the source.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipc/client.h"
#include "ipc/frame.h"
#include "ipc/server.h"
#include "ipc/server_list/server_list.h"
#include "proto/scene.pb.h"
#include "proto/scene_protocol.h"
#include "scene/scene_messages.h"

namespace kova::scene::testing {

inline constexpr char kSourceName[] = "Scene CEF v0.1";
inline constexpr char kRegistry[] = "Scene 0.1_sb";

// One frame the source sent.
struct HostFrame {
  uint32_t messageId = 0;
  uint32_t requestId = 0;
  std::string payload;
};

struct HostEndOptions {
  // Called with a short description when an expectation of the host end fails.
  std::function<void(const char* what)> fail;
  // Connected frames are recorded too (a test looks at the handshake; a fuzzer only at what
  // follows it).
  bool recordHandshake = true;
  // Every handshake step this end starts (Hello, Welcome) carries extra "abc" and a field the
  // schema does not know, which the source must echo; otherwise plain steps.
  bool markedHandshake = true;
  // A joining end answers only the first Welcome with Ready; otherwise every Welcome.
  bool readyOnce = false;
  // The "guid" of the listing of a serving end.
  std::string guid = "host-guid-1";
  // Called on each endpoint right after it is made (to install a payload transform).
  std::function<void(ipc::Server&)> prepareServer;
  std::function<void(ipc::Client&)> prepareClient;
};

// Connected {step, extra "abc"} followed by field 9 = 7, which the schema does not know.
inline std::string HandshakeBytes(int32_t step) {
  Connected message;
  message.set_step(step);
  message.set_extra("abc");
  std::string bytes = message.SerializeAsString();
  bytes += std::string("\x48\x07", 2);
  return bytes;
}

// `Frame` is the record type of `frames`: HostFrame or one with the same three members.
template <typename Frame = HostFrame>
class HostEnd {
 public:
  explicit HostEnd(HostEndOptions options) : options_(std::move(options)) {}
  virtual ~HostEnd() { Withdraw(); }
  HostEnd(const HostEnd&) = delete;
  HostEnd& operator=(const HostEnd&) = delete;

  // Serving: lists a pipe server "pipe://" + name in the registry and waits for the source.
  void Listen(const std::string& name) {
    uri_ = "pipe://" + name;
    server_.reset(ipc::Server::Create(uri_.c_str(), nullptr, nullptr));
    if (server_->HasError()) options_.fail("host server listens");
    if (options_.prepareServer) options_.prepareServer(*server_);
    registry_.reset(ipc::ServerList::Create(kRegistry));
    ipc::ServerEntry entry;
    entry.name = uri_;
    entry.attributes["domain"].SetString(kSourceName);
    entry.attributes["guid"].SetString(options_.guid);
    entry.attributes["hasClient"].SetBool(false);
    entry.attributes["hasSource"].SetBool(false);
    if (!registry_->Add(entry)) options_.fail("host listing added");
    server_->SetStateCallback([this](ipc::Server::State state, uint32_t id) {
      if (state == ipc::Server::Connected) {
        connection_ = id;
      } else {
        lost_ = true;
      }
    });
    server_->SetRawHandler([this](uint32_t, uint32_t messageId, const void* data, uint64_t size,
                                  uint32_t, const ipc::Header& header) {
      OnFrame(messageId, data, size, header);
      return true;
    });
  }

  // Joining: connects to the source's listing at `uri` and says Hello.
  void Join(const std::string& uri) {
    client_.reset(ipc::Client::Create(nullptr));
    if (options_.prepareClient) options_.prepareClient(*client_);
    client_->SetRawHandler([this](uint32_t, uint32_t messageId, const void* data, uint64_t size,
                                  const ipc::Header& header) {
      OnFrame(messageId, data, size, header);
      return true;
    });
    client_->Connect(uri.c_str(), [this](ipc::Client::State state) {
      if (state == ipc::Client::Connected) {
        SendStep(ConnectedStep::Hello);
      } else if (state != ipc::Client::Connecting) {
        lost_ = true;
      }
    }, nullptr);
  }

  // Removes the listing of a serving end (as a host that goes away does).
  void Withdraw() {
    if (registry_) registry_->Remove(uri_.c_str());
  }

  void Poll() {
    if (client_) client_->Poll(0, 0);
    if (server_) server_->Poll(0, 0);
  }

  ipc::SendResult Send(uint32_t messageId, const google::protobuf::MessageLite& message,
                       uint32_t requestId = 0) {
    if (client_) return client_->SendMessage(kSceneServiceId, messageId, message, requestId);
    return server_->SendMessage(connection_, kSceneServiceId, messageId, message, requestId);
  }
  ipc::SendResult SendRaw(uint32_t serviceId, uint32_t messageId, const std::string& payload,
                          uint32_t requestId) {
    if (client_) {
      return client_->Send(serviceId, messageId, payload.data(), payload.size(), requestId);
    }
    return server_->Send(connection_, serviceId, messageId, payload.data(), payload.size(),
                         requestId);
  }

  // The handshake completed from this side's point of view.
  bool ready() const { return ready_; }
  bool lost() const { return lost_; }
  // The address of a serving end's own listing.
  const std::string& uri() const { return uri_; }
  // The extra of the source's latest Connected.
  const std::string& lastExtra() const { return lastExtra_; }

  std::vector<Frame> frames;

 private:
  void SendStep(ConnectedStep step) {
    if (options_.markedHandshake) {
      SendRaw(kSceneServiceId, 0, HandshakeBytes(ToStep(step)), 0);
    } else {
      Connected message;
      message.set_step(ToStep(step));
      Send(0, message, 0);
    }
  }

  void OnFrame(uint32_t messageId, const void* data, uint64_t size, const ipc::Header& header) {
    const bool handshake = messageId == ToId(SceneMessageId::Connected);
    if (!handshake || options_.recordHandshake) {
      Frame frame;
      frame.messageId = messageId;
      frame.requestId = ipc::GetRequestId(header);
      frame.payload.assign(static_cast<const char*>(data), size);
      frames.push_back(std::move(frame));
    }
    if (!handshake) return;
    Connected step;
    if (!step.ParseFromArray(data, static_cast<int>(size))) {
      options_.fail("source sent a bad Connected");
      return;
    }
    lastExtra_ = step.extra();
    if (client_ && step.step() == ToStep(ConnectedStep::Welcome)) {
      if (options_.readyOnce && ready_) return;
      Connected ready;
      ready.set_step(ToStep(ConnectedStep::Ready));
      Send(0, ready, 0);
      ready_ = true;
    } else if (server_ && step.step() == ToStep(ConnectedStep::Hello)) {
      SendStep(ConnectedStep::Welcome);
    } else if (server_ && step.step() == ToStep(ConnectedStep::Ready)) {
      ready_ = true;
    }
  }

  HostEndOptions options_;
  std::string uri_;
  std::unique_ptr<ipc::Client> client_;
  std::unique_ptr<ipc::Server> server_;
  std::unique_ptr<ipc::ServerList> registry_;
  uint32_t connection_ = UINT32_MAX;
  bool ready_ = false;
  bool lost_ = false;
  std::string lastExtra_;
};

}  // namespace kova::scene::testing
