#pragma once

// Test support: a browser source paired with an in-process host on the raw IPC endpoints, in
// either pairing role, in a per-test runtime directory.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scene/browser/browser_source.h"
#include "scene/browser/testing/logging_listener.h"
#include "scene/testing/test_host.h"

namespace kova::scene::browser::testing {

using kova::scene::testing::Frame;
using kova::scene::testing::JoiningHost;
using kova::scene::testing::PumpRounds;
using kova::scene::testing::PumpUntil;
using kova::scene::testing::Role;
using kova::scene::testing::RuntimeDir;
using kova::scene::testing::ServingHost;
using kova::scene::testing::TestHost;

// A browser source paired with an in-process host in the role of the parameter; one listener.
class PairedBrowserSource : public ::testing::TestWithParam<Role> {
 public:
  static std::string Name(const ::testing::TestParamInfo<Role>& info) {
    return info.param == Role::SourceServes ? "SourceServes" : "SourceJoins";
  }

 protected:
  void SetUp() override {
    if (GetParam() == Role::SourceJoins) host_ = std::make_unique<ServingHost>("browser-host");
    impl_ = BrowserSource::Create(kova::scene::testing::kSourceName, IPCTransformOptions{});
    if (GetParam() == Role::SourceServes) {
      host_ = std::make_unique<JoiningHost>(impl_->rendezvous().endpointUri());
    }
    source().AddListener(listener_);
    ASSERT_TRUE(Pump([&] {
      return host_->ready() && impl_->rendezvous().state() == SceneRendezvous::State::Paired;
    }));
  }

  void TearDown() override {
    windows_.clear();
    impl_.reset();
    host_.reset();
  }

  // The interface the browser host holds.
  BrowserSource& source() { return *impl_; }

  bool Pump(const std::function<bool()>& done) { return PumpUntil(*impl_, host_.get(), done); }
  // Sends Quit and pumps until the listener heard it: everything sent before has been handled.
  void Flush() {
    const size_t quits = listener_->Count("quit");
    host_->Send(ToId(SceneMessageId::Quit), Quit());
    ASSERT_TRUE(Pump([&] { return listener_->Count("quit") > quits; }));
  }
  // Frames the host received with this message id, in arrival order.
  std::vector<Frame> Received(uint32_t messageId) const {
    std::vector<Frame> out;
    for (const Frame& f : host_->frames) {
      if (f.messageId == messageId) out.push_back(f);
    }
    return out;
  }
  BrowserWindowPtr OpenWindow(const SceneRect& bounds = {0, 0, 100, 200}) {
    BrowserWindowPtr window;
    source().CreateWindow(window, bounds, 0);
    windows_.push_back(window);
    return window;
  }

  RuntimeDir dir_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<BrowserSourceImpl> impl_;
  std::shared_ptr<LoggingListener> listener_ = std::make_shared<LoggingListener>();
  std::vector<BrowserWindowPtr> windows_;
};

}  // namespace kova::scene::browser::testing
