#include "engine/devtools/session/target_session.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace kova::engine {
namespace {

// Keeps what is posted to it; the test runs or drops it.
class HeldTasks : public SessionHost {
 public:
  bool Post(cef_thread_id_t, std::function<void()> task, int64_t) override {
    tasks.push_back(std::move(task));
    return true;
  }
  bool CurrentlyOn(cef_thread_id_t) const override { return false; }
  void AddSession(const std::shared_ptr<TargetSession>&) override {}
  void RemoveSession(const std::string&) override {}
  void RunAll() {
    std::vector<std::function<void()>> now;
    now.swap(tasks);
    for (auto& task : now) task();
  }
  std::vector<std::function<void()>> tasks;
};

MessagePtr Event(const std::string& method, size_t padding = 0) {
  auto message = std::make_shared<InboundMessage>();
  const std::string text = R"({"method":")" + method + R"(","params":{"pad":")" +
                           std::string(padding, 'x') + "\"}}";
  message->bytes.assign(text.begin(), text.end());
  message->bytes.push_back('\0');
  message->doc.ParseInsitu(message->bytes.data());
  return message;
}

// A page's console lines, exceptions and binding calls wait for the UI thread only up to the
// session's bound; the surplus is dropped and counted, every other event still goes, and a slot
// comes back when its task has run or has been dropped unrun.
TEST(TargetSessionTest, PageMadeEventsWaitingForTheUiThreadKeepToTheirBound) {
  HeldTasks host;
  auto session = std::make_shared<TargetSession>(host, std::weak_ptr<DevToolsConnection>(), "s",
                                                 "t", TargetKind::kPage, nullptr, nullptr);
  int taken = 0;
  for (const char* method : {"Runtime.consoleAPICalled", "Runtime.exceptionThrown",
                             "Runtime.bindingCalled", "Page.loadEventFired"}) {
    session->events().OnUiThread(method, [&](const MessagePtr&) { ++taken; });
  }
  const int64_t surplus = 44;
  for (int64_t i = 0; i < kMaxPendingPageEvents + surplus; ++i) {
    const char* method = i % 3 == 0   ? "Runtime.consoleAPICalled"
                         : i % 3 == 1 ? "Runtime.exceptionThrown"
                                      : "Runtime.bindingCalled";
    session->Dispatch(Event(method));
  }
  EXPECT_EQ(host.tasks.size(), static_cast<size_t>(kMaxPendingPageEvents));
  EXPECT_EQ(session->dropped_page_events(), static_cast<uint64_t>(surplus));
  // Other events are never dropped.
  for (int i = 0; i < 10; ++i) session->Dispatch(Event("Page.loadEventFired"));
  EXPECT_EQ(host.tasks.size(), static_cast<size_t>(kMaxPendingPageEvents) + 10);

  host.RunAll();
  EXPECT_EQ(taken, kMaxPendingPageEvents + 10);
  session->Dispatch(Event("Runtime.consoleAPICalled"));
  ASSERT_EQ(host.tasks.size(), 1u) << "the slots came back once their tasks ran";
  host.tasks.clear();  // dropped unrun, as a closed queue does
  for (int64_t i = 0; i < kMaxPendingPageEvents; ++i) session->Dispatch(Event("Runtime.consoleAPICalled"));
  EXPECT_EQ(host.tasks.size(), static_cast<size_t>(kMaxPendingPageEvents))
      << "the slot of a dropped task came back";
  host.RunAll();

  // The bytes waiting are bounded too: one event larger than the bound never waits.
  session->Dispatch(Event("Runtime.consoleAPICalled", kMaxPendingPageEventBytes));
  EXPECT_TRUE(host.tasks.empty());
  EXPECT_EQ(session->dropped_page_events(), static_cast<uint64_t>(surplus) + 1);
}

}  // namespace
}  // namespace kova::engine
