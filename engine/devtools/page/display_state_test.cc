// A page session's display state against a browser played by the test over a real DevTools
// connection: what it leaves registered for new documents when its updates overtake the
// browser's answers.
#include "engine/devtools/page/display_state.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "base/unique_fd.h"
#include "engine/devtools/page/page_script.h"
#include "engine/devtools/session/connection.h"

namespace kova::engine {
namespace {

// The UI thread is the test's: posted tasks wait until the test runs them.
class HeldUiThread : public SessionHost {
 public:
  bool Post(cef_thread_id_t, std::function<void()> task, int64_t) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    return true;
  }
  bool CurrentlyOn(cef_thread_id_t) const override { return false; }
  void AddSession(const std::shared_ptr<TargetSession>&) override {}
  void RemoveSession(const std::string&) override {}
  // Runs what is posted until count tasks have run or five seconds have passed.
  size_t Run(size_t count) {
    size_t ran = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ran < count && std::chrono::steady_clock::now() < deadline) {
      std::vector<std::function<void()>> now;
      {
        std::lock_guard lock(mutex_);
        now.swap(tasks_);
      }
      for (auto& task : now) task();
      ran += now.size();
      if (now.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ran;
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
};

// The browser's end of the pipes: reads the commands and answers them when told to, giving
// each added script an identifier of its own.
class Browser {
 public:
  Browser() {
    int commands[2], messages[2];
    EXPECT_EQ(pipe2(commands, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(messages, O_CLOEXEC), 0);
    from_us_ = UniqueFd(commands[0]);
    to_us_ = UniqueFd(messages[1]);
    connection_ = std::make_shared<DevToolsConnection>(
        UniqueFd(commands[1]), UniqueFd(messages[0]), [](const MessagePtr&) {}, [](const std::string&) {});
    connection_->Start();
  }
  ~Browser() { connection_->Stop(); }
  std::weak_ptr<DevToolsConnection> connection() const { return connection_; }

  // Reads the commands sent so far: sends a mark after them on the same connection (commands
  // go out in order) and reads until it arrives, at most five seconds.
  bool ReadAllSent() {
    connection_->Send("Test.mark", "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{from_us_.get(), POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = read(from_us_.get(), buffer, sizeof buffer);
      if (n <= 0) return false;
      bool marked = false;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\0') {
          partial_ += buffer[i];
          continue;
        }
        rapidjson::Document doc;
        doc.Parse(partial_.c_str());
        partial_.clear();
        if (!doc.IsObject()) return false;
        Command command;
        command.id = doc["id"].GetInt64();
        command.method = doc["method"].GetString();
        if (command.method == "Test.mark") {
          marked = true;
          continue;
        }
        if (doc.HasMember("params")) {
          const auto& params = doc["params"];
          if (params.HasMember("source")) command.source = params["source"].GetString();
          if (params.HasMember("identifier")) command.identifier = params["identifier"].GetString();
        }
        received_.push_back(std::move(command));
      }
      if (marked) return true;
    }
  }
  // Answers every command read and not yet answered, in order.
  void AnswerAll() {
    std::string out;
    for (; answered_ < received_.size(); ++answered_) {
      Command& command = received_[answered_];
      std::string result = "{}";
      if (command.method == "Page.addScriptToEvaluateOnNewDocument") {
        command.identifier = std::to_string(++scripts_);
        result = R"({"identifier":")" + command.identifier + "\"}";
      }
      out += R"({"id":)" + std::to_string(command.id) + R"(,"result":)" + result + "}";
      out += '\0';
    }
    ASSERT_EQ(write(to_us_.get(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
  }

  // The display scripts still registered for new documents (added, answered, never removed).
  std::set<std::string> RegisteredStateScripts() const {
    std::set<std::string> live;
    for (const Command& command : received_) {
      if (command.method == "Page.addScriptToEvaluateOnNewDocument" && command.source != "0" &&
          !command.identifier.empty()) {
        live.insert(command.identifier);
      } else if (command.method == "Page.removeScriptToEvaluateOnNewDocument") {
        live.erase(command.identifier);
      }
    }
    return live;
  }
  // The identifier the browser gave the last display script added.
  std::string LastStateScript() const {
    std::string last;
    for (const Command& command : received_) {
      if (command.method == "Page.addScriptToEvaluateOnNewDocument" && command.source != "0") {
        last = command.identifier;
      }
    }
    return last;
  }

 private:
  struct Command {
    int64_t id = 0;
    std::string method, source, identifier;
  };
  UniqueFd from_us_, to_us_;
  std::shared_ptr<DevToolsConnection> connection_;
  std::vector<Command> received_;
  std::string partial_;
  size_t answered_ = 0;
  int scripts_ = 0;
};

// However the updates and the browser's answers interleave, exactly one display script stays
// registered, the latest: an earlier one left behind would run in every later document, with
// the state it had then.
TEST(DisplayStateTest, OneScriptForNewDocumentsStaysHoweverUpdatesOvertakeAnswers) {
  struct Case {
    const char* name;
    int updates_before_answers;  // updates sent before the browser answers any of them
  };
  for (const Case& c : {Case{"one update at a time", 1}, Case{"two updates before the answers", 2},
                        Case{"three updates before the answers", 3}}) {
    SCOPED_TRACE(c.name);
    HeldUiThread ui;
    Browser browser;
    auto session = std::make_shared<TargetSession>(ui, browser.connection(), "S", "T", TargetKind::kPage,
                                                   nullptr, nullptr);
    auto state = std::make_shared<DisplayState>(session);
    state->Register();
    ASSERT_TRUE(browser.ReadAllSent());
    browser.AnswerAll();

    double volume = 0.1;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < c.updates_before_answers; ++i) {
        state->SetAudioVolume(volume += 0.1);
        ASSERT_EQ(ui.Run(1), 1u);
      }
      ASSERT_TRUE(browser.ReadAllSent());
      browser.AnswerAll();
      // Each added script's answer reaches the UI thread.
      const size_t answers = static_cast<size_t>(c.updates_before_answers);
      ASSERT_EQ(ui.Run(answers), answers);
    }
    ASSERT_TRUE(browser.ReadAllSent());
    EXPECT_EQ(browser.RegisteredStateScripts(), std::set<std::string>{browser.LastStateScript()});
    session->Close();
  }
}

}  // namespace
}  // namespace kova::engine
