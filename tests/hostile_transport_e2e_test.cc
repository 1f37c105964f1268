// The browser process against a hostile host on the transport: frames split at awkward points
// and garbled, a host that stops reading, a host killed while it holds a window's buffer mutex,
// a second host, hosts that vanish mid-handshake and mid-paint. After each, the process must
// still be alive, serve a new host, and end with exit code 0 on that host's Quit (a sanitizer
// report would end it otherwise).
//
// The process is started here without a listed host, so it lists a pipe server of its own.
// Raw hosts talk to that socket byte by byte where the test must write what the reference host
// never would; well-behaved hosts are BrowserSession's joining hosts. Two cases differ: the
// process joins a listed host (the test's own garbling server, or a serving BrowserSession).
// Every wait is bounded.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "ipc/connection.h"
#include "ipc/frame.h"
#include "ipc/runtime_directory.h"
#include "ipc/server_list/server_list.h"
#include "ipc/shared_memory/shared_mutex.h"
#include "proto/browser/browser_protocol.h"
#include "proto/ipc.pb.h"
#include "proto/scene.pb.h"
#include "scene/image_buffer.h"
#include "tests/browser_session.h"
#include "tests/support/process_memory.h"
#include "tests/support/recording_server.h"
#include "tools/scene_host/image_buffer_view.h"

namespace kova::browser_test {
namespace {

using kova::scene::SceneMessageId;
using kova::scene::browser::BrowserMessageId;
using kova::scene_host::PairingRole;
namespace browser = kova::scene::browser;

constexpr uint32_t kWait = 20000;
constexpr char kDomain[] = "Scene CEF v0.1";
constexpr char kRegistry[] = "Scene 0.1_sb";

constexpr uint32_t Id(SceneMessageId id) { return static_cast<uint32_t>(id); }
constexpr uint32_t Id(BrowserMessageId id) { return static_cast<uint32_t>(id); }

uint64_t NowMs() { return GetMonotonicTimeNs() / 1000000; }

// ---- Pages ------------------------------------------------------------------------------------

// The box alternates between red and blue, so its pixels change on every frame.
constexpr char kAnimatedStyle[] = R"css(
  body { margin: 0; background: #fff; }
  @keyframes spin { from { background: #f00; } to { background: #00f; } }
  #box { position: absolute; left: 0; top: 0; width: 40px; height: 40px;
         animation: spin 0.4s infinite alternate linear; })css";

std::string AnimatedPage() {
  return std::string("<!DOCTYPE html><html><head><style>") + kAnimatedStyle +
         "</style></head><body><div id=\"box\"></div></body></html>";
}

// Animates and writes one MiB console lines as fast as the engine takes them, telling the server
// how many it wrote after every eight; it stops when the server answers "stop".
std::string FloodPage() {
  return std::string("<!DOCTYPE html><html><head><style>") + kAnimatedStyle +
         R"page(</style></head><body><div id="box"></div><script>
    // A window passes at most 2 MiB of console lines a second: the page writes that much each
    // second and counts it with the server.
    const line = 'x'.repeat(1 << 20);
    (async () => {
      for (;;) {
        const started = performance.now();
        for (let i = 0; i < 2; ++i) console.log(line);
        const answer = await fetch('/tick?mb=2', {cache: 'no-store'});
        if ((await answer.text()) === 'stop') break;
        await new Promise((done) => setTimeout(done, Math.max(0, 1000 - (performance.now() - started))));
      }
    })();
    </script></body></html>)page";
}

constexpr char kSolidPage[] =
    "<!DOCTYPE html><html><body style=\"margin:0;background:#ff0000\"></body></html>";

// Static pages plus the flood page's progress counter, on loopback: the loopback test server
// without recording.
class TestServer : public kova::test_support::RecordingServer {
 public:
  TestServer() {
    SetRecording(false);
    FreshPage("/anim", AnimatedPage());
    FreshPage("/flood", FloodPage());
    FreshPage("/solid", kSolidPage);
    On("/tick", [this](const httplib::Request& request, httplib::Response& response) {
      // Every flooding page reports what it wrote since its last report.
      const int64_t written =
          floodMb_.fetch_add(std::atoll(request.get_param_value("mb").c_str())) +
          std::atoll(request.get_param_value("mb").c_str());
      response.set_header("Cache-Control", "no-store");
      response.set_content(written >= floodLimitMb_.load() ? "stop" : "go", "text/plain");
    });
    Start();
  }
  ~TestServer() { Stop(); }
  int64_t floodMb() const { return floodMb_.load(); }
  void SetFloodLimitMb(int64_t limit) { floodLimitMb_.store(limit); }

 private:
  std::atomic<int64_t> floodMb_{0};
  std::atomic<int64_t> floodLimitMb_{0};
};

// ---- The process's listing --------------------------------------------------------------------

struct Listing {
  std::string uri;
  std::string guid;
  bool hasClient = false;
};

bool FindListing(Listing* out) {
  std::unique_ptr<ipc::ServerList> list(ipc::ServerList::Create(kRegistry));
  for (const ipc::ServerEntry& entry : list->GetServers()) {
    const auto domain = entry.attributes.find("domain");
    const auto hasSource = entry.attributes.find("hasSource");
    const auto hasClient = entry.attributes.find("hasClient");
    const auto guid = entry.attributes.find("guid");
    if (domain == entry.attributes.end() || domain->second.GetString() != kDomain) continue;
    if (hasSource == entry.attributes.end() || !hasSource->second.GetBool()) continue;
    out->uri = entry.name;
    out->guid = guid == entry.attributes.end() ? "" : guid->second.GetString();
    out->hasClient = hasClient != entry.attributes.end() && hasClient->second.GetBool();
    return true;
  }
  return false;
}

// Waits until the process lists itself with "hasClient" equal to `hasClient`.
bool WaitForListing(bool hasClient, uint32_t timeoutMs, Listing* out) {
  const uint64_t deadline = NowMs() + timeoutMs;
  do {
    if (FindListing(out) && out->hasClient == hasClient) return true;
    SleepMs(5);
  } while (NowMs() < deadline);
  return false;
}

// ---- A raw host -------------------------------------------------------------------------------

// A host that writes exactly the bytes it is given to the process's socket and reads frames with
// the IPC library's frame reader.
class RawHost {
 public:
  RawHost() = default;
  RawHost(const RawHost&) = delete;
  RawHost& operator=(const RawHost&) = delete;
  ~RawHost() { Close(); }

  bool Connect(const std::string& uri) {
    const std::string prefix = "pipe://";
    if (uri.rfind(prefix, 0) != 0) return false;
    const std::string path = ipc::ObjectPath("pipe", uri.substr(prefix.size()));
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // A write may wait for the process to read, but never without limit.
    const timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Writes `bytes` in pieces cut at `cuts` (ascending offsets), pausing between pieces so that
  // the process reads them apart.
  bool Write(const std::string& bytes, const std::vector<size_t>& cuts = {}, int pauseMs = 3) {
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (size_t end : ends) {
      if (end <= from || end > bytes.size()) continue;
      if (from > 0) SleepMs(pauseMs);
      if (!WriteAll(bytes.data() + from, end - from)) return false;
      from = end;
    }
    return true;
  }

  static std::string Frame(uint32_t messageId, const google::protobuf::MessageLite& message,
                           uint32_t requestId = 0) {
    ipc::Header header;
    ipc::SetupHeader(header, ipc::kSceneServiceId, messageId, requestId);
    const std::string payload = message.SerializeAsString();
    std::string frame;
    EXPECT_TRUE(ipc::BuildFrame(header, payload.data(), payload.size(), &frame));
    return frame;
  }

  bool Send(uint32_t messageId, const google::protobuf::MessageLite& message,
            uint32_t requestId = 0) {
    return Write(Frame(messageId, message, requestId));
  }

  // Reads frames until one of `messageId` comes that `accept` (when given) takes; false on
  // time-out, on a close, or on a frame this reader cannot parse.
  bool WaitFor(uint32_t messageId, uint32_t timeoutMs, std::string* payload = nullptr,
               ipc::Header* header = nullptr,
               const std::function<bool(const std::string&)>& accept = nullptr) {
    const uint64_t deadline = NowMs() + timeoutMs;
    for (;;) {
      ipc::Header h;
      const uint8_t* data = nullptr;
      uint64_t size = 0;
      const auto result = reader_.Peek(&h, &data, &size);
      if (result == ipc::FrameReader::Result::Frame) {
        std::string body(reinterpret_cast<const char*>(data), size);
        reader_.Consume();
        if (h.message_id() == messageId && (!accept || accept(body))) {
          if (payload) *payload = std::move(body);
          if (header) *header = h;
          return true;
        }
        continue;
      }
      if (result != ipc::FrameReader::Result::NeedMore) return false;
      const uint64_t now = NowMs();
      if (now >= deadline || !ReadSome(static_cast<int>(deadline - now))) return false;
    }
  }

  // True when the process closed the connection within the time-out; what still arrives is
  // read and dropped.
  bool WaitForClose(uint32_t timeoutMs) {
    const uint64_t deadline = NowMs() + timeoutMs;
    while (!peerClosed_) {
      const uint64_t now = NowMs();
      if (now >= deadline) return false;
      ReadSome(static_cast<int>(deadline - now));
    }
    return true;
  }

  static std::string HelloFrame() {
    kova::scene::Connected hello;
    hello.set_step(static_cast<int32_t>(kova::scene::ConnectedStep::Hello));
    return Frame(Id(SceneMessageId::Connected), hello);
  }

  // Hello (cut at `helloCuts`), then the process's Welcome, then Ready.
  bool Handshake(const std::vector<size_t>& helloCuts = {}) {
    if (!Write(HelloFrame(), helloCuts)) return false;
    std::string payload;
    kova::scene::Connected welcome;
    if (!WaitFor(Id(SceneMessageId::Connected), kWait, &payload) ||
        !welcome.ParseFromString(payload) ||
        welcome.step() != static_cast<int32_t>(kova::scene::ConnectedStep::Welcome)) {
      return false;
    }
    welcome.set_step(static_cast<int32_t>(kova::scene::ConnectedStep::Ready));
    return Send(Id(SceneMessageId::Connected), welcome);
  }

  bool peerClosed() const { return peerClosed_; }

 private:
  bool WriteAll(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Waits up to `timeoutMs` for bytes and appends them; false on close or time-out.
  bool ReadSome(int timeoutMs) {
    if (fd_ < 0 || peerClosed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char buffer[1 << 16];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      peerClosed_ = true;
      return false;
    }
    reader_.Append(buffer, static_cast<uint64_t>(n));
    return true;
  }

  int fd_ = -1;
  bool peerClosed_ = false;
  ipc::FrameReader reader_;
};

kova::scene::SceneSetupRequest DefaultSetup() {
  const kova::scene::SceneRect area{0, 0, 720, 1280};
  return kova::scene_host::MakeSetupRequest(kDomain, area, area, false);
}

// The set-up status of a SceneSetupReply payload, 0 when it does not parse.
uint32_t SetupStatus(const std::string& payload) {
  kova::scene::SceneSetupReply reply;
  return reply.ParseFromString(payload) ? reply.status() : 0;
}

// A window a raw host opened: its id and its buffer as the host maps it.
struct RawWindow {
  uint32_t windowId = 0;
  uint32_t bufferSize = 0;
  std::string bufferName;
};

// Reads SceneWindowCreated with `requestId` and the window's SceneBufferCreated.
bool WaitForRawWindow(RawHost& host, uint32_t requestId, const std::string& guid,
                      RawWindow* out) {
  std::string payload;
  ipc::Header header;
  kova::scene::SceneWindowCreated created;
  if (!host.WaitFor(Id(SceneMessageId::SceneWindowCreated), kWait, &payload, &header) ||
      ipc::GetRequestId(header) != requestId || !created.ParseFromString(payload)) {
    return false;
  }
  kova::scene::SceneBufferCreated buffer;
  if (!host.WaitFor(Id(SceneMessageId::SceneBufferCreated), kWait, &payload) ||
      !buffer.ParseFromString(payload) || buffer.window_id() != created.window_id()) {
    return false;
  }
  out->windowId = created.window_id();
  out->bufferSize = static_cast<uint32_t>(buffer.size());
  out->bufferName = kova::scene::ImageBufferName(guid, out->windowId, out->bufferSize);
  return true;
}

// The pixel at (x, y) of a buffer view, read under its mutex; false while it cannot be read.
bool ViewPixel(const kova::scene_host::ImageBufferView& view, uint32_t x, uint32_t y,
               uint32_t* pixel) {
  kova::scene::ImageBufferHeader header;
  std::vector<uint32_t> pixels;
  if (!view.ReadPixels(&header, &pixels) || x >= header.width || y >= header.height) return false;
  *pixel = pixels[size_t{y} * header.width + x];
  return true;
}

// Waits until the pixel at (x, y) of `view` differs from `before`; every read waits for the
// buffer's mutex, so a mutex nobody releases shows as a hang the test's own time-out ends.
bool WaitForPixelChange(const kova::scene_host::ImageBufferView& view, uint32_t x, uint32_t y,
                        uint32_t before, uint32_t timeoutMs) {
  const uint64_t deadline = NowMs() + timeoutMs;
  do {
    uint32_t pixel = 0;
    if (ViewPixel(view, x, y, &pixel) && pixel != before) return true;
    SleepMs(5);
  } while (NowMs() < deadline);
  return false;
}

using test_support::PssKiB;

// ---- Fixture ----------------------------------------------------------------------------------

class HostileTransportTest : public testing::Test {
 protected:
  void StartProcess() {
    ASSERT_NE(server_.port(), 0);
    std::string error;
    process_ = kova::scene_host::SourceProcess::Start(KOVA_BROWSER_SOURCE, {}, &error);
    ASSERT_TRUE(process_) << error;
    ASSERT_TRUE(process_->WaitForStartup(kWait)) << "no start-up event";
    ASSERT_TRUE(WaitForListing(false, kWait, &listing_)) << "the process did not list itself";
  }

  // A new joining host pairs and is served: set-up, Initialize when `initialize`, a window
  // that shows the red page. Answers the window id, 0 on failure.
  uint32_t ServeNewHost(BrowserSession& session, bool initialize) {
    if (!session.ReplaceHost(PairingRole::kJoin, kWait)) {
      ADD_FAILURE() << "no new host paired";
      return 0;
    }
    if (session.SetupDefault(1280, 720) != 200) {
      ADD_FAILURE() << "set-up not accepted";
      return 0;
    }
    if (initialize) session.Initialize(AllowAllUrlsInitialize());
    const uint32_t window = session.WaitForWindow(session.SendCreateWindow(160, 120), kWait);
    if (window == 0) {
      ADD_FAILURE() << "no window";
      return 0;
    }
    session.Navigate(window, server_.Url("/solid"));
    uint32_t pixel = 0;
    if (!session.Pump([&] { return session.ReadPixel(window, 80, 60, &pixel) &&
                                   pixel == 0xFFFF0000u; },
                      kWait)) {
      ADD_FAILURE() << "the page never showed; last pixel " << std::hex << pixel;
      return 0;
    }
    return window;
  }

  // Quit from `session`'s host; the process must end by itself with exit code 0.
  void ExpectQuitsCleanly(BrowserSession& session) {
    ASSERT_FALSE(process_->HasExited()) << "the process ended early";
    session.host()->SendQuit();
    int status = -1;
    const bool ended = session.Pump([&] { return process_->WaitForExit(1, &status); }, kWait);
    ASSERT_TRUE(ended) << "Quit was not honoured";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  // A raw host that connected and completed the handshake.
  std::unique_ptr<RawHost> PairRawHost(const std::vector<size_t>& helloCuts = {}) {
    auto host = std::make_unique<RawHost>();
    EXPECT_TRUE(host->Connect(listing_.uri));
    EXPECT_TRUE(host->Handshake(helloCuts));
    return host;
  }

  RuntimeDirectory runtime_;
  TestServer server_;
  std::unique_ptr<kova::scene_host::SourceProcess> process_;
  Listing listing_;
};

// ---- Split frames -----------------------------------------------------------------------------

TEST_F(HostileTransportTest, FramesSplitAtAwkwardPointsAreReassembled) {
  ASSERT_NO_FATAL_FAILURE(StartProcess());
  // The Hello one byte at a time.
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < RawHost::HelloFrame().size(); ++i) {
    everyByte.push_back(i);
  }
  auto host = PairRawHost(everyByte);
  ASSERT_FALSE(testing::Test::HasFailure());

  // Set-up requests cut at every kind of boundary; each is answered with its own request id.
  const std::string frame =
      RawHost::Frame(Id(SceneMessageId::SceneSetupRequest), DefaultSetup(), 1);
  const uint32_t headerLength = static_cast<uint8_t>(frame[0]);
  struct Cut {
    const char* name;
    std::vector<size_t> cuts;
  };
  std::vector<Cut> cuts = {
      {"after the length byte", {1}},
      {"inside the header", {1 + headerLength / 2}},
      {"between header and payload", {1 + headerLength}},
      {"inside the payload", {frame.size() - 3}},
      {"length byte, header and payload apart", {1, 2, 1 + headerLength, frame.size() - 1}},
  };
  std::vector<size_t> each;
  for (size_t i = 1; i < frame.size(); ++i) each.push_back(i);
  cuts.push_back({"one byte at a time", each});
  uint32_t requestId = 100;
  for (const Cut& cut : cuts) {
    const std::string bytes =
        RawHost::Frame(Id(SceneMessageId::SceneSetupRequest), DefaultSetup(), ++requestId);
    ASSERT_EQ(bytes.size(), frame.size());
    ASSERT_TRUE(host->Write(bytes, cut.cuts, 2)) << cut.name;
    std::string payload;
    ipc::Header header;
    ASSERT_TRUE(host->WaitFor(Id(SceneMessageId::SceneSetupReply), kWait, &payload, &header))
        << cut.name;
    EXPECT_EQ(ipc::GetRequestId(header), requestId) << cut.name;
    EXPECT_EQ(SetupStatus(payload), 200u) << cut.name;
  }

  // Three frames in one write, the last cut short and finished by the next write.
  std::string three =
      RawHost::Frame(Id(SceneMessageId::SceneSetupRequest), DefaultSetup(), 201) +
      RawHost::Frame(Id(BrowserMessageId::Initialize), AllowAllUrlsInitialize()) +
      RawHost::Frame(Id(BrowserMessageId::CreateWindow), CreateWindowRequest(200, 100), 202);
  ASSERT_TRUE(host->Write(three, {three.size() - 5}, 20));
  std::string payload;
  ipc::Header header;
  ASSERT_TRUE(host->WaitFor(Id(SceneMessageId::SceneSetupReply), kWait, &payload, &header));
  EXPECT_EQ(ipc::GetRequestId(header), 201u);
  RawWindow window;
  ASSERT_TRUE(WaitForRawWindow(*host, 202, listing_.guid, &window));

  // The window is served: its page shows in the buffer.
  kova::scene::browser::Navigate navigate;
  navigate.set_window_id(window.windowId);
  navigate.set_url(server_.Url("/solid"));
  const std::string navigateFrame = RawHost::Frame(Id(BrowserMessageId::Navigate), navigate);
  ASSERT_TRUE(host->Write(navigateFrame, {1, navigateFrame.size() / 2}, 2));
  auto view = kova::scene_host::ImageBufferView::Open(window.bufferName, window.bufferSize);
  ASSERT_TRUE(view);
  uint32_t pixel = 0;
  const uint64_t deadline = NowMs() + kWait;
  while (!(ViewPixel(*view, 100, 50, &pixel) && pixel == 0xFFFF0000u) && NowMs() < deadline) {
    SleepMs(5);
  }
  EXPECT_EQ(pixel, 0xFFFF0000u);

  host.reset();
  BrowserSession next;
  ASSERT_NE(ServeNewHost(next, false), 0u);
  ExpectQuitsCleanly(next);
}

// ---- Garbled frames ---------------------------------------------------------------------------

// Raw bytes of a frame whose header is `header` as given (payload_size included) followed by
// `body`.
std::string RawFrame(const ipc::Header& header, const std::string& body) {
  const std::string serialised = header.SerializeAsString();
  return std::string(1, static_cast<char>(serialised.size())) + serialised + body;
}

ipc::Header SceneHeader(uint32_t messageId, uint32_t payloadSize) {
  ipc::Header header;
  ipc::SetupHeader(header, ipc::kSceneServiceId, messageId, 7);
  header.set_payload_size(payloadSize);
  return header;
}

struct Garble {
  const char* name;
  std::function<std::string()> bytes;
  // The process must close the connection by itself; otherwise the host closes it afterwards.
  bool processCloses;
};

void PrintTo(const Garble& garble, std::ostream* out) { *out << garble.name; }

TEST_F(HostileTransportTest, GarbledFramesDropTheConnectionAndTheNextHostIsServed) {
  ASSERT_NO_FATAL_FAILURE(StartProcess());
  const std::string setup = DefaultSetup().SerializeAsString();
  const uint32_t setupId = Id(SceneMessageId::SceneSetupRequest);
  const Garble cases[] = {
      {"length byte 0", [] { return std::string(1, '\0') + "\x08\x01\x10\xb8\x17"; }, true},
      {"header that does not parse", [] { return std::string("\x04\xff\xff\xff\xff"); }, true},
      {"wrong version",
       [&] {
         ipc::Header header = SceneHeader(setupId, static_cast<uint32_t>(setup.size()));
         header.set_version(2);
         return RawFrame(header, setup);
       },
       true},
      {"payload size above the limit",
       [&] {
         return RawFrame(SceneHeader(setupId, static_cast<uint32_t>(ipc::kMaxPayloadSize + 1)),
                         setup);
       },
       true},
      {"largest payload size, body never sent",
       [&] {
         return RawFrame(SceneHeader(setupId, static_cast<uint32_t>(ipc::kMaxPayloadSize)), setup);
       },
       false},
      {"valid header, truncated body",
       [&] {
         const std::string frame =
             RawFrame(SceneHeader(setupId, static_cast<uint32_t>(setup.size())), setup);
         return frame.substr(0, frame.size() - 4);
       },
       false},
      {"random bytes",
       [] {
         std::mt19937 random(20261221);
         std::string bytes(4096, '\0');
         for (char& c : bytes) c = static_cast<char>(random());
         return bytes;
       },
       false},
  };
  for (const Garble& garble : cases) {
    SCOPED_TRACE(garble.name);
    for (const bool afterHandshake : {false, true}) {
      RawHost host;
      ASSERT_TRUE(host.Connect(listing_.uri));
      if (afterHandshake) {
        ASSERT_TRUE(host.Handshake());
        ASSERT_TRUE(WaitForListing(true, kWait, &listing_));
      }
      ASSERT_TRUE(host.Write(garble.bytes()));
      if (garble.processCloses) {
        EXPECT_TRUE(host.WaitForClose(kWait)) << "connection kept";
      }
      host.Close();
      // The process forgets the host and waits for the next one.
      ASSERT_TRUE(WaitForListing(false, kWait, &listing_));
      ASSERT_FALSE(process_->HasExited());
    }
  }

  // A payload that does not parse drops only that frame: the connection goes on.
  {
    RawHost host;
    ASSERT_TRUE(host.Connect(listing_.uri));
    ASSERT_TRUE(host.Handshake());
    ASSERT_TRUE(host.Write(RawFrame(SceneHeader(setupId, 3), "\xff\xff\xff")));
    ASSERT_TRUE(host.Send(setupId, DefaultSetup(), 9));
    std::string payload;
    ipc::Header header;
    ASSERT_TRUE(host.WaitFor(Id(SceneMessageId::SceneSetupReply), kWait, &payload, &header));
    EXPECT_EQ(ipc::GetRequestId(header), 9u);
    EXPECT_EQ(SetupStatus(payload), 200u);
  }

  ASSERT_TRUE(WaitForListing(false, kWait, &listing_));
  BrowserSession next;
  ASSERT_NE(ServeNewHost(next, true), 0u);
  ExpectQuitsCleanly(next);
}

// ---- Hosts that vanish mid-handshake ----------------------------------------------------------

TEST_F(HostileTransportTest, HostsVanishingMidHandshakeLeaveTheProcessServing) {
  ASSERT_NO_FATAL_FAILURE(StartProcess());
  const std::string helloFrame = RawHost::HelloFrame();
  const std::vector<std::pair<const char*, std::function<void(RawHost&)>>> vanishings = {
      {"connects and closes", [](RawHost&) {}},
      {"half a Hello", [&](RawHost& h) { h.Write(helloFrame.substr(0, helloFrame.size() / 2)); }},
      {"Hello, no Ready",
       [&](RawHost& h) {
         h.Write(helloFrame);
         EXPECT_TRUE(h.WaitFor(Id(SceneMessageId::Connected), kWait));
       }},
      {"Ready, then gone before the set-up reply",
       [&](RawHost& h) {
         EXPECT_TRUE(h.Handshake());
         h.Send(Id(SceneMessageId::SceneSetupRequest), DefaultSetup(), 3);
       }},
  };
  for (const auto& [name, act] : vanishings) {
    SCOPED_TRACE(name);
    RawHost host;
    ASSERT_TRUE(host.Connect(listing_.uri));
    act(host);
    host.Close();
    ASSERT_TRUE(WaitForListing(false, kWait, &listing_));
    // Between the vanishings a real host pairs and gets its set-up answered.
    BrowserSession session;
    ASSERT_TRUE(session.ReplaceHost(PairingRole::kJoin, kWait));
    EXPECT_EQ(session.SetupDefault(1280, 720), 200u);
  }
  ASSERT_TRUE(WaitForListing(false, kWait, &listing_));
  BrowserSession next;
  ASSERT_NE(ServeNewHost(next, true), 0u);
  ExpectQuitsCleanly(next);
}

// ---- A host killed while it holds a buffer's mutex --------------------------------------------

// Reads one line from `fd` within the time-out.
bool ReadLine(int fd, uint32_t timeoutMs, std::string* line) {
  line->clear();
  const uint64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const uint64_t now = NowMs();
    if (now >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline - now)) != 1) return false;
    char c = 0;
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

// The child host: joins, sets up, initialises, opens an animated window, waits for its paints,
// then takes the window's buffer mutex with the host's own mutex class and keeps it until it is
// killed. It reports "<buffer name> <size>" (or "fail <step>") on `out`.
[[noreturn]] void RunMutexHoldingHost(int out, const std::string& url) {
  auto report = [out](const std::string& text) {
    const std::string line = text + "\n";
    (void)!write(out, line.data(), line.size());
  };
  auto fail = [&](const char* step) {
    report(std::string("fail ") + step);
    _exit(1);
  };
  BrowserSession session;
  if (!session.ReplaceHost(PairingRole::kJoin, kWait)) fail("pairing");
  if (session.SetupDefault(1280, 720) != 200) fail("set-up");
  session.Initialize(AllowAllUrlsInitialize());
  const uint32_t window = session.WaitForWindow(session.SendCreateWindow(160, 120), kWait);
  if (window == 0) fail("window");
  session.Navigate(window, url);
  // Painting is under way once the box has shown both of its colours.
  bool red = false, blue = false;
  uint32_t pixel = 0;
  session.Pump(
      [&] {
        if (session.ReadPixel(window, 20, 20, &pixel)) {
          red |= (pixel & 0x00FF0000u) > 0x00800000u;
          blue |= (pixel & 0x000000FFu) > 0x80u;
        }
        return red && blue;
      },
      kWait);
  const kova::scene_host::HostWindow* host = session.host()->FindWindow(window);
  if (!(red && blue) || host == nullptr) fail("painting");
  std::unique_ptr<ipc::shared_memory::SharedMutex> mutex(
      ipc::shared_memory::SharedMutex::Create(host->bufferName.c_str()));
  mutex->Lock();
  report(host->bufferName + " " + std::to_string(host->announcedBufferSize));
  // Keeps the mutex (and the connection, unpumped) until killed; gives up after a minute.
  for (int i = 0; i < 600; ++i) SleepMs(100);
  _exit(2);
}

TEST_F(HostileTransportTest, HostKilledHoldingTheBufferMutexLeavesTheBufferPainted) {
  ASSERT_NO_FATAL_FAILURE(StartProcess());
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    RunMutexHoldingHost(pipeFds[1], server_.Url("/anim"));
  }
  close(pipeFds[1]);
  std::string line;
  const bool reported = ReadLine(pipeFds[0], 3 * kWait, &line);
  close(pipeFds[0]);
  if (!reported || line.rfind("fail", 0) == 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    FAIL() << "the child host did not get to hold the mutex: " << line;
  }
  const std::string name = line.substr(0, line.find(' '));
  const uint32_t size = static_cast<uint32_t>(std::stoul(line.substr(line.find(' ') + 1)));
  std::unique_ptr<ipc::shared_memory::SharedMutex> probe(
      ipc::shared_memory::SharedMutex::Create(name.c_str()));
  ASSERT_TRUE(probe->IsLocked());
  // The process's next paint waits for the mutex; the host dies in the middle of it.
  SleepMs(100);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The kernel released the dead host's lock (probed without waiting, so that a lock nobody
  // released fails here instead of hanging the reads below).
  const uint64_t deadline = NowMs() + kWait;
  while (probe->IsLocked() && NowMs() < deadline) SleepMs(1);
  ASSERT_FALSE(probe->IsLocked()) << "the dead host's lock was never released";
  auto view = kova::scene_host::ImageBufferView::Open(name, size);
  ASSERT_TRUE(view);
  uint32_t before = 0;
  ASSERT_TRUE(ViewPixel(*view, 20, 20, &before));
  EXPECT_TRUE(WaitForPixelChange(*view, 20, 20, before, kWait)) << "painting stopped";

  // The next host is served, and the orphaned window goes on painting meanwhile.
  BrowserSession next;
  ASSERT_NE(ServeNewHost(next, false), 0u);
  ASSERT_TRUE(ViewPixel(*view, 20, 20, &before));
  EXPECT_TRUE(WaitForPixelChange(*view, 20, 20, before, kWait)) << "painting stopped";
  ExpectQuitsCleanly(next);
}

// ---- A second host ----------------------------------------------------------------------------

TEST_F(HostileTransportTest, SecondHostIsRefusedOrTakesOverWithoutBreakingTheFirst) {
  ASSERT_NO_FATAL_FAILURE(StartProcess());
  BrowserSession first;
  const uint32_t window = ServeNewHost(first, true);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitForListing(true, kWait, &listing_));

  // A well-behaved second host sees the listing taken and does not join.
  {
    BrowserSession second;
    EXPECT_FALSE(second.ReplaceHost(PairingRole::kJoin, 500));
  }
  // The first host is still served while the second one tries.
  first.Navigate(window, server_.Url("/anim"));
  uint32_t pixel = 0, changes = 0, last = 0;
  EXPECT_TRUE(first.Pump(
      [&] {
        if (first.ReadPixel(window, 20, 20, &pixel) && pixel != last) ++changes;
        last = pixel;
        return changes >= 3;
      },
      kWait));

  // A host that ignores the listing connects anyway: it is the newest connection, so it is
  // welcomed and answered, as the endpoint specifies.
  {
    RawHost intruder;
    ASSERT_TRUE(intruder.Connect(listing_.uri));
    ASSERT_TRUE(intruder.Handshake());
    ASSERT_TRUE(intruder.Send(Id(SceneMessageId::SceneSetupRequest), DefaultSetup(), 5));
    std::string payload;
    ASSERT_TRUE(intruder.WaitFor(Id(SceneMessageId::SceneSetupReply), kWait, &payload));
    EXPECT_EQ(SetupStatus(payload), 200u);
    // The first host's requests are still carried out: its window navigates and paints.
    first.Navigate(window, server_.Url("/solid"));
    EXPECT_TRUE(first.Pump(
        [&] { return first.ReadPixel(window, 20, 20, &pixel) && pixel == 0xFFFF0000u; }, kWait))
        << std::hex << pixel;
  }
  // The intruder left; the process waits for a new host, which is served.
  ASSERT_TRUE(WaitForListing(false, kWait, &listing_));
  BrowserSession next;
  ASSERT_NE(ServeNewHost(next, false), 0u);
  ExpectQuitsCleanly(next);
}

// The process joined a serving host; a second serving host lists itself meanwhile. The process
// stays with the first, and once the first is gone it lists a server of its own rather than
// joining the second (a source joins only when it starts).
TEST_F(HostileTransportTest, SecondServingHostLeavesTheJoinedOneServed) {
  BrowserSession first;
  SessionOptions options;
  options.program = KOVA_BROWSER_SOURCE;
  std::string error;
  ASSERT_TRUE(first.Start(options, &error)) << error;
  ASSERT_EQ(first.SetupDefault(1280, 720), 200u);
  first.Initialize(AllowAllUrlsInitialize());

  BrowserSession second;
  EXPECT_FALSE(second.ReplaceHost(PairingRole::kServe, 300));
  const uint32_t window = first.WaitForWindow(first.SendCreateWindow(160, 120), kWait);
  ASSERT_NE(window, 0u);
  first.Navigate(window, server_.Url("/solid"));
  uint32_t pixel = 0;
  EXPECT_TRUE(first.Pump(
      [&] { return first.ReadPixel(window, 20, 20, &pixel) && pixel == 0xFFFF0000u; }, kWait))
      << std::hex << pixel;
  EXPECT_FALSE(second.host()->IsPaired());

  // The first host goes; the second, still listed, is not joined; a joining host is served.
  ASSERT_FALSE(first.ReplaceHost(PairingRole::kServe, 300));
  ASSERT_TRUE(WaitForListing(false, kWait, &listing_));
  second.host()->Update();
  EXPECT_FALSE(second.host()->IsPaired());
  BrowserSession next;
  ASSERT_NE(ServeNewHost(next, false), 0u);
  next.host()->SendQuit();
  int status = -1;
  ASSERT_TRUE(next.Pump([&] { return first.process()->WaitForExit(1, &status); }, kWait));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// ---- A host that stops reading ---------------------------------------------------------------

// The process is handed this much to send to a host that reads nothing; its send queue is capped
// far below (256 MiB), so once it has handled all of it, its memory must have grown by less than
// kGrowthBoundKiB.
constexpr int64_t kFloodMb = 512;
constexpr uint32_t kFloodWindows = 8;  // the windows whose pages write it
constexpr int64_t kGrowthBoundKiB = (256 + 96) * 1024;

// Waits until the PSS of `pid` has held within 2 MiB for two seconds (the process has worked
// through what it was handed); answers the last value.
int64_t SettledPssKiB(pid_t pid, uint32_t timeoutMs) {
  const uint64_t deadline = NowMs() + timeoutMs;
  int64_t settled = PssKiB(pid);
  uint64_t since = NowMs();
  while (NowMs() < deadline) {
    SleepMs(100);
    const int64_t now = PssKiB(pid);
    if (now > settled + 2048 || now < settled - 2048) {
      settled = now;
      since = NowMs();
    } else if (NowMs() - since >= 2000) {
      break;
    }
  }
  return settled;
}

TEST_F(HostileTransportTest, HostThatStopsReadingNeitherBlocksTheProcessNorGrowsItsMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed blocks in a quarantine (256 MiB by default) that would count as
  // growth; a small one leaves the process's own memory to measure.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(inherited ? inherited : "") + ":quarantine_size_mb=8";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
  ASSERT_NO_FATAL_FAILURE(StartProcess());
  auto host = PairRawHost();
  ASSERT_FALSE(testing::Test::HasFailure());
  ASSERT_TRUE(host->Send(Id(SceneMessageId::SceneSetupRequest), DefaultSetup(), 1));
  std::string payload;
  ASSERT_TRUE(host->WaitFor(Id(SceneMessageId::SceneSetupReply), kWait, &payload));
  ASSERT_EQ(SetupStatus(payload), 200u);
  ASSERT_TRUE(host->Send(Id(BrowserMessageId::Initialize), AllowAllUrlsInitialize()));
  ASSERT_TRUE(host->Send(Id(BrowserMessageId::CreateWindow), CreateWindowRequest(160, 120), 2));
  RawWindow window;
  ASSERT_TRUE(WaitForRawWindow(*host, 2, listing_.guid, &window));
  auto view = kova::scene_host::ImageBufferView::Open(window.bufferName, window.bufferSize);
  ASSERT_TRUE(view);
  // Each window passes a bounded share a second; several flood together to reach the cap soon.
  std::vector<uint32_t> flooding = {window.windowId};
  for (uint32_t request = 3; request < 2 + kFloodWindows; ++request) {
    ASSERT_TRUE(host->Send(Id(BrowserMessageId::CreateWindow), CreateWindowRequest(160, 120), request));
    RawWindow more;
    ASSERT_TRUE(WaitForRawWindow(*host, request, listing_.guid, &more));
    flooding.push_back(more.windowId);
  }

  const int64_t start = PssKiB(process_->pid());
  ASSERT_GT(start, 0);
  server_.SetFloodLimitMb(kFloodMb);
  for (const uint32_t id : flooding) {
    kova::scene::browser::Navigate navigate;
    navigate.set_window_id(id);
    navigate.set_url(server_.Url("/flood"));
    ASSERT_TRUE(host->Send(Id(BrowserMessageId::Navigate), navigate));
  }
  // From here on the host reads nothing.
  const uint64_t deadline = NowMs() + 200000;
  while (server_.floodMb() < kFloodMb && NowMs() < deadline && !process_->HasExited()) {
    SleepMs(20);
  }
  ASSERT_FALSE(process_->HasExited());
  ASSERT_GE(server_.floodMb(), kFloodMb) << "the pages wrote only " << server_.floodMb() << " MiB";
  const int64_t settled = SettledPssKiB(process_->pid(), 120000);
  EXPECT_LT(settled - start, kGrowthBoundKiB)
      << "PSS " << start << " KiB before, " << settled << " KiB after " << kFloodMb << " MiB";

  // The main loop never waited for the host: the window still paints.
  uint32_t before = 0;
  ASSERT_TRUE(ViewPixel(*view, 20, 20, &before));
  EXPECT_TRUE(WaitForPixelChange(*view, 20, 20, before, kWait)) << "painting stopped";
  // A send refused at the cap ended the pairing: the process waits for a new host, which is
  // served and whose Quit is honoured while the old one still reads nothing.
  ASSERT_TRUE(WaitForListing(false, kWait, &listing_));
  BrowserSession next;
  ASSERT_NE(ServeNewHost(next, false), 0u);
  ExpectQuitsCleanly(next);
}

// ---- Garbage from a host the process joined --------------------------------------------------

// A serving host that lists itself like the reference host but answers the process's Hello with
// `garbage`; the process must drop it and list a server of its own.
class GarbageFromJoinedHost : public HostileTransportTest,
                              public testing::WithParamInterface<Garble> {};

TEST_P(GarbageFromJoinedHost, DropsTheHostAndListsItsOwnServer) {
  const char* uri = "pipe://hostile-host";
  std::unique_ptr<ipc::ConnectionListen> listener(ipc::ConnectionListen::Create(uri));
  ASSERT_TRUE(listener && !listener->HasError());
  std::unique_ptr<ipc::ServerList> list(ipc::ServerList::Create(kRegistry));
  ipc::ServerEntry entry;
  entry.name = uri;
  entry.attributes["domain"].SetString(kDomain);
  entry.attributes["guid"].SetString("hostile-guid");
  entry.attributes["hasClient"].SetBool(false);
  entry.attributes["hasSource"].SetBool(false);
  ASSERT_TRUE(list->Add(entry));

  std::string error;
  process_ = kova::scene_host::SourceProcess::Start(KOVA_BROWSER_SOURCE, {}, &error);
  ASSERT_TRUE(process_) << error;
  ipc::Connection* connection = nullptr;
  ipc::FrameReader reader;
  bool helloSeen = false;
  const uint64_t deadline = NowMs() + kWait;
  while (!helloSeen && NowMs() < deadline) {
    if (!connection) connection = listener->Accept();
    if (connection) {
      connection->Update();
      char buffer[4096];
      const uint32_t n = connection->Receive(buffer, sizeof buffer);
      reader.Append(buffer, n);
      ipc::Header header;
      const uint8_t* data = nullptr;
      uint64_t size = 0;
      helloSeen = reader.Peek(&header, &data, &size) == ipc::FrameReader::Result::Frame &&
                  header.message_id() == Id(SceneMessageId::Connected);
    }
    SleepMs(1);
  }
  ASSERT_TRUE(helloSeen) << "the process did not join";
  ASSERT_TRUE(process_->WaitForStartup(kWait));
  const std::string garbage = GetParam().bytes();
  ASSERT_NE(connection->Send(garbage.data(), garbage.size()), 0u);
  // The process gives the host up: the connection ends and the process lists itself.
  bool dropped = false;
  const uint64_t dropDeadline = NowMs() + kWait;
  while (!dropped && NowMs() < dropDeadline) {
    connection->Update();
    char buffer[4096];
    connection->Receive(buffer, sizeof buffer);
    const ipc::ConnectionState state = connection->GetState();
    dropped = state != ipc::kConnectionConnected && state != ipc::kConnectionConnecting;
    SleepMs(1);
  }
  EXPECT_TRUE(dropped) << "the connection was kept";
  ASSERT_TRUE(WaitForListing(false, kWait, &listing_)) << "the process did not list itself";
  listener->Release(connection);
  list->Remove(uri);

  BrowserSession next;
  ASSERT_NE(ServeNewHost(next, true), 0u);
  ExpectQuitsCleanly(next);
}

INSTANTIATE_TEST_SUITE_P(
    Garbles, GarbageFromJoinedHost,
    testing::Values(
        Garble{"LengthByteZero", [] { return std::string(1, '\0') + "\x08\x01"; }, true},
        Garble{"WrongVersion",
               [] {
                 kova::scene::Connected welcome;
                 welcome.set_step(static_cast<int32_t>(kova::scene::ConnectedStep::Welcome));
                 const std::string body = welcome.SerializeAsString();
                 ipc::Header header = SceneHeader(Id(SceneMessageId::Connected),
                                                  static_cast<uint32_t>(body.size()));
                 header.set_version(0);
                 return RawFrame(header, body);
               },
               true},
        Garble{"PayloadSizeAboveTheLimit",
               [] {
                 return RawFrame(SceneHeader(Id(SceneMessageId::Connected),
                                             static_cast<uint32_t>(ipc::kMaxPayloadSize + 1)),
                                 "");
               },
               true}),
    [](const testing::TestParamInfo<Garble>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kova::browser_test
