// Arbitrary host messages (message id, request id, payload) delivered to a scene source over a
// real in-process IPC pairing, in either pairing role, mixed with window operations of the
// source's own. Every message must reach the listener exactly when a fresh parse of its payload
// says so (once, with the fields it carries, and only for a window that is open); every frame
// the source sends must name a window the host knows is open; a released window is announced
// destroyed exactly once and is never heard of again.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/scene_fuzz_pair.h"
#include "scene/image_buffer.h"

namespace {

using namespace kova;
using namespace kova::scene;
using kova::fuzz::Check;
using kova::fuzz::Fail;
using kova::fuzz::HostFrame;
using kova::fuzz::InputReader;

// Turns one fuzz input into at most 64 steps, each a raw host frame or a window call, and aborts
// at the first mismatch. HostMessage works out the expected listener calls before it sends; the
// sync then runs the source until its echo comes back, and what CheckingListener recorded
// meanwhile is compared with the prediction. Driver holds the state both sides share: the windows
// kept open, the ids announced so far and the ids the host still counts as open. TakeFrames moves
// that host view forward and belongs after a sync, when the source's earlier frames have arrived.
// Pairing has to finish before the first step.
bool SameFloat(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

// Indexes both the listener's counters and the expected ones in HostMessage, so kCallCount must
// stay last: it sizes the two arrays.
enum Call { kSetup, kDisconnected, kCoordinates, kScreen, kInput, kFocus, kQuit, kCallCount };

struct Driver;

// Checks every call against the driver's open windows and records what it was handed. It may
// close the window of a focus-lost event and may answer a set-up with a window of its own.
class CheckingListener : public SourceListener {
 public:
  explicit CheckingListener(Driver* driver) : driver_(driver) {}
  void OnSceneSetup(const SceneSetupParams& params) override;
  void OnDisconnected() override { ++calls[kDisconnected]; }
  void OnTargetCoordinateSystem(const SceneRect& rect) override {
    ++calls[kCoordinates];
    coordinates = rect;
  }
  void OnTargetScreenInfoChanged(const TargetScreenInfo& info) override {
    ++calls[kScreen];
    screen = info;
  }
  void OnInputEvent(const std::shared_ptr<SourceWindowImpl>& window,
                    const SceneInputEvent& event) override;
  void OnFocus(const std::shared_ptr<SourceWindowImpl>& window, bool focused) override;
  void OnQuit() override { ++calls[kQuit]; }

  // Running totals for the whole input, never reset; HostMessage copies them before sending and
  // adds the one call it predicts. The fields below keep just the latest values handed over.
  uint64_t calls[kCallCount] = {};
  SceneSetupParams setup;
  SceneRect coordinates;
  TargetScreenInfo screen;
  SceneInputEvent input;
  uint32_t windowId = 0;
  bool focused = false;
  // This flag and the next are set once from the input's first byte, before the listener is added,
  // and stay fixed for the run.
  bool closeOnFocusLost = false;
  bool windowOnSetup = false;

 private:
  Driver* driver_;
};

// Owns both ends of the pairing. The listener points back with a raw pointer, so the two form no
// ownership cycle, but the Driver must outlive every callback.
struct Driver {
  Driver(bool sourceServes, bool transform) : host(sourceServes, transform) {}

  // The window the listener was handed must be one the driver holds open.
  void CheckOpen(const std::shared_ptr<SourceWindowImpl>& window) {
    Check(window != nullptr, "listener handed a null window");
    Check(!window->closed() && window->IsValid(), "listener handed a closed window");
    // The id alone is not enough: the pointer must match too, so a different window object
    // carrying an open window's id also fails.
    const auto it = windows.find(window->windowId());
    Check(it != windows.end() && it->second == window, "listener handed an unknown window");
  }

  // Checks the frames the host received since the last call: windows announced once, messages
  // only for announced windows that are not destroyed. Answers the new frames.
  std::vector<HostFrame> TakeFrames() {
    // host.frames only grows, so seenFrames marks where the unread part starts. The new frames are
    // copied out, which lets callers compare them after later syncs have added more.
    std::vector<HostFrame> fresh(host.frames.begin() + static_cast<long>(seenFrames),
                                 host.frames.end());
    seenFrames = host.frames.size();
    for (const HostFrame& frame : fresh) {
      uint32_t id = 0;
      bool created = false, destroyed = false;
      switch (static_cast<SceneMessageId>(frame.messageId)) {
        case SceneMessageId::SceneWindowCreated: {
          SceneWindowCreated m;
          Check(kova::fuzz::ParseAs(frame.payload, &m), "SceneWindowCreated parses");
          id = m.window_id();
          created = true;
          break;
        }
        case SceneMessageId::SceneWindowDestroyed: {
          SceneWindowDestroyed m;
          Check(kova::fuzz::ParseAs(frame.payload, &m), "SceneWindowDestroyed parses");
          Check(m.status() == 1, "destroyed status 1");
          id = m.window_id();
          destroyed = true;
          break;
        }
        case SceneMessageId::SceneWindowUpdated: {
          SceneWindowUpdated m;
          Check(kova::fuzz::ParseAs(frame.payload, &m), "SceneWindowUpdated parses");
          id = m.window_id();
          break;
        }
        case SceneMessageId::SceneBufferCreated: {
          SceneBufferCreated m;
          Check(kova::fuzz::ParseAs(frame.payload, &m), "SceneBufferCreated parses");
          id = m.window_id();
          break;
        }
        case SceneMessageId::TargetBufferUpdated: {
          TargetBufferUpdated m;
          Check(kova::fuzz::ParseAs(frame.payload, &m), "TargetBufferUpdated parses");
          id = m.window_id();
          break;
        }
        case SceneMessageId::CursorChanged: {
          CursorChanged m;
          Check(kova::fuzz::ParseAs(frame.payload, &m), "CursorChanged parses");
          id = m.window_id();
          break;
        }
        case SceneMessageId::SceneSetupReply:
          // Skips the window bookkeeping below, but the reply stays in the returned list, where
          // the set-up check looks for it.
          continue;
        default:
          Fail("source sent an unexpected message id");
      }
      if (created) {
        // Ids are never taken out of announced, so an id that comes back after its window was
        // destroyed fails here as well.
        Check(announced.insert(id).second, "window id announced twice");
        hostOpen.insert(id);
      } else {
        Check(hostOpen.count(id) == 1, "frame for a window the host does not know open");
        // Erasing after the check above makes a second destroyed frame, or any later frame for the
        // same id, fail that check.
        if (destroyed) hostOpen.erase(id);
      }
    }
    return fresh;
  }

  void Sync() { host.Sync(*source); }

  // Releases the driver's hold; the window closes and the host must hear it once.
  void Release(uint32_t id) {
    // The id is passed by value because callers read it from the map's own key, which this erase
    // destroys. The map must hold the last reference, or the window would not close here.
    windows.erase(id);
    Sync();
    const std::vector<HostFrame> fresh = TakeFrames();
    Check(fresh.size() == 1 &&
              fresh[0].messageId == ToId(SceneMessageId::SceneWindowDestroyed),
          "release sends one SceneWindowDestroyed");
    Check(hostOpen.count(id) == 0, "released window still open for the host");
  }

  kova::fuzz::FuzzHost host;
  std::unique_ptr<SourceImpl> source;
  std::shared_ptr<CheckingListener> listener;
  std::map<uint32_t, std::shared_ptr<SourceWindowImpl>> windows;
  std::set<uint32_t> announced;
  std::set<uint32_t> hostOpen;
  size_t seenFrames = 0;
};

void CheckingListener::OnSceneSetup(const SceneSetupParams& params) {
  ++calls[kSetup];
  setup = params;
  if (windowOnSetup) {
    std::shared_ptr<SourceWindowImpl> window;
    // The request's own id is passed on because the set-up check expects it on the created frame
    // as well as on the reply.
    driver_->source->CreateWindow(window, params.window, params.requestId);
    Check(window && window->IsValid(), "window made during a set-up");
    // Registered at once, since the source's window count is compared with this map at the end of
    // the step.
    driver_->windows[window->windowId()] = window;
  }
  // Sent after the optional window, so the host sees the created frame first; the expected frame
  // order in HostMessage depends on this.
  driver_->source->SendSceneSetupReply(
      SceneSetupResult{200, false, params.window, 1, 2, params.requestId});
}

void CheckingListener::OnInputEvent(const std::shared_ptr<SourceWindowImpl>& window,
                                    const SceneInputEvent& event) {
  driver_->CheckOpen(window);
  ++calls[kInput];
  windowId = window->windowId();
  input = event;
}

void CheckingListener::OnFocus(const std::shared_ptr<SourceWindowImpl>& window, bool isFocused) {
  driver_->CheckOpen(window);
  ++calls[kFocus];
  // Recorded before the optional close below, because the focus check reads these fields after the
  // sync.
  windowId = window->windowId();
  focused = isFocused;
  if (!isFocused && closeOnFocusLost) {
    // Closes the window while the source is still dispatching its event. The destroyed frame goes
    // out ahead of the sync echo, so the TakeFrames at the end of HostMessage picks it up.
    window->Close();
    Check(window->closed(), "Close closes");
    driver_->windows.erase(window->windowId());
  }
}

// The window id a host message names: an open window, a closed one, or the payload's own.
uint32_t PickWindowId(Driver& driver, uint8_t selector) {
  // Zero means that the payload is left as it is; WithWindow then appends nothing.
  if (selector < 64 || (driver.windows.empty() && driver.announced.empty())) return 0;
  // Selectors 64 to 191 choose among the open windows in id order: with three open, 100 % 3 = 1
  // gives the second lowest id.
  if (selector < 192 && !driver.windows.empty()) {
    auto it = driver.windows.begin();
    std::advance(it, selector % driver.windows.size());
    return it->first;
  }
  if (driver.announced.empty()) return driver.source->nextWindowId();
  // Draws from every id announced so far, which may be a closed window or one still open.
  // Selectors below 192 also end up here when no window is open.
  auto it = driver.announced.begin();
  std::advance(it, selector % driver.announced.size());
  return *it;
}

template <typename T>
std::string WithWindow(std::string payload, uint32_t windowId) {
  // A payload that fails to parse can still fail with the suffix added, so the caller parses the
  // combined bytes instead of assuming the id took effect.
  if (windowId) payload += kova::fuzz::WindowIdSuffix<T>(windowId);
  return payload;
}

// Twelve entries, so the 240 pick values mapped onto them divide evenly, 20 for each entry.
constexpr SceneMessageId kHostMessages[] = {
    SceneMessageId::Connected,          SceneMessageId::Disconnected,
    SceneMessageId::SceneSetupRequest,  SceneMessageId::TargetInputEvent,
    SceneMessageId::TargetScreenInfoChanged, SceneMessageId::Quit,
    SceneMessageId::TargetCoordinateSystem,  SceneMessageId::Focus,
    SceneMessageId::SceneSetupReply,    SceneMessageId::SceneWindowCreated,
    SceneMessageId::SceneWindowDestroyed, SceneMessageId::CursorChanged,
};

// One host message; the listener's calls must match what a fresh parse predicts.
void HostMessage(Driver& driver, InputReader& in) {
  const uint8_t pick = in.Byte();
  // For example, pick 27 gives 27 % 12 = 3, TargetInputEvent. Picks from 240 up read a full 32-bit
  // id instead, which may still match one of the cases below.
  const uint32_t messageId =
      pick < 240 ? ToId(kHostMessages[pick % std::size(kHostMessages)]) : in.U32();
  // Service 0 is the IPC layer's own (elevation, keys), fuzzed by the server receive target.
  uint32_t serviceId = (in.Byte() == 0xff) ? in.U32() : kSceneServiceId;
  // Zero is also what an exhausted input reads as, so it has to be moved to another service here.
  if (serviceId == 0) serviceId = 1;
  const uint32_t requestId = in.U16();
  const uint32_t windowId = PickWindowId(driver, in.Byte());
  // At most 255 bytes, cut short when less input is left.
  std::string payload = in.Bytes(in.Byte());
  CheckingListener& l = *driver.listener;

  // Starts from the totals so far; a case below adds one only if its call is due, so an unexpected
  // call of another kind shows up too.
  uint64_t expected[kCallCount] = {};
  std::copy(std::begin(l.calls), std::end(l.calls), expected);
  // What the listener must have been handed, checked after the sync.
  std::function<void()> verify;
  const bool scene = serviceId == kSceneServiceId;
  switch (static_cast<SceneMessageId>(messageId)) {
    case SceneMessageId::Disconnected: {
      Disconnected m;
      if (scene && kova::fuzz::ParseAs(payload, &m)) ++expected[kDisconnected];
      break;
    }
    case SceneMessageId::SceneSetupRequest: {
      SceneSetupRequest m;
      if (scene && kova::fuzz::ParseAs(payload, &m)) {
        ++expected[kSetup];
        // The message is captured by value because it is local to this case, while the check runs
        // after the switch and the sync.
        verify = [&driver, &l, m, requestId] {
          const SceneSetupParams& p = l.setup;
          Check(p.sourceName == m.source_name() && p.createWindow == m.create_window() &&
                    p.target == SceneRect{m.target_top(), m.target_left(), m.target_bottom(),
                                          m.target_right()} &&
                    p.window == SceneRect{m.window_top(), m.window_left(), m.window_bottom(),
                                          m.window_right()} &&
                    p.bufferModes == static_cast<uint32_t>(m.buffer_modes()) &&
                    p.limit == m.limit() &&
                    SameFloat(p.deviceScaleFactor, m.device_scale_factor()) &&
                    p.depth == m.depth() && p.depthPerComponent == m.depth_per_component() &&
                    p.requestId == requestId,
                "set-up fields");
          // The size test comes first so that the comparison cannot run past the shorter list.
          // Formats are signed on the wire and unsigned in the params, so -1 has to arrive as
          // 4294967295.
          Check(p.pixelFormats.size() == static_cast<size_t>(m.pixel_formats_size()) &&
                    std::equal(p.pixelFormats.begin(), p.pixelFormats.end(),
                               m.pixel_formats().begin(),
                               [](uint32_t a, int32_t b) { return a == static_cast<uint32_t>(b); }),
                "set-up pixel formats");
          // Created + destroyed (the source's own window), the listener's window, the reply.
          const std::vector<HostFrame> fresh = driver.TakeFrames();
          // Ids are compared as a whole list, so a missing, extra or reordered frame fails. This
          // check has to take the frames itself, before the TakeFrames at the end of HostMessage
          // would consume them.
          std::vector<uint32_t> ids;
          for (const HostFrame& f : fresh) ids.push_back(f.messageId);
          std::vector<uint32_t> want;
          if (m.create_window()) {
            want.push_back(ToId(SceneMessageId::SceneWindowCreated));
            want.push_back(ToId(SceneMessageId::SceneWindowDestroyed));
          }
          if (l.windowOnSetup) want.push_back(ToId(SceneMessageId::SceneWindowCreated));
          want.push_back(ToId(SceneMessageId::SceneSetupReply));
          Check(ids == want, "set-up frame order");
          for (const HostFrame& f : fresh) {
            if (f.messageId != ToId(SceneMessageId::SceneWindowDestroyed)) {
              Check(f.requestId == requestId, "set-up answers carry the request id");
            }
          }
        };
      }
      break;
    }
    case SceneMessageId::TargetInputEvent: {
      // Extended before the parse, so the prediction is made from the same bytes that are sent.
      payload = WithWindow<TargetInputEvent>(std::move(payload), windowId);
      TargetInputEvent m;
      if (scene && kova::fuzz::ParseAs(payload, &m) && driver.windows.count(m.window_id())) {
        ++expected[kInput];
        verify = [&l, m] {
          const SceneInputEvent& e = l.input;
          Check(l.windowId == m.window_id() && e.type == m.type() && e.code == m.code() &&
                    e.x == m.x() && e.y == m.y() && e.modifiers == m.modifiers() &&
                    e.character == m.character(),
                "input event fields");
        };
      }
      break;
    }
    case SceneMessageId::TargetScreenInfoChanged: {
      TargetScreenInfoChanged m;
      if (scene && kova::fuzz::ParseAs(payload, &m)) {
        ++expected[kScreen];
        verify = [&l, m] {
          // Floats are compared by their bytes, so a NaN from the payload matches itself and 0.0
          // differs from -0.0.
          Check(SameFloat(l.screen.deviceScaleFactor, m.device_scale_factor()) &&
                    l.screen.depth == m.depth() &&
                    l.screen.depthPerComponent == m.depth_per_component(),
                "screen info fields");
        };
      }
      break;
    }
    case SceneMessageId::Quit: {
      Quit m;
      if (scene && kova::fuzz::ParseAs(payload, &m)) ++expected[kQuit];
      break;
    }
    case SceneMessageId::TargetCoordinateSystem: {
      TargetCoordinateSystem m;
      if (scene && kova::fuzz::ParseAs(payload, &m)) {
        ++expected[kCoordinates];
        verify = [&driver, &l, m] {
          const SceneRect want{m.top(), m.left(), m.bottom(), m.right()};
          // Checks both the copy handed to the listener and the one the source keeps.
          Check(l.coordinates == want && driver.source->coordinateSystem() == want,
                "coordinate system");
        };
      }
      break;
    }
    case SceneMessageId::Focus: {
      payload = WithWindow<Focus>(std::move(payload), windowId);
      Focus m;
      // Looked up before the message is sent: the listener may close this very window on a focus
      // loss, yet the call itself is still due.
      if (scene && kova::fuzz::ParseAs(payload, &m) && driver.windows.count(m.window_id())) {
        ++expected[kFocus];
        verify = [&l, m] {
          Check(l.windowId == m.window_id() && l.focused == m.focused(), "focus fields");
        };
      }
      break;
    }
    default:
      // The handshake and messages that only a source sends: never a listener call.
      break;
  }
  Check(driver.host.SendRaw(serviceId, messageId, payload, requestId) == ipc::kSendOk,
        "host send");
  driver.Sync();
  // Must hold even after a Disconnected message or a payload that does not parse.
  Check(!driver.host.lost(), "connection kept");
  // Counts come before the field checks, so verify reads recorded values only when the predicted
  // call really took place.
  for (int call = 0; call < kCallCount; ++call) {
    Check(l.calls[call] == expected[call], "listener call count");
  }
  if (verify) verify();
  driver.TakeFrames();
}

// One operation of the source's own on a window the driver holds.
void WindowOperation(Driver& driver, InputReader& in) {
  const uint8_t op = in.Byte();
  // With no window open, every operation becomes a creation, since the other ones need a window to
  // act on.
  if (driver.windows.empty() || op % 8 == 0) {
    std::shared_ptr<SourceWindowImpl> window;
    // Braces fix the order of the four reads from left to right, so the same input gives the same
    // rectangle with any compiler.
    const SceneRect bounds{in.Coordinate(), in.Coordinate(), in.Coordinate(), in.Coordinate()};
    const uint32_t requestId = in.Byte();
    driver.source->CreateWindow(window, bounds, requestId);
    Check(window && window->IsValid() && window->bounds() == bounds, "window made");
    Check(driver.windows.emplace(window->windowId(), window).second, "window id reused");
    driver.Sync();
    const std::vector<HostFrame> fresh = driver.TakeFrames();
    Check(fresh.size() == 1 && fresh[0].requestId == requestId, "creation announced once");
    return;
  }
  auto it = driver.windows.begin();
  std::advance(it, in.Byte() % driver.windows.size());
  // Handled before the shared pointer is copied below, because that copy would keep the window
  // alive and Release would see no destroyed frame.
  if (op % 8 == 1) {
    driver.Release(it->first);
    return;
  }
  // This copy keeps the object usable after its map entry is erased, which the closed-window calls
  // at the end need.
  const std::shared_ptr<SourceWindowImpl> window = it->second;
  std::vector<uint32_t> want;
  switch (op % 8) {
    case 2:
      window->Close();
      Check(window->closed(), "Close closes");
      want.push_back(ToId(SceneMessageId::SceneWindowDestroyed));
      break;
    case 3:
      window->SetBounds(SceneRect{in.Coordinate(), in.Coordinate(), in.Coordinate(),
                                  in.Coordinate()});
      want.push_back(ToId(SceneMessageId::SceneWindowUpdated));
      break;
    case 4:
      window->SetCursor(in.I32());
      want.push_back(ToId(SceneMessageId::CursorChanged));
      break;
    case 5: {
      // Small buffers only, so a run stays fast; the pitch may be short or odd.
      const uint32_t width = in.Byte() % 65, height = in.Byte() % 65;
      // The byte adds -128 to 127 in unsigned arithmetic: width 10 with 0xfc gives 40 - 4 = 36,
      // shorter than a row, and width 0 with 0xff wraps to 4294967295.
      const uint32_t pitch = width * 4 + static_cast<int8_t>(in.Byte());
      const ImageBufferHeader header{width, height, pitch};
      window->CreateBuffer(header);
      uint32_t size = 0;
      // The size function decides what to expect: a header it refuses must produce no frame.
      if (ComputeImageBufferSize(header, &size)) {
        want.push_back(ToId(SceneMessageId::SceneBufferCreated));
      }
      break;
    }
    default: {
      // A paint from a small image with arbitrary rectangles: copies stay inside both sides.
      const uint32_t width = in.Byte() % 33 + 1, height = in.Byte() % 33 + 1;
      // Adds 0 to 3 spare pixels per row: width 10 and byte 6 give 40 + 2 * 4 = 48.
      const uint32_t stride = width * 4 + (in.Byte() % 4) * 4;
      // Sized to exactly stride times height, so a read beyond the image leaves the allocation.
      // The vector outlives EndPaint, as the paint works from its raw pointer.
      std::vector<uint8_t> pixels(size_t{stride} * height, 0x5a);
      window->BeginPaintWithSize(pixels.data(), stride, width, height);
      // Zero blits is a valid case: EndPaint is still expected to send one update, and several
      // blits share a single one.
      const int blits = in.Byte() % 5;
      for (int i = 0; i < blits; ++i) {
        const SceneRect dst{in.Coordinate(), in.Coordinate(), in.Coordinate(), in.Coordinate()};
        const SceneRect src{in.Coordinate(), in.Coordinate(), in.Coordinate(), in.Coordinate()};
        window->Blit(dst, src);
      }
      window->EndPaint();
      want.push_back(ToId(SceneMessageId::TargetBufferUpdated));
      break;
    }
  }
  driver.Sync();
  std::vector<uint32_t> ids;
  for (const HostFrame& f : driver.TakeFrames()) ids.push_back(f.messageId);
  // For a refused buffer header both lists must be empty.
  Check(ids == want, "window operation frames");
  if (window->closed()) {
    driver.windows.erase(window->windowId());
    // Every later operation of a closed window sends nothing.
    window->SetBounds(SceneRect{0, 0, 1, 1});
    window->SetCursor(1);
    window->EndPaint();
    // A second Close must not announce the destruction again.
    window->Close();
    driver.Sync();
    Check(driver.TakeFrames().empty(), "closed window sends nothing");
  }
}

}  // namespace

// libFuzzer calls this once before the first input, so the directory is in the environment before
// any source or server is made.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kova::fuzz::UseFreshRuntimeDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One byte is needed for the flags; the upper bound keeps a single run short.
  if (size < 1 || size > 4096) return 0;
  InputReader in(data, size);
  const uint8_t flags = in.Byte();
  const bool sourceServes = flags & 1;
  // Bit 3: every payload goes through a transform on both ends.
  const bool transform = flags & 8;
  Driver driver(sourceServes, transform);
  // The order depends on the role: a serving host must be listed before the source is made, while
  // a joining host needs the endpoint that exists only afterwards.
  if (!sourceServes) driver.host.Listen();
  driver.source =
      std::make_unique<SourceImpl>(kova::fuzz::kSourceName,
                                   kova::fuzz::TransformOptions(transform), true);
  if (sourceServes) driver.host.Join(driver.source->rendezvous().endpointUri());
  driver.listener = std::make_shared<CheckingListener>(&driver);
  driver.listener->closeOnFocusLost = flags & 2;
  driver.listener->windowOnSetup = flags & 4;
  driver.source->AddListener(driver.listener);
  // Must come before anything is sent: a serving host learns its connection id only while pairing.
  driver.host.Pair(*driver.source);
  // One window from the start, so that short inputs reach the window messages.
  std::shared_ptr<SourceWindowImpl> first;
  driver.source->CreateWindow(first, SceneRect{0, 0, 64, 64}, 0);
  // The move is only a cast until the assignment runs, so the id is still readable. It leaves the
  // map as the holder, which Release relies on.
  driver.windows[first->windowId()] = std::move(first);
  driver.Sync();
  Check(driver.TakeFrames().size() == 1, "first window announced");

  // A step that starts on the last bytes still completes, with its remaining reads giving zero.
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    if (in.Byte() & 1) {
      HostMessage(driver, in);
    } else {
      WindowOperation(driver, in);
    }
    // Checked after each step, so it also covers windows the listener made or closed during a
    // callback.
    Check(driver.source->windowCount() == driver.windows.size(), "source window map size");
  }
  // Every window still held closes on release, each announced once.
  while (!driver.windows.empty()) driver.Release(driver.windows.begin()->first);
  // Also covers windows the source made for itself during a set-up, which never enter the driver's
  // map.
  Check(driver.hostOpen.empty(), "every announced window destroyed");
  driver.source->RemoveListener(driver.listener);
  // Torn down explicitly while the host and the listener still exist; left to Driver's destructor,
  // the listener member would go before the source.
  driver.source.reset();
  return 0;
}
