#include "scene/browser/browser_source_window.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/clock.h"
#include "proto/browser/browser.pb.h"
#include "proto/browser/ime.pb.h"
#include "scene/browser/message_ids.h"
#include "scene/rendezvous.h"

namespace kova::scene::browser {
namespace {


// Clamps before narrowing, because a plain cast would wrap: 4294967295 would become -1, while here
// it becomes 2147483647. The difference of two int32 values always fits in 64 bits, so the input
// itself is exact.
int32_t Saturate(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Converts edges into origin and size. With top 10, left 20, bottom 30 and right 25 it writes
// height 20, width 5, x 20 and y 10. All four setters run even for an all-zero rectangle, and an
// inverted rectangle keeps its negative size.
void FillRect(const SceneRect& rect, IMESelectionBoundsChanged::Rect* out) {
  out->set_height(SaturatedHeight(rect));
  out->set_width(SaturatedWidth(rect));
  out->set_x(rect.left);
  out->set_y(rect.top);
}

// Writes a protobuf base-128 varint, lowest seven bits first, with the high bit set on each byte
// except the last. For example, 300 becomes AC 02. Zero skips the loop and still produces one
// byte, which the format requires.
void AppendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void (*g_droppedReportLog)(const char*) = nullptr;

void LogDroppedReports(const char* line) {
  if (g_droppedReportLog) {
    g_droppedReportLog(line);
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
}

}  // namespace

void SetDroppedReportLog(void (*log)(const char*)) { g_droppedReportLog = log; }

// Each edge is widened before the subtraction; subtracting as int32 first could overflow, which is
// undefined behaviour. Inverted edges give a negative width: left 20 and right 5 give -15.
int32_t SaturatedWidth(const SceneRect& rect) {
  return Saturate(int64_t{rect.right} - int64_t{rect.left});
}

int32_t SaturatedHeight(const SceneRect& rect) {
  return Saturate(int64_t{rect.bottom} - int64_t{rect.top});
}

// The base receives a copy of the pointer and only then is the parameter moved into connection_.
// Bases are initialised before members, so the move cannot empty the pointer early, and both end
// up referring to the same slot.
BrowserSourceWindowImpl::BrowserSourceWindowImpl(std::shared_ptr<RendezvousSlot> connection,
                                                 const SceneRect& bounds, uint32_t windowId,
                                                 std::function<void(uint32_t)> onClosed)
    : SourceWindowImpl(connection, bounds, windowId, std::move(onClosed)),
      connection_(std::move(connection)) {}

// The scene window's destructor closes a window that is still valid.
BrowserSourceWindowImpl::~BrowserSourceWindowImpl() = default;

// The base class must be named here and in the forwarders below. An unqualified call would resolve
// to this override again and recurse without end.
bool BrowserSourceWindowImpl::IsValid() { return SourceWindowImpl::IsValid(); }

uint32_t BrowserSourceWindowImpl::GetId() { return windowId(); }
// Computed from the bounds on each call rather than cached, so there is no second copy of the size
// to keep in step with SetBounds.
int32_t BrowserSourceWindowImpl::GetWidth() { return SaturatedWidth(bounds()); }
int32_t BrowserSourceWindowImpl::GetHeight() { return SaturatedHeight(bounds()); }
const SceneRect& BrowserSourceWindowImpl::GetBounds() { return bounds(); }

void BrowserSourceWindowImpl::Close() { SourceWindowImpl::Close(); }
void BrowserSourceWindowImpl::SetBounds(const SceneRect& bounds) {
  SourceWindowImpl::SetBounds(bounds);
}
void BrowserSourceWindowImpl::CreateBuffer(const ImageBufferHeader& header) {
  SourceWindowImpl::CreateBuffer(header);
}
void BrowserSourceWindowImpl::SetCursor(int32_t cursor) {
  if (!AdmitReport(cursors_, "cursor changes", 0)) {
    heldCursor_ = cursor;
    NoteHeld();
    return;
  }
  heldCursor_.reset();
  SourceWindowImpl::SetCursor(cursor);
}

void BrowserSourceWindowImpl::LogBurst(const char* what, const RateBound::Verdict& verdict) {
  char line[160];
  if (verdict.burst_started) {
    std::snprintf(line, sizeof line, "window %u: more %s than a second may have: dropping the surplus",
                  windowId(), what);
    LogDroppedReports(line);
  }
  if (verdict.burst_ended != 0) {
    std::snprintf(line, sizeof line, "window %u: dropped %llu %s of a burst", windowId(),
                  static_cast<unsigned long long>(verdict.burst_ended), what);
    LogDroppedReports(line);
  }
}

bool BrowserSourceWindowImpl::AdmitReport(RateBound& bound, const char* what, uint64_t bytes) {
  const RateBound::Verdict verdict = bound.Admit(kova::GetMonotonicTimeNs(), bytes);
  LogBurst(what, verdict);
  return verdict.admitted;
}

void BrowserSourceWindowImpl::NoteHeld() {
  if (heldNoted_) return;
  heldNoted_ = true;
  if (onReportHeld_) onReportHeld_();
}

bool BrowserSourceWindowImpl::SendHeldReports() {
  const uint64_t now = kova::GetMonotonicTimeNs();
  if (heldCursor_ && cursors_.HasRoom(now)) SetCursor(*heldCursor_);
  if (heldStatus_ && status_.HasRoom(now, heldStatus_->size())) {
    SendStatusMessage(std::string(*heldStatus_));
  }
  if (heldScroll_ && scrolls_.HasRoom(now)) {
    SendScrollPositionChange(heldScroll_->first, heldScroll_->second);
  }
  heldNoted_ = heldCursor_ || heldStatus_ || heldScroll_;
  return heldNoted_;
}
void BrowserSourceWindowImpl::BeginPaint(const void* pixels, uint32_t stride) {
  SourceWindowImpl::BeginPaint(pixels, stride);
}
void BrowserSourceWindowImpl::BeginPaintWithSize(const void* pixels, uint32_t stride,
                                                 uint32_t width, uint32_t height) {
  SourceWindowImpl::BeginPaintWithSize(pixels, stride, width, height);
}
void* BrowserSourceWindowImpl::LockBuffer() { return SourceWindowImpl::LockBuffer(); }
void BrowserSourceWindowImpl::Blit(const SceneRect& dst, const SceneRect& src) {
  SourceWindowImpl::Blit(dst, src);
}
void BrowserSourceWindowImpl::EndPaint() { SourceWindowImpl::EndPaint(); }
void BrowserSourceWindowImpl::AddDirtyRect(const SceneRect& rect) {
  SourceWindowImpl::AddDirtyRect(rect);
}

// Tests the pointer to the slot first and then the slot's content, since the second test
// dereferences the first. The slot is read anew for each message, so a connection released between
// two sends is seen by the later one.
void BrowserSourceWindowImpl::SendEvent(uint32_t messageId,
                                        const google::protobuf::MessageLite& message) {
  // Senders deliberately skip IsValid: a closed window still reports under its id. Only a source
  // that has released its connection leaves nothing to send through.
  if (!connection_ || !*connection_) return;
  (*connection_)->Send(kSceneServiceId, messageId, message, 0);
}

void BrowserSourceWindowImpl::SendGetZoomReply(double zoomLevel) {
  GetZoom message;
  message.set_zoom_level(zoomLevel);
  message.set_window_id(GetId());
  SendEvent(ToId(BrowserMessageId::GetZoom), message);
}

void BrowserSourceWindowImpl::SendClearCookiesReply(bool deleteSessionCookies) {
  ClearCookies message;
  message.set_delete_session_cookies(deleteSessionCookies);
  message.set_window_id(GetId());
  SendEvent(ToId(BrowserMessageId::ClearCookies), message);
}

void BrowserSourceWindowImpl::SendClearCacheReply() {
  ClearCache message;
  message.set_window_id(GetId());
  SendEvent(ToId(BrowserMessageId::ClearCache), message);
}

void BrowserSourceWindowImpl::SendNavigationStateChanged(bool isLoading, bool canGoBack,
                                                         bool canGoForward) {
  NavigationStateChanged message;
  message.set_is_loading(isLoading);
  message.set_can_go_back(canGoBack);
  message.set_can_go_forward(canGoForward);
  message.set_window_id(GetId());
  SendEvent(ToId(BrowserMessageId::NavigationStateChanged), message);
}

// The three loading senders share one message type and differ in status and in which result field
// they set. Here neither the HTTP status nor the error code is set, so both stay absent from the
// message.
void BrowserSourceWindowImpl::SendLoadingStarted(const std::string& url) {
  LoadingStatus message;
  message.set_status(Started);
  message.set_url(url);
  message.set_window_id(GetId());
  SendEvent(ToId(BrowserMessageId::LoadingStatus), message);
}

void BrowserSourceWindowImpl::SendLoadingFinished(const std::string& url,
                                                  int32_t httpStatusCode) {
  LoadingStatus message;
  message.set_status(Finished);
  message.set_http_status_code(httpStatusCode);
  message.set_url(url);
  message.set_window_id(GetId());
  SendEvent(ToId(BrowserMessageId::LoadingStatus), message);
}

// Sets error_code and leaves http_status_code absent, the reverse of SendLoadingFinished, so a
// receiver can tell a network error from an HTTP one by field presence as well as by status.
void BrowserSourceWindowImpl::SendLoadingFailed(const LoadErrorInfo& info) {
  LoadingStatus message;
  message.set_status(Failed);
  message.set_error_code(info.errorCode);
  message.set_url(info.url);
  message.set_window_id(GetId());
  SendEvent(ToId(BrowserMessageId::LoadingStatus), message);
}

void BrowserSourceWindowImpl::SendAddressChange(const std::string& url) {
  AddressChange message;
  message.set_url(url);
  message.set_window_id(GetId());
  SendEvent(ToId(BrowserMessageId::AddressChange), message);
}

void BrowserSourceWindowImpl::SendTitleChange(const std::string& title) {
  TitleChange message;
  message.set_title(title);
  message.set_window_id(GetId());
  SendEvent(ToId(BrowserMessageId::TitleChange), message);
}

void BrowserSourceWindowImpl::SendStatusMessage(const std::string& text) {
  if (!AdmitReport(status_, "status texts", text.size())) {
    heldStatus_ = text;
    NoteHeld();
    return;
  }
  heldStatus_.reset();
  ReceivedMessage message;
  message.set_kind(Status);
  message.set_text(text);
  message.set_window_id(GetId());
  SendEvent(ToId(BrowserMessageId::ReceivedMessage), message);
}

void BrowserSourceWindowImpl::SendConsoleMessage(const std::string& text) {
  if (!AdmitReport(console_, "console messages", text.size())) return;
  ReceivedMessage message;
  message.set_kind(Console);
  message.set_text(text);
  message.set_window_id(GetId());
  SendEvent(ToId(BrowserMessageId::ReceivedMessage), message);
}

void BrowserSourceWindowImpl::SendExternalLink(uint32_t kind, const std::string& url) {
  if (!AdmitReport(externalLinks_, "external links", 0)) return;
  ExternalLink message;
  message.set_kind(kind);
  message.set_url(url);
  message.set_window_id(GetId());
  SendEvent(ToId(BrowserMessageId::ExternalLink), message);
}

void BrowserSourceWindowImpl::SendCallJavaScriptFunction(uint32_t callbackId,
                                                         const std::string& name,
                                                         const std::string& argument) {
  CallJavaScriptFunction message;
  message.set_callback_id(callbackId);
  message.set_name(name);
  // Leaves the field out entirely for an empty string; setting it would put a present but empty
  // argument on the wire.
  if (!argument.empty()) message.set_argument(argument);
  message.set_window_id(GetId());
  SendEvent(ToId(BrowserMessageId::CallJavaScriptFunction), message);
}

void BrowserSourceWindowImpl::SendIMEInputMethodStateChanged(uint32_t state) {
  IMEInputMethodStateChanged message;
  // The cast turns values above INT32_MAX negative, so 4000000000 is tested as -294967296 and
  // takes the other branch.
  if (IMEInputMethodState_IsValid(static_cast<int>(state))) {
    message.set_state(static_cast<IMEInputMethodState>(state));
    message.set_window_id(GetId());
  } else {
    // The state is the engine's number, passed through unchanged, but the generated setter takes
    // only the enumeration's values. Such a state goes out as the bytes the setter would have
    // written (field 1 as a sign-extended varint, then field 2), carried as unknown fields.
    std::string& bytes = *message.mutable_unknown_fields();
    // A field's tag is its number shifted left by three, with wire type 0 for a varint in the low
    // bits: 8 for the state and 16 for the window id. The id is written by hand too, because known
    // fields are serialised ahead of unknown ones and a normal setter would put it before the
    // state.
    AppendVarint(bytes, 1 << 3);
    // The detour through int32 and int64 repeats protobuf's encoding of negative enum values:
    // 4000000000 becomes -294967296, which sign-extends to a ten-byte varint. Widening the
    // unsigned value directly would give five different bytes.
    AppendVarint(bytes, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(state))));
    AppendVarint(bytes, 2 << 3);
    AppendVarint(bytes, GetId());
  }
  SendEvent(ToId(IMEMessageId::IMEInputMethodStateChanged), message);
}

void BrowserSourceWindowImpl::SendIMETextSelectionChanged(const std::string& text, int32_t offset,
                                                          uint32_t rangeStart, uint32_t rangeEnd) {
  IMETextSelectionChanged message;
  message.set_text(text);
  message.set_offset(offset);
  message.set_range_start(rangeStart);
  message.set_range_end(rangeEnd);
  message.set_window_id(GetId());
  SendEvent(ToId(IMEMessageId::IMETextSelectionChanged), message);
}

void BrowserSourceWindowImpl::SendIMEInputMethodCancelComposition() {
  IMEInputMethodCancelComposition message;
  message.set_window_id(GetId());
  SendEvent(ToId(IMEMessageId::IMEInputMethodCancelComposition), message);
}

void BrowserSourceWindowImpl::SendIMESelectionBoundsChanged(const SceneRect& anchor,
                                                            const SceneRect& focus,
                                                            bool isAnchorFirst) {
  IMESelectionBoundsChanged message;
  // mutable_anchor creates the submessage and marks it present, so the rectangle is sent even when
  // all its values are zero.
  FillRect(anchor, message.mutable_anchor());
  FillRect(focus, message.mutable_focus());
  message.set_is_anchor_first(isAnchorFirst);
  message.set_window_id(GetId());
  SendEvent(ToId(IMEMessageId::IMESelectionBoundsChanged), message);
}

void BrowserSourceWindowImpl::SendScrollPositionChange(uint32_t x, uint32_t y) {
  if (!AdmitReport(scrolls_, "scroll positions", 0)) {
    heldScroll_.emplace(x, y);
    NoteHeld();
    return;
  }
  heldScroll_.reset();
  ScrollPositionChange message;
  message.set_window_id(GetId());
  message.set_scroll_x(x);
  message.set_scroll_y(y);
  SendEvent(ToId(BrowserMessageId::ScrollPositionChange), message);
}

void BrowserSourceWindowImpl::SendPageSizeChange(int32_t width, int32_t height) {
  PageSizeChange message;
  message.set_window_id(GetId());
  message.set_width(width);
  message.set_height(height);
  SendEvent(ToId(BrowserMessageId::PageSizeChange), message);
}

void BrowserSourceWindowImpl::SendAudioStateChange(bool audible) {
  AudioStateChange message;
  message.set_window_id(GetId());
  message.set_audible(audible);
  SendEvent(ToId(BrowserMessageId::AudioStateChange), message);
}

}  // namespace kova::scene::browser
