#pragma once

// Fuzzing support for the scene protocol: a per-process runtime directory, an in-process host on
// the raw IPC endpoints paired with a source in either role, and a bounded sync that tells when
// everything sent before it has been dispatched by the source. Header-only; abort() on any
// broken expectation, since a fuzz target has no other way to report.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "ipc/client.h"
#include "ipc/frame.h"
#include "ipc/server.h"
#include "ipc/server_list/server_list.h"
#include "proto/scene.pb.h"
#include "proto/scene_protocol.h"
#include "scene/rendezvous.h"
#include "scene/scene_messages.h"
#include "scene/source.h"

namespace kova::fuzz {

inline constexpr char kSourceName[] = "Scene CEF v0.1";
inline constexpr char kRegistry[] = "Scene 0.1_sb";
// How long one wait for the source may take before the run counts as hung.
inline constexpr uint64_t kWaitNs = 2'000'000'000;

// The process's runtime directory (none until made), removed at exit.
inline std::unique_ptr<test_support::ScopedRuntimeDir>& RuntimeDirectory() {
  static std::unique_ptr<test_support::ScopedRuntimeDir> directory;
  return directory;
}

inline void RemoveRuntimeDirectory() { RuntimeDirectory().reset(); }

// Reports and aborts, leaving no runtime directory behind.
[[noreturn]] inline void Fail(const char* what) {
  fprintf(stderr, "fuzz invariant broken: %s\n", what);
  RemoveRuntimeDirectory();
  abort();
}

inline void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

// One fresh directory per process, set as HARROWEN_RUNTIME_DIR before any IPC object exists and
// removed at exit.
inline void UseFreshRuntimeDirectory() {
  if (RuntimeDirectory()) return;
  RuntimeDirectory() = std::make_unique<test_support::ScopedRuntimeDir>("kova_fuzz.");
  if (!RuntimeDirectory()->valid()) Fail("no temporary runtime directory");
}

// A payload transform both ends apply: bytes masked, then the original length appended, which the
// receiving end checks and strips. A frame it refuses is dropped, so a sync would never return.
inline bool FuzzTransform(void* data, uint64_t* size, bool outgoing) {
  auto* bytes = static_cast<uint8_t*>(data);
  if (!outgoing) {
    if (*size < 4) return false;
    uint32_t length = 0;
    memcpy(&length, bytes + *size - 4, 4);
    if (length != *size - 4) return false;
    *size -= 4;
  }
  for (uint64_t i = 0; i < *size; ++i) bytes[i] ^= 0x5a;
  if (outgoing) {
    const uint32_t length = static_cast<uint32_t>(*size);
    memcpy(bytes + *size, &length, 4);
    *size += 4;
  }
  return true;
}
inline constexpr uint64_t kTransformRoom = 4;
inline constexpr char kTransformKey[] = "fuzz-key";

// The source's side of the transform (empty options when off).
inline scene::IPCTransformOptions TransformOptions(bool on) {
  scene::IPCTransformOptions options;
  if (!on) return options;
  options.transform = FuzzTransform;
  options.keyFunction = [](std::string& key) {
    // A serving source fills the key; a joining one is handed the host's and checks it.
    if (key.empty()) {
      key = kTransformKey;
    } else if (key != kTransformKey) {
      Fail("key handed over unchanged");
    }
  };
  options.extraBufferSize = kTransformRoom;
  return options;
}

struct HostFrame {
  uint32_t messageId;
  uint32_t requestId;
  std::string payload;
};

// The host end of one pairing. It answers the handshake, records every frame the source sends,
// and sends arbitrary frames. Sync() sends a handshake step carrying a unique `extra` that the
// source echoes back in its answer; frames travel in order on the one connection, so when the
// echo arrives every earlier frame has been dispatched.
class FuzzHost {
 public:
  // `sourceServes`: the host joins the source's own listing (the source is made first);
  // otherwise the host lists a pipe server of its own for the source to join.
  // `transform`: both ends apply FuzzTransform (the source through TransformOptions(true)).
  FuzzHost(bool sourceServes, bool transform)
      : sourceServes_(sourceServes), transform_(transform) {}

  // Host-serves role: list the server before the source is made.
  void Listen() {
    static uint64_t counter = 0;
    uri_ = "pipe://fuzz-host-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    server_.reset(ipc::Server::Create(uri_.c_str(), nullptr, nullptr));
    Check(!server_->HasError(), "host server listens");
    if (transform_) {
      server_->SetCrypto(
          [](uint32_t, void* data, uint64_t* size, bool outgoing) {
            return FuzzTransform(data, size, outgoing);
          },
          [](uint32_t, std::string& key) { key = kTransformKey; }, kTransformRoom);
    }
    registry_.reset(ipc::ServerList::Create(kRegistry));
    ipc::ServerEntry entry;
    entry.name = uri_;
    entry.attributes["domain"].SetString(kSourceName);
    entry.attributes["guid"].SetString("fuzz-host-guid");
    entry.attributes["hasClient"].SetBool(false);
    entry.attributes["hasSource"].SetBool(false);
    Check(registry_->Add(entry), "host listing added");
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

  // Source-serves role: join the source's listing at `uri`.
  void Join(const std::string& uri) {
    client_.reset(ipc::Client::Create(nullptr));
    if (transform_) {
      client_->SetCrypto(FuzzTransform,
                         [](const std::string& key) {
                           if (key != kTransformKey) Fail("key handed over unchanged");
                         },
                         kTransformRoom);
    }
    client_->SetRawHandler([this](uint32_t, uint32_t messageId, const void* data, uint64_t size,
                                  const ipc::Header& header) {
      OnFrame(messageId, data, size, header);
      return true;
    });
    client_->Connect(uri.c_str(), [this](ipc::Client::State state) {
      if (state == ipc::Client::Connected) {
        scene::Connected hello;
        hello.set_step(scene::ToStep(scene::ConnectedStep::Hello));
        client_->SendMessage(scene::kSceneServiceId, 0, hello, 0);
      } else if (state != ipc::Client::Connecting) {
        lost_ = true;
      }
    }, nullptr);
  }

  ~FuzzHost() {
    if (registry_) registry_->Remove(uri_.c_str());
  }

  void Poll() {
    if (client_) client_->Poll(0, 0);
    if (server_) server_->Poll(0, 0);
  }

  ipc::SendResult SendRaw(uint32_t serviceId, uint32_t messageId, const std::string& payload,
                          uint32_t requestId) {
    if (client_) {
      return client_->Send(serviceId, messageId, payload.data(), payload.size(), requestId);
    }
    return server_->Send(connection_, serviceId, messageId, payload.data(), payload.size(),
                         requestId);
  }

  // Pumps source and host until `done` holds; a source that takes longer than kWaitNs is hung.
  void PumpUntil(scene::Source& source, const std::function<bool()>& done, const char* what) {
    const uint64_t deadline = GetMonotonicTimeNs() + kWaitNs;
    while (!done()) {
      if (GetMonotonicTimeNs() > deadline) Fail(what);
      source.Update();
      Poll();
    }
  }

  void Pair(scene::SourceImpl& source) {
    PumpUntil(source, [&] {
      return ready_ && source.rendezvous().state() == scene::SceneRendezvous::State::Paired;
    }, "pairing");
  }

  void Sync(scene::Source& source) {
    const std::string tag = "fuzz-sync-" + std::to_string(++syncs_);
    scene::Connected step;
    step.set_step(scene::ToStep(sourceServes_ ? scene::ConnectedStep::Hello
                                              : scene::ConnectedStep::Welcome));
    step.set_extra(tag);
    Check(SendRaw(scene::kSceneServiceId, 0, step.SerializeAsString(), 0) == ipc::kSendOk,
          "sync sent");
    PumpUntil(source, [&] { return lastEcho_ == tag; }, "sync echoed");
  }

  bool lost() const { return lost_; }
  std::vector<HostFrame> frames;

 private:
  void OnFrame(uint32_t messageId, const void* data, uint64_t size, const ipc::Header& header) {
    if (messageId != scene::ToId(scene::SceneMessageId::Connected)) {
      frames.push_back(HostFrame{messageId, ipc::GetRequestId(header),
                                 std::string(static_cast<const char*>(data), size)});
      return;
    }
    scene::Connected step;
    if (!step.ParseFromArray(data, static_cast<int>(size))) Fail("source sent a bad Connected");
    if (step.extra().rfind("fuzz-sync-", 0) == 0) lastEcho_ = step.extra();
    if (sourceServes_ && step.step() == scene::ToStep(scene::ConnectedStep::Welcome)) {
      if (!ready_) {
        scene::Connected ready;
        ready.set_step(scene::ToStep(scene::ConnectedStep::Ready));
        client_->SendMessage(scene::kSceneServiceId, 0, ready, 0);
        ready_ = true;
      }
    } else if (!sourceServes_ && step.step() == scene::ToStep(scene::ConnectedStep::Hello)) {
      scene::Connected welcome;
      welcome.set_step(scene::ToStep(scene::ConnectedStep::Welcome));
      server_->SendMessage(connection_, scene::kSceneServiceId, 0, welcome, 0);
    } else if (!sourceServes_ && step.step() == scene::ToStep(scene::ConnectedStep::Ready)) {
      ready_ = true;
    }
  }

  bool sourceServes_;
  bool transform_;
  std::string uri_;
  std::unique_ptr<ipc::Client> client_;
  std::unique_ptr<ipc::Server> server_;
  std::unique_ptr<ipc::ServerList> registry_;
  uint32_t connection_ = UINT32_MAX;
  bool ready_ = false;
  bool lost_ = false;
  uint64_t syncs_ = 0;
  std::string lastEcho_;
};

// Reads the fuzz input front to back; past the end everything reads as zero.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return offset_ >= size_; }
  uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  uint32_t U16() { return Byte() | (uint32_t{Byte()} << 8); }
  uint32_t U32() { return U16() | (U16() << 16); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  // A small signed coordinate from one byte; 0x7f escapes to a full 32-bit value.
  int32_t Coordinate() {
    const int8_t b = static_cast<int8_t>(Byte());
    return b == 0x7f ? I32() : b;
  }
  std::string Bytes(size_t count) {
    const size_t n = std::min(count, size_ - std::min(offset_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + offset_), n);
    offset_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// A message of type T carrying only `windowId`, to append to an arbitrary payload: protobuf
// merges concatenated messages, so the last window_id wins when the payload parses at all.
template <typename T>
std::string WindowIdSuffix(uint32_t windowId) {
  T message;
  message.set_window_id(windowId);
  return message.SerializeAsString();
}

// Parses like the source does (the payload's size is bounded far below INT_MAX here).
template <typename T>
bool ParseAs(const std::string& payload, T* out) {
  return out->ParseFromArray(payload.data(), static_cast<int>(payload.size()));
}

}  // namespace kova::fuzz
