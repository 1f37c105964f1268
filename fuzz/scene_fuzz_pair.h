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
#include "scene/testing/host_end.h"

namespace kova::fuzz {

using scene::testing::kRegistry;
using scene::testing::kSourceName;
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

using HostFrame = scene::testing::HostFrame;

// The host end of one pairing (scene/testing/host_end.h) with the fuzzers' failure policy
// (abort): it answers the handshake, records every frame the source sends after it, and sends
// arbitrary frames. Sync() sends a handshake step carrying a unique `extra` that the source
// echoes back in its answer; frames travel in order on the one connection, so when the echo
// arrives every earlier frame has been dispatched.
class FuzzHost : public scene::testing::HostEnd<HostFrame> {
 public:
  // `sourceServes`: the host joins the source's own listing (the source is made first);
  // otherwise the host lists a pipe server of its own for the source to join.
  // `transform`: both ends apply FuzzTransform (the source through TransformOptions(true)).
  FuzzHost(bool sourceServes, bool transform)
      : HostEnd<HostFrame>(Options(transform)), sourceServes_(sourceServes) {}

  // Host-serves role: list the server before the source is made.
  void Listen() {
    static uint64_t counter = 0;
    HostEnd::Listen("fuzz-host-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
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
      return ready() && source.rendezvous().state() == scene::SceneRendezvous::State::Paired;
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
    PumpUntil(source, [&] { return lastExtra() == tag; }, "sync echoed");
  }

 private:
  static scene::testing::HostEndOptions Options(bool transform) {
    scene::testing::HostEndOptions options;
    options.fail = [](const char* what) { Fail(what); };
    options.recordHandshake = false;
    options.markedHandshake = false;
    options.readyOnce = true;
    options.guid = "fuzz-host-guid";
    if (transform) {
      options.prepareServer = [](ipc::Server& server) {
        server.SetCrypto(
            [](uint32_t, void* data, uint64_t* size, bool outgoing) {
              return FuzzTransform(data, size, outgoing);
            },
            [](uint32_t, std::string& key) { key = kTransformKey; }, kTransformRoom);
      };
      options.prepareClient = [](ipc::Client& client) {
        client.SetCrypto(FuzzTransform,
                         [](const std::string& key) {
                           if (key != kTransformKey) Fail("key handed over unchanged");
                         },
                         kTransformRoom);
      };
    }
    return options;
  }

  bool sourceServes_;
  uint64_t syncs_ = 0;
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
