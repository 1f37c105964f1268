/*
 * Drives a browser process from a test through a host object and turns the host's callbacks into
 * entries of one log, events_. Waiting methods pump the host; the callbacks run meanwhile and
 * append to the log, and a predicate then scans it from a given index. Senders therefore note the
 * log's size before they send, so that a quick answer is not missed. The order for a usable window
 * is Start, a set-up, Initialize, then CreateWindow. The log is never cleared here, so an index
 * stays valid for the whole session, even across ReplaceHost. Nothing is locked: pumping and
 * reading belong on one thread.
 */
#include "tests/browser_session.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "base/clock.h"
#include "proto/browser/browser_protocol.h"
#include "proto/browser/ime_protocol.h"

namespace kova::browser_test {

using kova::scene::browser::BrowserMessageId;
namespace browser = kova::scene::browser;

// ---- BrowserSession ---------------------------------------------------------------------------

BrowserSession::BrowserSession() = default;

BrowserSession::~BrowserSession() {
  // The process is ended by SourceProcess's destructor (SIGTERM, then SIGKILL) when still up.
  process_.reset();
  // browser_ was built on *host_, so it has to go first. Resetting both here, before the members
  // are destroyed, also means events_ still exists should a callback arrive during the teardown.
  browser_.reset();
  host_.reset();
}

// Only appends. The vector may reallocate, so callers that go on pumping should hold an index or a
// copy, not a reference to an Event.
void BrowserSession::Record(Event event) { events_.push_back(std::move(event)); }

// On failure the host and a process that did start are kept; the destructor or a later Start
// replaces them.
bool BrowserSession::Start(const SessionOptions& options, std::string* error) {
  // The host must exist before the process starts, because the process looks for a listed host to
  // join.
  if (!MakeHost(kova::scene_host::HostOptions{})) {
    *error = "the host could not list itself";
    return false;
  }
  process_ = kova::scene_host::SourceProcess::Start(options.program, options.args, error);
  if (!process_) return false;
  // The process signals once it has joined the host; keep pumping meanwhile so the host
  // answers its handshake.
  const uint64_t deadline = GetMonotonicTimeNs() + uint64_t{options.startupTimeoutMs} * 1000000;
  bool started = false;
  // Both conditions are needed: the start-up signal can come before the host has finished pairing.
  // `started` latches, so WaitForStartup is not asked again once it has succeeded, and the loop
  // then spins on Update until the pairing is done.
  while (GetMonotonicTimeNs() < deadline && !(started && host_->IsPaired())) {
    host_->Update();
    if (!started) started = process_->WaitForStartup(1);
    // A process that died early ends the wait at once instead of using up the whole time-out; the
    // check below then picks the error text.
    if (process_->HasExited()) break;
  }
  if (!started || !host_->IsPaired()) {
    *error = started ? "the process did not pair" : "no start-up event";
    return false;
  }
  return true;
}

bool BrowserSession::Pump(const std::function<bool()>& until, uint32_t timeoutMs) {
  return host_->Run(until, timeoutMs);
}

// The event at `from` itself is a candidate. To look past an event already found at index i, pass
// i + 1.
int BrowserSession::WaitForEvent(size_t from, const std::function<bool(const Event&)>& match,
                                 uint32_t timeoutMs) {
  int found = -1;
  // Serves as the pump's predicate. Each pass moves `from` to the end of the log, so a later pass
  // sees only new events and `match` is not called twice on a rejected one. With `from` 4 and 7
  // events, the first pass tests 4, 5 and 6 and the next one begins at 7.
  auto scan = [&] {
    for (size_t i = from; i < events_.size(); ++i) {
      if (match(events_[i])) {
        found = static_cast<int>(i);
        return true;
      }
    }
    from = events_.size();
    return false;
  };
  // The answer may already be in the log, in which case nothing is pumped.
  if (scan()) return found;
  // The pump's own result is not needed: `found` stays -1 unless a scan succeeded.
  Pump(scan, timeoutMs);
  return found;
}

uint32_t BrowserSession::StartWithWindow(const std::string& program, int32_t width,
                                         int32_t height, uint32_t timeoutMs, std::string* error) {
  SessionOptions options;
  options.program = program;
  return StartWithWindow(options, width, height, timeoutMs, error);
}

uint32_t BrowserSession::StartWithWindow(const SessionOptions& options, int32_t width,
                                         int32_t height, uint32_t timeoutMs, std::string* error) {
  if (!Start(options, error)) return 0;
  // 1280 × 720 is the size of the target area, independent of the window's width and height. Any
  // status but 200, including the 0 of a missing reply, ends the attempt.
  if (SetupDefault(1280, 720) != 200) {
    *error = "the set-up was not accepted";
    return 0;
  }
  Initialize(AllowAllUrlsInitialize());
  // The time-out covers the window and its buffer separately, so this can take up to twice
  // timeoutMs, on top of the start-up and set-up waits.
  const uint32_t window = WaitForWindow(SendCreateWindow(width, height), timeoutMs);
  if (window == 0) *error = "no window";
  return window;
}

// A result of 0 stands both for a request that could not be sent and for a reply that did not come
// in time. The reply is recognised by its message id alone, so keep one set-up in flight at a
// time.
uint32_t BrowserSession::Setup(const kova::scene::SceneSetupRequest& request, uint32_t timeoutMs) {
  const size_t from = events_.size();
  if (host_->SendSceneSetup(request) == 0) return 0;
  const int at = WaitForEvent(from, [](const Event& e) { return e.messageId == kSetupReply; },
                              timeoutMs);
  return at < 0 ? 0 : static_cast<uint32_t>(events_[at].a);
}

uint32_t BrowserSession::SetupDefault(uint32_t width, uint32_t height) {
  // The rectangle's order is top, left, bottom, right, so height comes before width: 1280 × 720
  // becomes {0, 0, 720, 1280}.
  const kova::scene::SceneRect area{0, 0, static_cast<int32_t>(height),
                                    static_cast<int32_t>(width)};
  host_->SendCoordinateSystem(area);
  return Setup(kova::scene_host::MakeSetupRequest("Scene CEF v0.1", area, area, false));
}

// Goes out with request id 0, so an answer cannot be matched to it by request id.
void BrowserSession::Send(uint32_t messageId, const google::protobuf::MessageLite& message) {
  host_->Send(messageId, message, 0);
}

void BrowserSession::Initialize(const browser::Initialize& message) {
  browser_->SendInitialize(message);
}

// Gives a consistent request that a test can alter field by field before passing it to
// SendCreateWindow. For 640 × 480 the buffer is 640 wide and 480 high with a pitch of 2560, four
// bytes a pixel.
browser::CreateWindow CreateWindowRequest(int32_t width, int32_t height) {
  browser::CreateWindow message;
  message.set_top(0);
  message.set_left(0);
  message.set_bottom(height);
  message.set_right(width);
  message.mutable_buffer()->set_width(static_cast<uint32_t>(width));
  message.mutable_buffer()->set_height(static_cast<uint32_t>(height));
  message.mutable_buffer()->set_pitch(static_cast<uint32_t>(width) * 4);
  return message;
}

uint32_t BrowserSession::SendCreateWindow(int32_t width, int32_t height,
                                          const std::string& auxiliaryUrl,
                                          uint32_t auxiliaryHeight, bool reportScroll) {
  return SendCreateWindowWithBuffer(width, height, static_cast<uint32_t>(width),
                                    static_cast<uint32_t>(height),
                                    static_cast<uint32_t>(width) * 4, auxiliaryUrl,
                                    auxiliaryHeight, reportScroll);
}

bool BrowserSession::MakeHost(const kova::scene_host::HostOptions& options) {
  browser_.reset();
  host_.reset();
  // Request ids start again with the new host, so an old entry could give a new request the wrong
  // starting index.
  createSent_.clear();
  host_ = kova::scene_host::Host::Create(options, this);
  if (!host_) return false;
  browser_ = std::make_unique<kova::scene_host::BrowserHost>(*host_, this);
  return true;
}

// The log and the process carry over, but handlers installed with OnMessage belonged to the old
// host and must be installed again. Pointers from host() and browser() are stale as well.
bool BrowserSession::ReplaceHost(kova::scene_host::PairingRole role, uint32_t timeoutMs) {
  kova::scene_host::HostOptions options;
  options.role = role;
  if (!MakeHost(options)) return false;
  return host_->Run([this] { return host_->IsPaired(); }, timeoutMs);
}

uint32_t BrowserSession::SendCreateWindowWithBuffer(int32_t width, int32_t height,
                                                    uint32_t bufferWidth, uint32_t bufferHeight,
                                                    uint32_t bufferPitch,
                                                    const std::string& auxiliaryUrl,
                                                    uint32_t auxiliaryHeight, bool reportScroll) {
  browser::CreateWindowInfo options;
  options.reportScroll = reportScroll;
  options.auxiliaryUrl = auxiliaryUrl;
  // A height without an address has no meaning here, so it is sent as 0 when no auxiliary page is
  // asked for.
  options.auxiliaryHeight = auxiliaryUrl.empty() ? 0 : auxiliaryHeight;
  const size_t before = events_.size();
  const uint32_t requestId = browser_->SendCreateWindow(
      {0, 0, height, width}, kova::scene::ImageBufferHeader{bufferWidth, bufferHeight, bufferPitch},
      options);
  // Id 0 means the request was not sent; it gets no entry, and WaitForWindow turns it down at
  // once.
  if (requestId != 0) createSent_[requestId] = before;
  return requestId;
}

uint32_t BrowserSession::SendCreateWindow(const browser::CreateWindow& message) {
  // Sent as it stands: the caller shapes the request by hand.
  const uint32_t requestId = host_->NextRequestId();
  createSent_[requestId] = events_.size();
  host_->Send(static_cast<uint32_t>(BrowserMessageId::CreateWindow), message, requestId);
  return requestId;
}

// Works in two steps, since only SceneWindowCreated carries the request id: it yields the window
// id, by which the buffer's event is then found. An id missing from createSent_ is searched for
// from the start of the log.
uint32_t BrowserSession::WaitForWindow(uint32_t requestId, uint32_t timeoutMs) {
  if (requestId == 0) return 0;  // the CreateWindow could not be sent
  const auto sent = createSent_.find(requestId);
  const int created = WaitForEvent(
      sent == createSent_.end() ? 0 : sent->second,
      [&](const Event& e) { return e.messageId == kWindowCreated && e.requestId == requestId; },
      timeoutMs);
  if (created < 0) return 0;
  const uint32_t windowId = events_[created].windowId;
  const int buffer = WaitForEvent(
      created,
      [&](const Event& e) { return e.messageId == kBufferCreated && e.windowId == windowId; },
      timeoutMs);
  // A buffer that was announced but could not be opened also counts, so a non-zero id does not
  // promise that ReadBuffer will succeed.
  return buffer < 0 ? 0 : windowId;
}

void BrowserSession::Navigate(uint32_t windowId, const std::string& url, uint32_t action) {
  browser_->SendNavigate(windowId, static_cast<browser::NavigateAction>(action), url);
}

// Failed ends the wait just as Finished does, so check `a` of the event found. Take
// events().size() before navigating and pass it as fromEvent, or an earlier load of the same
// window can match.
int BrowserSession::WaitForLoad(uint32_t windowId, size_t fromEvent, uint32_t timeoutMs,
                                const std::string& url) {
  return WaitForEvent(
      fromEvent,
      [&](const Event& e) {
        return e.messageId == static_cast<uint32_t>(BrowserMessageId::LoadingStatus) &&
               e.windowId == windowId && e.a != browser::Started && (url.empty() || e.url == url);
      },
      timeoutMs);
}

void BrowserSession::SendInput(uint32_t windowId, int32_t type, int32_t code, int32_t x,
                               int32_t y, uint32_t modifiers, uint32_t character) {
  kova::scene_host::HostInputEvent event;
  event.type = type;
  event.code = code;
  event.x = x;
  event.y = y;
  event.modifiers = modifiers;
  event.character = character;
  host_->SendInputEvent(windowId, event);
}

// Start must have succeeded first. A normal end gives the exit code; an end by signal gives 128
// plus its number, as shells do, so SIGTERM (15) gives 143. After a time-out the process is still
// running and is left to the destructor.
int BrowserSession::QuitAndWait(uint32_t timeoutMs) {
  host_->SendQuit();
  const uint64_t deadline = GetMonotonicTimeNs() + uint64_t{timeoutMs} * 1000000;
  int status = 0;
  while (GetMonotonicTimeNs() < deadline) {
    // The host has to be pumped while waiting so that the connection is still served as the
    // process shuts down.
    host_->Update();
    if (process_->WaitForExit(5, &status)) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  return -1;
}

// Answers false for an unknown window and for one whose buffer was not opened.
bool BrowserSession::ReadBuffer(uint32_t windowId, kova::scene::ImageBufferHeader* header,
                                std::vector<uint32_t>* pixels) {
  const kova::scene_host::HostWindow* window = host_->FindWindow(windowId);
  if (window == nullptr || !window->buffer) return false;
  return window->buffer->ReadPixels(header, pixels);
}

// Fetches the whole buffer for each call, so use ReadBuffer once to check many pixels. The index
// counts rows of header.width pixels: in a buffer 640 wide, (3, 2) is element 2 * 640 + 3 = 1283.
// `pixel` is left untouched on failure.
bool BrowserSession::ReadPixel(uint32_t windowId, uint32_t x, uint32_t y, uint32_t* pixel) {
  kova::scene::ImageBufferHeader header;
  std::vector<uint32_t> pixels;
  if (!ReadBuffer(windowId, &header, &pixels) || x >= header.width || y >= header.height) {
    return false;
  }
  *pixel = pixels[size_t{y} * header.width + x];
  return true;
}

// Pairing and its loss are not window events: window id 0 makes Describe leave out the window
// prefix.
void BrowserSession::OnPaired() { Record({kPaired, 0, 0, "Paired", 0, 0, {}}); }
void BrowserSession::OnPeerLost() { Record({kPeerLost, 0, 0, "PeerLost", 0, 0, {}}); }

// The status goes into `a`, where Setup reads it.
void BrowserSession::OnSetupReply(const kova::scene::SceneSetupReply& reply, uint32_t requestId) {
  Record({kSetupReply, 0, requestId, "SceneSetupReply status " + std::to_string(reply.status()),
          static_cast<int32_t>(reply.status()), 0, {}});
}

void BrowserSession::OnWindowCreated(const kova::scene_host::HostWindow& window,
                                     uint32_t requestId) {
  Record({kWindowCreated, window.windowId, requestId,
          "SceneWindowCreated request " + std::to_string(requestId), 0, 0, {}});
}

void BrowserSession::OnWindowDestroyed(uint32_t windowId, int32_t status) {
  Record({kWindowDestroyed, windowId, 0, "SceneWindowDestroyed", status, 0, {}});
}

void BrowserSession::OnWindowUpdated(const kova::scene_host::HostWindow& window) {
  Record({kWindowUpdated, window.windowId, 0, "SceneWindowUpdated", 0, 0, {}});
}

void BrowserSession::OnBufferCreated(const kova::scene_host::HostWindow& window) {
  Record({kBufferCreated, window.windowId, 0,
          "SceneBufferCreated " + window.bufferName + (window.buffer ? "" : " (not opened)"),
          static_cast<int32_t>(window.announcedBufferSize), 0, {}});
}

// `a` is the number of dirty rectangles and `b` the sum of their areas in pixels, with overlaps
// counted twice. Rectangles of 10 × 20 and 5 × 4 give a = 2 and b = 220.
void BrowserSession::OnBufferUpdated(const kova::scene_host::HostWindow& window) {
  int64_t area = 0;
  for (const auto& r : window.dirtyRects) {
    area += (int64_t{r.bottom} - r.top) * (int64_t{r.right} - r.left);
  }
  Record({kBufferUpdated, window.windowId, 0,
          "TargetBufferUpdated " + std::to_string(window.dirtyRects.size()) + " rects",
          static_cast<int32_t>(window.dirtyRects.size()), static_cast<int32_t>(area), {}});
}

void BrowserSession::OnCursorChanged(const kova::scene_host::HostWindow& window) {
  Record({kCursorChanged, window.windowId, 0, "CursorChanged " + std::to_string(window.cursor),
          window.cursor, 0, {}});
}

namespace {

// An event of a browser message: its id and window.
template <typename T>
Event BrowserEvent(BrowserMessageId id, const T& m) {
  Event e;
  e.messageId = static_cast<uint32_t>(id);
  e.windowId = m.window_id();
  return e;
}

}  // namespace

void BrowserSession::OnLoadingStatus(const browser::LoadingStatus& m) {
  // Indexed by the status value, so the names must keep the order of the enum.
  static const char* kNames[] = {"Started", "Finished", "Failed"};
  Event e = BrowserEvent(BrowserMessageId::LoadingStatus, m);
  e.a = m.status();
  // `b` changes meaning with the status: the error code for Failed, otherwise the HTTP status. A
  // page finished with 404 has b = 404; a load that failed with -105 has b = -105.
  e.b = m.status() == browser::Failed ? m.error_code() : m.http_status_code();
  e.url = m.url();
  e.text = std::string("LoadingStatus ") + kNames[m.status()] +
           (m.has_http_status_code() ? " " + std::to_string(m.http_status_code()) : "") +
           (m.has_error_code() ? " error " + std::to_string(m.error_code()) : "") + " " + m.url();
  Record(std::move(e));
}

void BrowserSession::OnAddressChange(const browser::AddressChange& m) {
  Event e = BrowserEvent(BrowserMessageId::AddressChange, m);
  e.text = "AddressChange " + m.url();
  e.url = m.url();
  Record(std::move(e));
}

void BrowserSession::OnTitleChange(const browser::TitleChange& m) {
  Event e = BrowserEvent(BrowserMessageId::TitleChange, m);
  e.text = "TitleChange " + m.title();
  Record(std::move(e));
}

void BrowserSession::OnReceivedMessage(const browser::ReceivedMessage& m) {
  Event e = BrowserEvent(BrowserMessageId::ReceivedMessage, m);
  e.a = m.kind();
  // Every kind other than Console is labelled Status; `a` keeps the actual kind.
  e.text = std::string(m.kind() == browser::Console ? "Console " : "Status ") + m.text();
  Record(std::move(e));
}

void BrowserSession::OnNavigationStateChanged(const browser::NavigationStateChanged& m) {
  Event e = BrowserEvent(BrowserMessageId::NavigationStateChanged, m);
  e.a = m.is_loading();
  e.text = std::string("NavigationStateChanged loading ") + (m.is_loading() ? "1" : "0") +
           " back " + (m.can_go_back() ? "1" : "0") + " forward " +
           (m.can_go_forward() ? "1" : "0");
  Record(std::move(e));
}

// The address is only in the text; `url` stays empty, so a match on it would not find this event.
void BrowserSession::OnExternalLink(const browser::ExternalLink& m) {
  Event e = BrowserEvent(BrowserMessageId::ExternalLink, m);
  e.a = static_cast<int32_t>(m.kind());
  e.text = "ExternalLink " + std::to_string(m.kind()) + " " + m.url();
  Record(std::move(e));
}

void BrowserSession::OnScrollPositionChange(const browser::ScrollPositionChange& m) {
  Event e = BrowserEvent(BrowserMessageId::ScrollPositionChange, m);
  // The cast brings wrapped negative positions back: 4294967293 is recorded as -3.
  e.a = static_cast<int32_t>(m.scroll_x());
  e.b = static_cast<int32_t>(m.scroll_y());
  e.text = "ScrollPositionChange " + std::to_string(e.a) + " " + std::to_string(e.b);
  Record(std::move(e));
}

void BrowserSession::OnAudioStateChange(const browser::AudioStateChange& m) {
  Event e = BrowserEvent(BrowserMessageId::AudioStateChange, m);
  e.a = m.audible();
  e.text = std::string("AudioStateChange ") + (m.audible() ? "1" : "0");
  Record(std::move(e));
}

void BrowserSession::OnGetZoomReply(const browser::GetZoom& m) {
  Event e = BrowserEvent(BrowserMessageId::GetZoom, m);
  // std::to_string writes six decimals, so a level of 1.0 reads "GetZoom 1.000000".
  e.text = "GetZoom " + std::to_string(m.zoom_level());
  Record(std::move(e));
}

void BrowserSession::OnIMETextSelectionChanged(const kova::scene::IMETextSelectionChanged& m) {
  Event e;
  e.messageId = static_cast<uint32_t>(kova::scene::IMEMessageId::IMETextSelectionChanged);
  e.windowId = m.window_id();
  e.a = static_cast<int32_t>(m.range_start());
  e.b = static_cast<int32_t>(m.range_end());
  // The offset is only in the text. The selected text comes last because it may contain spaces
  // itself.
  e.text = "IMETextSelectionChanged " + std::to_string(m.offset()) + " " +
           std::to_string(m.range_start()) + " " + std::to_string(m.range_end()) + " " + m.text();
  Record(std::move(e));
}

void BrowserSession::OnIMESelectionBoundsChanged(
    const kova::scene::IMESelectionBoundsChanged& m) {
  Event e;
  e.messageId = static_cast<uint32_t>(kova::scene::IMEMessageId::IMESelectionBoundsChanged);
  e.windowId = m.window_id();
  e.a = m.anchor().x();
  e.b = m.anchor().width();
  e.text = "IMESelectionBoundsChanged";
  // Both rectangles are flattened to x, y, width, height, anchor first. An anchor of 20 10 5 20
  // and a focus of 2 1 2 2, anchor first, read "IMESelectionBoundsChanged 20 10 5 20 2 1 2 2 1";
  // the focus is not in `a` or `b`.
  for (const auto* r : {&m.anchor(), &m.focus()}) {
    for (int32_t v : {r->x(), r->y(), r->width(), r->height()}) e.text += " " + std::to_string(v);
  }
  e.text += m.is_anchor_first() ? " 1" : " 0";
  Record(std::move(e));
}

kova::scene::browser::Initialize AllowAllUrlsInitialize() {
  kova::scene::browser::Initialize message;
  message.set_allow_all_urls(true);
  return message;
}

std::string BrowserSession::Describe(const Event& event) const {
  if (event.windowId == 0) return event.text;
  return "[window " + std::to_string(event.windowId) + "] " + event.text;
}

}  // namespace kova::browser_test
