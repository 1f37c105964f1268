#pragma once

// A browser window of the browser source: its identity and geometry, the window and paint
// operations of a scene source window, and one sender per browser or input-method event the host
// is told about.
//
// Everything runs on the thread that pumps the source. Made only by BrowserSource::CreateWindow;
// whoever receives the pointer owns the window, and releasing the last reference closes it
// (SceneWindowDestroyed). A window must be released before its source.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/flood_bounds.h"
#include "base/scene_rect.h"
#include "scene/image_buffer.h"
#include "scene/source_window.h"

namespace google::protobuf {
class MessageLite;
}

namespace kova::scene::browser {

// Why a main-frame load failed; the argument of SendLoadingFailed.
struct LoadErrorInfo {
  int32_t errorCode = 0;  // the engine's network error code
  std::string url;        // UTF-8, the URL whose load failed
};

class BrowserSourceWindow {
 public:
  virtual ~BrowserSourceWindow() = default;

  // Identity and geometry: answered also after Close. Width and height are computed in 64 bits
  // and saturated to int32, so bounds spanning more than 2^31 never wrap to a negative size.
  virtual uint32_t GetId() = 0;
  virtual int32_t GetWidth() = 0;
  virtual int32_t GetHeight() = 0;
  virtual const SceneRect& GetBounds() = 0;

  // The scene window operations (see SourceWindow); each does and sends nothing once the window
  // is closed or its source has gone.
  virtual void Close() = 0;
  virtual void SetBounds(const SceneRect& bounds) = 0;
  virtual void CreateBuffer(const ImageBufferHeader& header) = 0;
  virtual void SetCursor(int32_t cursor) = 0;  // a HostCursor value
  // Starts a paint from 32-bit pixels, `stride` bytes per row, rows from the top; the image
  // must hold every row the following Blits read (BeginPaintWithSize checks that instead).
  virtual void BeginPaint(const void* pixels, uint32_t stride) = 0;
  virtual void* LockBuffer() = 0;  // header first; null when not valid or nothing mapped
  virtual void Blit(const SceneRect& dst, const SceneRect& src) = 0;
  virtual void EndPaint() = 0;
  virtual void AddDirtyRect(const SceneRect& rect) = 0;

  // The senders. Each sends one message of the scene service with request id 0 and this
  // window's id, every field it names set (also at its default) and no other. They send also on
  // a closed window (the host matches by id); a send that cannot be delivered is lost, not
  // retried or reported. Nothing is sent once the source itself is gone.
  //
  // GetZoom (105): the answer to a GetZoom request.
  virtual void SendGetZoomReply(double zoomLevel) = 0;
  // ClearCookies (107): the acknowledgement of a ClearCookies request.
  virtual void SendClearCookiesReply(bool deleteSessionCookies) = 0;
  // ClearCache (114): only the window id.
  virtual void SendClearCacheReply() = 0;
  // NavigationStateChanged (108).
  virtual void SendNavigationStateChanged(bool isLoading, bool canGoBack, bool canGoForward) = 0;
  // LoadingStatus (109): status Started and url.
  virtual void SendLoadingStarted(const std::string& url) = 0;
  // LoadingStatus (109): status Finished, http_status_code and url.
  virtual void SendLoadingFinished(const std::string& url, int32_t httpStatusCode) = 0;
  // LoadingStatus (109): status Failed, error_code and url.
  virtual void SendLoadingFailed(const LoadErrorInfo& info) = 0;
  // AddressChange (110).
  virtual void SendAddressChange(const std::string& url) = 0;
  // TitleChange (111).
  virtual void SendTitleChange(const std::string& title) = 0;
  // ReceivedMessage (112) of kind Status.
  virtual void SendStatusMessage(const std::string& text) = 0;
  // ReceivedMessage (112) of kind Console.
  virtual void SendConsoleMessage(const std::string& text) = 0;
  // ExternalLink (113): kind is an ExternalLinkKind code, sent as given.
  virtual void SendExternalLink(uint32_t kind, const std::string& url) = 0;
  // CallJavaScriptFunction (117): argument only when it is not empty.
  virtual void SendCallJavaScriptFunction(uint32_t callbackId, const std::string& name,
                                          const std::string& argument) = 0;
  // IMEInputMethodStateChanged (305): the state unchanged, also outside 0 to 16.
  virtual void SendIMEInputMethodStateChanged(uint32_t state) = 0;
  // IMETextSelectionChanged (306).
  virtual void SendIMETextSelectionChanged(const std::string& text, int32_t offset,
                                           uint32_t rangeStart, uint32_t rangeEnd) = 0;
  // IMEInputMethodCancelComposition (307): only the window id.
  virtual void SendIMEInputMethodCancelComposition() = 0;
  // IMESelectionBoundsChanged (308): each rectangle as height, width, x = left, y = top, the
  // sizes computed in 64 bits and saturated to int32.
  virtual void SendIMESelectionBoundsChanged(const SceneRect& anchor, const SceneRect& focus,
                                             bool isAnchorFirst) = 0;
  // ScrollPositionChange (128).
  virtual void SendScrollPositionChange(uint32_t x, uint32_t y) = 0;
  // PageSizeChange (129).
  virtual void SendPageSizeChange(int32_t width, int32_t height) = 0;
  // AudioStateChange (132).
  virtual void SendAudioStateChange(bool audible) = 0;

  // BeginPaint for an image of `width` x `height` pixels: the following Blits never read
  // outside it, whatever rectangles they are given. The default (for windows that know no
  // image size) is BeginPaint, which trusts every source rectangle.
  virtual void BeginPaintWithSize(const void* pixels, uint32_t stride, uint32_t /*width*/,
                                  uint32_t /*height*/) {
    BeginPaint(pixels, stride);
  }
};

// The one implementation: a scene source window that is also a BrowserSourceWindow. The window
// and paint operations are the scene window's own; one override serves both interfaces.
class BrowserSourceWindowImpl : public kova::scene::SourceWindowImpl, public BrowserSourceWindow {
 public:
  // Built only by the browser source, with its connection slot, the bounds, the window id and
  // the callback that removes the id from its window map.
  BrowserSourceWindowImpl(std::shared_ptr<RendezvousSlot> connection, const SceneRect& bounds,
                          uint32_t windowId, std::function<void(uint32_t)> onClosed);
  ~BrowserSourceWindowImpl() override;

  bool IsValid() override;

  uint32_t GetId() override;
  int32_t GetWidth() override;
  int32_t GetHeight() override;
  const SceneRect& GetBounds() override;

  void Close() override;
  void SetBounds(const SceneRect& bounds) override;
  void CreateBuffer(const ImageBufferHeader& header) override;
  void SetCursor(int32_t cursor) override;
  void BeginPaint(const void* pixels, uint32_t stride) override;
  void* LockBuffer() override;
  void Blit(const SceneRect& dst, const SceneRect& src) override;
  void EndPaint() override;
  void AddDirtyRect(const SceneRect& rect) override;

  void SendGetZoomReply(double zoomLevel) override;
  void SendClearCookiesReply(bool deleteSessionCookies) override;
  void SendClearCacheReply() override;
  void SendNavigationStateChanged(bool isLoading, bool canGoBack, bool canGoForward) override;
  void SendLoadingStarted(const std::string& url) override;
  void SendLoadingFinished(const std::string& url, int32_t httpStatusCode) override;
  void SendLoadingFailed(const LoadErrorInfo& info) override;
  void SendAddressChange(const std::string& url) override;
  void SendTitleChange(const std::string& title) override;
  void SendStatusMessage(const std::string& text) override;
  void SendConsoleMessage(const std::string& text) override;
  void SendExternalLink(uint32_t kind, const std::string& url) override;
  void SendCallJavaScriptFunction(uint32_t callbackId, const std::string& name,
                                  const std::string& argument) override;
  void SendIMEInputMethodStateChanged(uint32_t state) override;
  void SendIMETextSelectionChanged(const std::string& text, int32_t offset, uint32_t rangeStart,
                                   uint32_t rangeEnd) override;
  void SendIMEInputMethodCancelComposition() override;
  void SendIMESelectionBoundsChanged(const SceneRect& anchor, const SceneRect& focus,
                                     bool isAnchorFirst) override;
  void SendScrollPositionChange(uint32_t x, uint32_t y) override;
  void SendPageSizeChange(int32_t width, int32_t height) override;
  void SendAudioStateChange(bool audible) override;
  // Serves both interfaces: the scene window's clipped paint.
  void BeginPaintWithSize(const void* pixels, uint32_t stride, uint32_t width,
                          uint32_t height) override;

  // Called once when the window starts holding a report back, again only after
  // SendHeldReports answered false: the source keeps the windows to pump. Set by the source.
  void SetOnReportHeld(std::function<void()> onHeld) { onReportHeld_ = std::move(onHeld); }
  // Sends the newest cursor, status and scroll position its bound held back, once their
  // second is over; answers whether any is still held (the source calls it on every pump
  // until it answers false).
  bool SendHeldReports();
  // Reports of each kind dropped so far.
  uint64_t droppedConsoleMessages() const { return console_.dropped_total(); }
  uint64_t droppedExternalLinks() const { return externalLinks_.dropped_total(); }

  // What a page can make this window report, at most per second. A real page stays far below:
  // a console line or two per frame, a link opened now and then, the cursor and status text as
  // the pointer moves, a scroll position per frame. Past the bound the surplus is dropped and
  // counted (logged once when a burst starts and once with its count when it is over); of the
  // cursor, the status text and the scroll position the newest is held and sent once the
  // second is over, so the host never keeps a stale state.
  static constexpr uint32_t kConsolePerSecond = 500;
  static constexpr uint64_t kConsoleBytesPerSecond = 2 << 20;
  static constexpr uint32_t kExternalLinksPerSecond = 20;
  static constexpr uint32_t kCursorsPerSecond = 60;
  static constexpr uint32_t kStatusPerSecond = 60;
  static constexpr uint64_t kStatusBytesPerSecond = 64 << 10;
  static constexpr uint32_t kScrollsPerSecond = 120;

 private:
  // Logs the start or the end of a burst of dropped reports of `what`.
  void LogBurst(const char* what, const RateBound::Verdict& verdict);
  bool AdmitReport(RateBound& bound, const char* what, uint64_t bytes);
  // After a report was held back: tells the source, unless it already knows.
  void NoteHeld();
  // Sends through the source's current endpoint with request id 0, whatever the window's state,
  // as long as the source still holds its connection.
  void SendEvent(uint32_t messageId, const google::protobuf::MessageLite& message);

  // The same slot the scene window holds; kept here so that a sender can tell a source that has
  // gone (empty slot) from a window that is merely closed.
  std::shared_ptr<RendezvousSlot> connection_;

  RateBound console_{kConsolePerSecond, kConsoleBytesPerSecond};
  RateBound externalLinks_{kExternalLinksPerSecond, UINT64_MAX};
  RateBound cursors_{kCursorsPerSecond, UINT64_MAX};
  RateBound status_{kStatusPerSecond, kStatusBytesPerSecond};
  RateBound scrolls_{kScrollsPerSecond, UINT64_MAX};
  std::optional<int32_t> heldCursor_;
  std::optional<std::string> heldStatus_;
  std::optional<std::pair<uint32_t, uint32_t>> heldScroll_;
  std::function<void()> onReportHeld_;
  bool heldNoted_ = false;  // the source pumps this window's held reports
};

// Where the windows log the bursts of reports they dropped (null: standard error). Set once,
// before the first window is made.
void SetDroppedReportLog(void (*log)(const char*));

// right - left and bottom - top in 64 bits, saturated to int32.
int32_t SaturatedWidth(const SceneRect& rect);
int32_t SaturatedHeight(const SceneRect& rect);

}  // namespace kova::scene::browser
