#include "engine/devtools/session/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <condition_variable>
#include <mutex>

#include "base/check.h"
#include "base/clock.h"

namespace kova::engine {
namespace {

// The peer side of a connection: what the engine would read and write.
struct Peer {
  int to_us = -1;    // the peer writes here (our read end is the other side)
  int from_us = -1;  // the peer reads here
  std::string Read(int timeout_ms) {
    std::string out;
    pollfd fd{from_us, POLLIN, 0};
    while (poll(&fd, 1, timeout_ms) > 0) {
      char buffer[4096];
      ssize_t n = read(from_us, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
      if (!out.empty() && out.back() == '\0') break;
    }
    return out;
  }
  void Write(std::string_view bytes) {
    // Byte by byte: every split point of a message must be handled.
    for (char c : bytes) ASSERT_EQ(write(to_us, &c, 1), 1);
  }
};

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::string closed_reason;
  bool WaitFor(const std::function<bool()>& done, int timeout_ms = 5000) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
  }
};

class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    int commands[2], messages[2];
    ASSERT_EQ(pipe2(commands, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(messages, O_CLOEXEC), 0);
    peer_.from_us = commands[0];
    peer_.to_us = messages[1];
    Make(commands[1], messages[0], DevToolsConnection::Options());
  }
  void Make(int write_fd, int read_fd, DevToolsConnection::Options options) {
    recorder_.closed_reason.clear();
    connection_ = std::make_unique<DevToolsConnection>(
        UniqueFd(write_fd), UniqueFd(read_fd),
        [this](const MessagePtr& message) {
          if (const int us = sink_delay_us_.load()) usleep(static_cast<useconds_t>(us));
          std::lock_guard lock(recorder_.mutex);
          recorder_.events.emplace_back(message->Method());
          recorder_.changed.notify_all();
        },
        [this](const std::string& reason) {
          std::lock_guard lock(recorder_.mutex);
          recorder_.closed_reason = reason;
          recorder_.changed.notify_all();
        },
        options);
    connection_->Start();
  }
  // A fresh pipe pair and connection with other options.
  void Remake(DevToolsConnection::Options options) {
    connection_.reset();
    int commands[2], messages[2];
    ASSERT_EQ(pipe2(commands, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(messages, O_CLOEXEC), 0);
    close(peer_.from_us);
    close(peer_.to_us);
    peer_.from_us = commands[0];
    peer_.to_us = messages[1];
    Make(commands[1], messages[0], options);
  }
  void TearDown() override {
    connection_.reset();
    if (peer_.to_us >= 0) close(peer_.to_us);
    close(peer_.from_us);
  }

  Peer peer_;
  Recorder recorder_;
  std::atomic<int> sink_delay_us_{0};  // time the event sink takes per event
  std::unique_ptr<DevToolsConnection> connection_;
};

TEST_F(ConnectionTest, CommandsAreNulFramedAndAnswersSplitAtEveryByteArrive) {
  CommandResult result;
  std::thread waiter([&] { result = connection_->SendSync("Target.createTarget",
                                                          "{\"url\":\"a\\\"b\"}", "S1", 5000); });
  std::string sent = peer_.Read(5000);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), '\0');
  rapidjson::Document doc;
  doc.Parse(sent.c_str());
  ASSERT_TRUE(doc.IsObject());
  EXPECT_STREQ(doc["method"].GetString(), "Target.createTarget");
  EXPECT_STREQ(doc["sessionId"].GetString(), "S1");
  EXPECT_STREQ(doc["params"]["url"].GetString(), "a\"b");
  const int64_t id = doc["id"].GetInt64();
  // An event and the answer in one stream, delivered one byte per write.
  peer_.Write(std::string("{\"method\":\"Page.loadEventFired\",\"params\":{}}") + '\0' +
              "{\"id\":" + std::to_string(id) + ",\"result\":{\"targetId\":\"T\"}}" + '\0');
  waiter.join();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_STREQ((*result.Result())["targetId"].GetString(), "T");
  EXPECT_TRUE(recorder_.WaitFor([&] { return recorder_.events.size() == 1; }));
  EXPECT_EQ(recorder_.events[0], "Page.loadEventFired");
}

// Numbers in answers arrive exactly (the parser's default mode reads 3e233 one unit in the last
// place low, its full-precision mode makes garbage of 0e100), so a value a page answers is the
// same double on the host; strings are still unescaped in place.
TEST_F(ConnectionTest, AnswerNumbersAreReadExactly) {
  CommandResult result;
  std::thread waiter([&] { result = connection_->SendSync("Runtime.evaluate", "", {}, 5000); });
  std::string sent = peer_.Read(5000);
  rapidjson::Document doc;
  doc.Parse(sent.c_str());
  ASSERT_TRUE(doc.IsObject());
  const int64_t id = doc["id"].GetInt64();
  peer_.Write("{\"id\":" + std::to_string(id) +
              ",\"result\":{\"value\":3e233,\"zero\":0e100,\"text\":\"a\\nb\"}}" + '\0');
  waiter.join();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ((*result.Result())["value"].GetDouble(), 3e233);
  EXPECT_EQ((*result.Result())["zero"].GetDouble(), 0.0);
  EXPECT_STREQ((*result.Result())["text"].GetString(), "a\nb");
}

TEST_F(ConnectionTest, ErrorAnswerAndGarbageAreSeparated) {
  CommandResult result;
  std::thread waiter([&] { result = connection_->SendSync("Bad.method", "", {}, 5000); });
  std::string sent = peer_.Read(5000);
  rapidjson::Document doc;
  doc.Parse(sent.c_str());
  const int64_t id = doc["id"].GetInt64();
  // Garbage and an answer to an unknown id are ignored; the real answer still lands.
  peer_.Write(std::string("{not json") + '\0' + "{\"id\":999999,\"result\":{}}" + '\0' +
              "{\"id\":" + std::to_string(id) +
              ",\"error\":{\"code\":-32601,\"message\":\"not found\"}}" + '\0');
  waiter.join();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "not found");
  EXPECT_TRUE(connection_->IsOpen());
}

TEST_F(ConnectionTest, PeerExitFailsPendingCommandsAndReportsOnce) {
  CommandResult result;
  std::thread waiter([&] { result = connection_->SendSync("Browser.getVersion", "", {}, 5000); });
  peer_.Read(5000);
  close(peer_.to_us);
  peer_.to_us = -1;
  waiter.join();
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(recorder_.WaitFor([&] { return !recorder_.closed_reason.empty(); }));
  EXPECT_EQ(recorder_.closed_reason, "engine exited");
  bool called = false;
  EXPECT_EQ(connection_->Send("X.y", "", {}, [&](const CommandResult& r) { called = !r.ok; }), 0);
  EXPECT_TRUE(called);  // a closed connection answers at once, on the caller's thread
}

TEST_F(ConnectionTest, WritingToAGonePeerFailsWithoutSigpipe) {
  signal(SIGPIPE, SIG_DFL);  // as in a program that never set it: the signal would end us
  close(peer_.from_us);
  peer_.from_us = open("/dev/null", O_RDONLY);  // keeps TearDown's close valid
  CommandResult result = connection_->SendSync("Browser.getVersion", "", {}, 5000);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(recorder_.WaitFor([&] { return !recorder_.closed_reason.empty(); }));
  EXPECT_EQ(recorder_.closed_reason, "engine pipe broken");
}

TEST_F(ConnectionTest, UnansweredCommandCountsAsHang) {
  DevToolsConnection::Options options;
  options.hang_timeout_ms = 300;
  options.idle_probe_ms = 100;
  Remake(options);
  // No command at all: the idle probe goes out and, unanswered, ends the connection.
  EXPECT_TRUE(recorder_.WaitFor([&] { return !recorder_.closed_reason.empty(); }));
  EXPECT_EQ(recorder_.closed_reason, "engine not answering");
  EXPECT_NE(peer_.Read(100).find("Browser.getVersion"), std::string::npos);
}

// A page whose renderer is busy (a script loop) never answers its session's commands; the
// engine stays up while the browser process answers, and the whole tree is not ended for it.
TEST_F(ConnectionTest, AnUnansweredPageCommandIsNoHangWhileTheBrowserAnswers) {
  DevToolsConnection::Options options;
  options.hang_timeout_ms = 300;
  options.idle_probe_ms = 50;
  Remake(options);
  connection_->Send("Runtime.evaluate", "{\"expression\":\"1\"}", "page-session");
  // Answer every browser-level probe for well past the hang time-out.
  std::string seen;
  for (int i = 0; i < 30; ++i) {
    seen += peer_.Read(40);
    for (size_t at; (at = seen.find("Browser.getVersion")) != std::string::npos;) {
      const size_t id = seen.rfind("\"id\":", at);
      ASSERT_NE(id, std::string::npos);
      const std::string number = seen.substr(id + 5, seen.find(',', id) - id - 5);
      const std::string answer = "{\"id\":" + number + ",\"result\":{}}";
      ASSERT_EQ(write(peer_.to_us, answer.c_str(), answer.size() + 1),
                static_cast<ssize_t>(answer.size() + 1));
      seen.erase(0, at + 1);
    }
  }
  EXPECT_TRUE(connection_->IsOpen());
  std::lock_guard lock(recorder_.mutex);
  EXPECT_EQ(recorder_.closed_reason, "");
}

// A page flooding its console keeps Chromium writing events; a browser-level answer queued
// behind them arrives late. That is no hang while events arrive; silence after it is one.
TEST_F(ConnectionTest, ABrowserAnswerLateBehindEventsIsNoHangUntilThePipeFallsSilent) {
  DevToolsConnection::Options options;
  options.hang_timeout_ms = 300;
  options.idle_probe_ms = 60000;
  Remake(options);
  connection_->Send("Target.createTarget", "{\"url\":\"about:blank\"}");
  ASSERT_NE(peer_.Read(5000).find("Target.createTarget"), std::string::npos);
  const std::string event =
      std::string("{\"method\":\"Runtime.consoleAPICalled\",\"sessionId\":\"S1\",") +
      "\"params\":{\"type\":\"log\"}}" + '\0';
  // Events for four times the hang time-out, the command still unanswered.
  const uint64_t end = kova::GetMonotonicTimeNs() + 1200 * 1000000ull;
  size_t written = 0;
  while (kova::GetMonotonicTimeNs() < end) {
    ASSERT_EQ(write(peer_.to_us, event.data(), event.size()), static_cast<ssize_t>(event.size()));
    ++written;
    usleep(20000);
  }
  EXPECT_TRUE(recorder_.WaitFor([&] { return recorder_.events.size() == written; }));
  EXPECT_TRUE(connection_->IsOpen());
  {
    std::lock_guard lock(recorder_.mutex);
    EXPECT_EQ(recorder_.closed_reason, "");
  }
  // The pipe falls silent with the command still unanswered: now the engine is hung.
  EXPECT_TRUE(recorder_.WaitFor([&] { return !recorder_.closed_reason.empty(); }));
  EXPECT_EQ(recorder_.closed_reason, "engine not answering");
}

// A peer that writes events without pause must not keep our commands from going out (with them
// the screencast acknowledgements every page's next frame waits for).
TEST_F(ConnectionTest, CommandsGoOutWhileThePeerWritesWithoutPause) {
  // Events come faster than they are taken: the pipe is never empty.
  sink_delay_us_ = 20;
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::string burst;
    const std::string event =
        std::string("{\"method\":\"Runtime.consoleAPICalled\",\"sessionId\":\"S1\",") +
        "\"params\":{\"type\":\"log\",\"args\":[{\"value\":\"" + std::string(200, 'x') +
        "\"}]}}" + '\0';
    while (burst.size() < (1 << 20)) burst += event;
    const uint64_t end = kova::GetMonotonicTimeNs() + 4000 * 1000000ull;
    while (!stop && kova::GetMonotonicTimeNs() < end) {
      if (write(peer_.to_us, burst.data(), burst.size()) < 0) break;
    }
  });
  // Let the flood fill the pipe first.
  ASSERT_TRUE(recorder_.WaitFor([&] { return recorder_.events.size() > 1000; }));
  ASSERT_TRUE(connection_->IsOpen());
  connection_->Send("Page.screencastFrameAck", "{\"sessionId\":1}", "S1");
  const std::string sent = peer_.Read(2000);
  stop = true;
  flood.join();
  EXPECT_NE(sent.find("Page.screencastFrameAck"), std::string::npos)
      << "the command did not go out while events kept arriving";
}

TEST_F(ConnectionTest, DetachedSessionFailsItsPendingCommandsAndIsNoHang) {
  DevToolsConnection::Options options;
  options.hang_timeout_ms = 400;
  options.idle_probe_ms = 60000;
  Remake(options);
  struct Answer {
    bool called = false;
    CommandResult result;
  };
  Answer closing, other;
  auto record = [this](Answer* answer) {
    return [this, answer](const CommandResult& result) {
      std::lock_guard lock(recorder_.mutex);
      answer->called = true;
      answer->result = result;
      recorder_.changed.notify_all();
    };
  };
  connection_->Send("Emulation.setFocusEmulationEnabled", "{\"enabled\":true}", "S1",
                    record(&closing));
  const int64_t otherId = connection_->Send("Page.enable", "", "S2", record(&other));
  std::string sent;
  while (std::count(sent.begin(), sent.end(), '\0') < 2) {
    const std::string more = peer_.Read(5000);
    ASSERT_FALSE(more.empty());
    sent += more;
  }
  // The target of S1 closed with its command in flight: Chromium never answers it.
  peer_.Write(std::string("{\"method\":\"Target.detachedFromTarget\",\"params\":"
                          "{\"sessionId\":\"S1\",\"targetId\":\"T1\"}}") + '\0');
  ASSERT_TRUE(recorder_.WaitFor([&] { return closing.called && recorder_.events.size() == 1; }));
  EXPECT_FALSE(closing.result.ok);
  EXPECT_EQ(closing.result.error, "browser closed");
  EXPECT_EQ(recorder_.events[0], "Target.detachedFromTarget");
  // The other session's command is still awaited and gets its answer.
  peer_.Write("{\"id\":" + std::to_string(otherId) + ",\"result\":{}}" + '\0');
  ASSERT_TRUE(recorder_.WaitFor([&] { return other.called; }));
  EXPECT_TRUE(other.result.ok);
  // Nothing is left pending, and twice the hang time-out passes without a hang.
  EXPECT_FALSE(recorder_.WaitFor([&] { return !recorder_.closed_reason.empty(); }, 800));
  EXPECT_TRUE(connection_->IsOpen());
}

TEST_F(ConnectionTest, DestroyingTheConnectionClosesItsEndsOfThePipes) {
  connection_.reset();
  // The peer reads end of file once our write end is closed (a leaked one would keep it open).
  pollfd fd{peer_.from_us, POLLIN, 0};
  ASSERT_EQ(poll(&fd, 1, 5000), 1);
  char byte;
  EXPECT_EQ(read(peer_.from_us, &byte, 1), 0);
  // Writing to our read end fails once it is closed.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write(peer_.to_us, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

// An event sink that waits for an answer on the connection thread would stall every page until
// its time-out (the answer can only be read by that very thread): the contract is checked.
TEST(ConnectionDeathTest, SendSyncOnTheConnectionThreadIsCaught) {
  if (!KOVA_CHECKS_ACTIVE) GTEST_SKIP() << "checks are compiled out in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int commands[2], messages[2];
  ASSERT_EQ(pipe2(commands, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(messages, O_CLOEXEC), 0);
  const std::string event = std::string("{\"method\":\"Page.loadEventFired\"}") + '\0';
  EXPECT_DEATH(
      {
        std::atomic<bool> returned{false};
        DevToolsConnection* self = nullptr;
        DevToolsConnection connection(
            UniqueFd(commands[1]), UniqueFd(messages[0]),
            [&](const MessagePtr&) {
              self->SendSync("Browser.getVersion", "", {}, 200);
              returned = true;
            },
            [](const std::string&) {});
        self = &connection;
        connection.Start();
        (void)!write(messages[1], event.data(), event.size());
        for (int i = 0; i < 500 && !returned; ++i) usleep(10000);
      },
      "check failed: !OnConnectionThread\\(\\)");
  for (int fd : {commands[0], commands[1], messages[0], messages[1]}) close(fd);
}

TEST_F(ConnectionTest, OversizedMessageEndsTheConnection) {
  DevToolsConnection::Options options;
  options.max_message_bytes = 1000;
  Remake(options);
  std::string big(5000, 'x');
  ASSERT_EQ(write(peer_.to_us, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  EXPECT_TRUE(recorder_.WaitFor([&] { return !recorder_.closed_reason.empty(); }));
  EXPECT_EQ(recorder_.closed_reason, "engine message too long");
}

}  // namespace
}  // namespace kova::engine
