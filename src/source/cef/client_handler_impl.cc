/*
 * Runs one host window's off-screen browsers: a main browser and, if asked for, a bar above it,
 * both painted into the window's one image buffer. CreateBrowser opens them, and OnAfterCreated,
 * which runs inside that opening, makes the window and ties the browser ids to this object. From
 * then on engine callbacks go out through window_, while host requests and input go in through
 * mainBrowser_ or, for some mouse events, the bar. Paint, hit tests and caret positions share
 * BarRows() as the offset between window rows and main-view rows, so they stay aligned. The close
 * of the main browser takes down the window and the page-opened popups; code that uses window_ or
 * mainBrowser_ therefore checks for null first.
 */
#include "src/source/cef/client_handler_impl.h"
#include "src/source/cef/page_popup_client.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/cef_logging.h"
#include "engine/cef_task.h"
#include "src/source/cef/app_handler_impl.h"
#include "src/source/cef/built_in_pages.h"
#include "src/source/cef/scene_source.h"

namespace kova::scene {
namespace {

using browser::BrowserWindowPtr;

// Null selects the engine's own creation call. One pointer serves every client and has no lock, so
// set it while no browser is being opened.
BrowserFactory g_browserFactory = nullptr;

// Both routes must be synchronous. CreateBrowser reads mainBrowser_ right after this returns, so a
// replacement factory has to report the browser through OnAfterCreated before it returns, or no
// bar is opened.
CefRefPtr<CefBrowser> OpenBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                  const CefString& url, const CefBrowserSettings& settings) {
  if (g_browserFactory != nullptr) {
    return g_browserFactory(windowInfo, client, url, settings, nullptr);
  }
  return CefBrowserHost::CreateBrowserSync(windowInfo, client, url, settings, nullptr);
}

// Cuts a rectangle to an image of width x height, neither of which may be negative. The far edges
// are clamped from the near ones upward, so a rectangle wholly outside gets size 0 instead of a
// negative size. Example: {-5, 10, 20, 10} in a 100 x 15 image has edges 0, 10, 15, 15 and gives
// {0, 10, 15, 5}. The sums are made in 64 bits so that x + width cannot overflow.
CefRect ClipToImage(const CefRect& r, int width, int height) {
  const int64_t left = std::clamp<int64_t>(r.x, 0, width);
  const int64_t top = std::clamp<int64_t>(r.y, 0, height);
  const int64_t right = std::clamp<int64_t>(int64_t{r.x} + r.width, left, width);
  const int64_t bottom = std::clamp<int64_t>(int64_t{r.y} + r.height, top, height);
  return CefRect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                 static_cast<int>(bottom - top));
}

// The right and bottom edges are outside: with x 10 and width 5, columns 10 to 14 match and 15
// does not. An empty rectangle contains no point, which is how HandleMouseEvent skips the popup
// step when no popup is shown.
bool Inside(const CefRect& r, int32_t x, int32_t y) {
  return x >= r.x && int64_t{x} < int64_t{r.x} + r.width && y >= r.y &&
         int64_t{y} < int64_t{r.y} + r.height;
}

}  // namespace

// Passing null goes back to the engine's own creation call.
void ClientHandlerImpl::SetBrowserFactoryForTesting(BrowserFactory factory) {
  g_browserFactory = factory;
}

// The engine is later handed this object as its client and keeps counted references to it, so it
// has to live on the heap under a reference from the start.
CefRefPtr<ClientHandlerImpl> ClientHandlerImpl::Create(const SceneRect& bounds,
                                                       const ImageBufferHeader& buffer) {
  return new ClientHandlerImpl(bounds, buffer);
}

// Opens nothing yet. The bounds and buffer header wait here until OnAfterCreated makes the window
// from them.
ClientHandlerImpl::ClientHandlerImpl(const SceneRect& bounds, const ImageBufferHeader& buffer)
    : bounds_(bounds),
      bufferHeader_(buffer),
      loadingPageUrl_(BuiltInPageUrl(kLoadingPagePath)),
      navbarPageUrl_(BuiltInPageUrl(kNavbarPagePath)),
      errorPageUrl_(BuiltInPageUrl(kErrorPagePath)),
      inventoryLoadingPageUrl_(BuiltInPageUrl(kInventoryLoadingPagePath)) {}

// SetOwner ties browser ids to this object. OnBeforeClose unties them one at a time; this covers a
// browser whose close was not reported.
ClientHandlerImpl::~ClientHandlerImpl() { ForgetOwner(this); }

// The bar's id is unknown while the engine is still attaching it, yet GetViewRect already needs
// the answer. During that time any browser other than the main one counts as the bar: with main id
// 1, a callback for id 2 gives true and one for id 1 false. Once the id is known, it alone
// decides.
bool ClientHandlerImpl::IsAuxiliary(CefRefPtr<CefBrowser>& browser) const {
  if (!browser) return false;
  if (auxiliaryBrowserId_ == -1) {
    return creatingAuxiliary_ && browser->GetIdentifier() != mainBrowserId_;
  }
  return browser->GetIdentifier() == auxiliaryBrowserId_;
}

// An id of -1 means not yet reported and must not match anything, hence the two extra tests.
// OnPaint relies on this to keep a foreign browser's pixels out of the window's buffer.
bool ClientHandlerImpl::IsOwnBrowser(CefRefPtr<CefBrowser>& browser) const {
  if (!browser) return false;
  const int id = browser->GetIdentifier();
  return (mainBrowserId_ != -1 && id == mainBrowserId_) ||
         (auxiliaryBrowserId_ != -1 && id == auxiliaryBrowserId_);
}

// The rows the bar really occupies, not the height asked for: in a window of 600 rows a bar of 60
// gives 60 and one of 900 gives 600. The result never exceeds the window's height, so OnPaint can
// subtract it without going negative. Closing the bar leaves hasAuxiliary_ set, so its band stays
// reserved.
uint32_t ClientHandlerImpl::BarRows() const {
  if (!hasAuxiliary_) return 0;
  return EffectiveBarHeight(auxiliaryHeight_, int64_t{bounds_.bottom} - bounds_.top);
}

// ---- Creation and life span -------------------------------------------------------------------

void ClientHandlerImpl::CreateBrowser(const browser::CreateWindowInfo& info, uint32_t requestId) {
  // OnAfterCreated has no parameter for the host's request, so the id travels through this member
  // to CreateWindow.
  replyId_ = requestId;
  CefWindowInfo windowInfo;
  // There is no native parent window: pixels arrive through OnPaint, and the engine learns sizes
  // from GetViewRect and GetScreenInfo.
  windowInfo.SetAsWindowless(0, info.transparent);

  // The same settings object opens both browsers, so a change here also reaches the bar.
  CefBrowserSettings settings;
  settings.windowless_frame_rate = 60;
  settings.javascript = STATE_ENABLED;
  settings.javascript_open_windows = STATE_DISABLED;
  settings.javascript_close_windows = STATE_DISABLED;
  settings.javascript_access_clipboard = STATE_DISABLED;
  settings.javascript_dom_paste = STATE_DISABLED;
  settings.java = STATE_DISABLED;
  settings.plugins = AppHandlerImpl::IsSystemFlashEnabled() ? STATE_ENABLED : STATE_DISABLED;
  settings.local_storage = info.localStorage ? STATE_ENABLED : STATE_DISABLED;
  settings.webgl = STATE_DISABLED;

  // The engine reports the browser through OnAfterCreated before the call returns; the
  // reference the call hands back is dropped at once.
  CefRefPtr<CefBrowser> main = OpenBrowser(windowInfo, this, CefString(), settings);
  // Without a main browser there is no window for a bar to sit in: opening one would leave a
  // browser nobody can see or close.
  if (main && mainBrowser_ && !info.auxiliaryUrl.empty()) {
    // Must be set after the main browser is open and before the bar is. OnAfterCreated tells the
    // two apart by this flag alone; set earlier, it would file the main browser as the bar and no
    // window would be made.
    hasAuxiliary_ = true;
    auxiliaryHeight_ = info.auxiliaryHeight;
    // The engine asks for the view's size while it attaches the browser, before it reports the
    // browser: that browser can only be the bar.
    creatingAuxiliary_ = true;
    CefRefPtr<CefBrowser> bar =
        OpenBrowser(windowInfo, this, CefString(info.auxiliaryUrl), settings);
    // If the bar failed to open, its id is still -1, and with this flag cleared IsAuxiliary
    // answers false for every browser.
    creatingAuxiliary_ = false;
    (void)bar;
  }
  reportScroll_ = info.reportScroll;
  // OnAfterCreated has used the id by now. Zero keeps a later window from being created under the
  // same request.
  replyId_ = 0;
  // The engine sized the main view when it attached it, before the window existed; ask again
  // now that the window and the bar's height are known. (Resizing a view that is loading its
  // first page can abort that load, so the bar, sized right at once, is left alone.)
  if (mainBrowser_) mainBrowser_->GetHost()->WasResized();
}

void ClientHandlerImpl::PopupCreated(CefRefPtr<CefBrowser> browser) {
  // It lives only as long as the main browser does.
  popups_[browser->GetIdentifier()] = {browser, false};
  // When the main browser has already closed, its ClosePopups has run and will not see this popup,
  // so it is closed here. The entry is stored first so that a PopupClosed arriving from inside the
  // call finds something to erase.
  if (!mainBrowser_) browser->GetHost()->CloseBrowser(true);
}

// Erasing the entry also frees a place under the kMaxOpenPopups limit in OnBeforePopup. An unknown
// id changes nothing.
void ClientHandlerImpl::PopupClosed(CefRefPtr<CefBrowser> browser) {
  popups_.erase(browser->GetIdentifier());
}

// Handles both browsers, in the order CreateBrowser opens them. The bar is only recorded, since it
// shares the main browser's window. The main browser brings the window into being, and the window
// gets its buffer before the adapter learns of the pair.
void ClientHandlerImpl::OnAfterCreated(CefRefPtr<CefBrowser> browser) {
  if (hasAuxiliary_) {
    auxiliaryBrowser_ = browser;
    auxiliaryBrowserId_ = browser->GetIdentifier();
    auxiliaryOpen_ = true;
    SetOwner(auxiliaryBrowserId_, this);
    return;
  }
  CefRefPtr<CefBrowser> focusTarget = browser;
  // Posted instead of called, so that focus is given after the engine has finished creating the
  // browser. The task holds its own reference to it.
  CefPostTask(TID_UI, CefCreateClosureTask([focusTarget] {
                focusTarget->GetHost()->SendFocusEvent(true);
              }));
  std::shared_ptr<SceneSource> adapter = SceneSource::Instance();
  adapter->SetNoBrowsers(false);
  mainBrowser_ = browser;
  mainBrowserId_ = browser->GetIdentifier();
  SetOwner(mainBrowserId_, this);
  window_ = adapter->CreateWindow(bounds_, replyId_);
  SetConsentCookie();
  if (window_) {
    window_->CreateBuffer(bufferHeader_);
    adapter->AddBrowser(window_, this);
  } else {
    // No source to make a window in: nothing maps to this browser, so the quit logic must not
    // wait for it.
    adapter->SetNoBrowsers(adapter->handlerCount() == 0);
  }
}

// Returning true cancels the engine's new window. A target with an address never becomes a browser
// here: the host gets the link instead. A target without one is let through under its own client,
// as long as the main browser is open and the limit is not reached.
bool ClientHandlerImpl::OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                      const CefString& targetUrl, const CefString&,
                                      cef_window_open_disposition_t, bool,
                                      const CefPopupFeatures&, CefWindowInfo& windowInfo,
                                      CefRefPtr<CefClient>& client, CefBrowserSettings&, bool*) {
  if (targetUrl.empty()) {
    // A window without an address waits, hidden, for its first navigation; a page that opens
    // them in a loop gets a few at a time, never an unbounded number of hidden pages.
    if (!mainBrowser_ || popups_.size() >= kMaxOpenPopups) {
      // Logs the first refusal of a run only. A page trying a hundred times at the limit yields
      // one line; the count restarts once a popup is let through again.
      if (popupsRefused_++ == 0) {
        cef_log(__FILE__, __LINE__, CEF_LOG_WARNING,
                ("[OnBeforePopup] window " + std::to_string(window_ ? window_->GetId() : 0) +
                 " already has " + std::to_string(popups_.size()) +
                 " windows its page opened: further ones are refused")
                    .c_str());
      }
      return true;
    }
    popupsRefused_ = 0;
    windowInfo.style = kPopupWindowStyle;
    // The popup needs a client of its own. With this object as its client, OnAfterCreated would
    // record it as the bar or as a new main browser.
    client = new PagePopupClient(this);
    return false;
  }
  if (window_) window_->SendExternalLink(kExternalLinkPopup, targetUrl.ToString());
  return true;
}

// False lets the engine go on with the close, which ends in OnBeforeClose.
bool ClientHandlerImpl::DoClose(CefRefPtr<CefBrowser>) { return false; }

// The two browsers may close in either order. The bar's close drops only its own reference and
// owner entry; the main browser's close also ends the window. A browser that is neither, or a main
// browser reported a second time, is ignored.
void ClientHandlerImpl::OnBeforeClose(CefRefPtr<CefBrowser> browser) {
  if (auxiliaryBrowser_ && auxiliaryBrowser_->IsSame(browser)) {
    SetOwner(browser->GetIdentifier(), nullptr);
    auxiliaryOpen_ = false;
    auxiliaryBrowser_ = nullptr;
    return;
  }
  if (!mainBrowser_ || !mainBrowser_->IsSame(browser)) return;
  SetOwner(browser->GetIdentifier(), nullptr);
  // The window is released last: the adapter's entry holds this object.
  CefRefPtr<ClientHandlerImpl> hold(this);
  if (window_) {
    SceneSource::Instance()->RemoveBrowser(window_);
    window_->Close();
    window_.reset();
  }
  // Cleared before the popups are closed: a null main browser makes OnBeforePopup refuse
  // address-less windows and makes PopupCreated close a late arrival at once.
  mainBrowser_ = nullptr;
  ClosePopups();
  // The executor may keep this client as the handler of a published function for as long as
  // the process runs; holding the executor back would make a cycle that outlives both.
  javascriptExecutor_ = nullptr;
}

// Closes from posted tasks, each with its own reference, so a browser stays valid even if the
// member is cleared before the task runs. Without force, a page's unload handler can still hold up
// the close. Popups are not touched here; they follow when the main browser's OnBeforeClose runs.
void ClientHandlerImpl::CloseBrowsers(bool force) {
  for (CefRefPtr<CefBrowser> browser : {mainBrowser_, auxiliaryBrowser_}) {
    if (!browser) continue;
    CefPostTask(TID_UI, CefCreateClosureTask([browser, force] {
                  browser->GetHost()->CloseBrowser(force);
                }));
  }
}

// The immediate counterpart of CloseBrowsers: nothing is posted, and the close is forced, so pages
// get no say.
void ClientHandlerImpl::DestroyBrowsers() {
  // Copies: closing may clear the members from inside OnBeforeClose.
  CefRefPtr<CefBrowser> main = mainBrowser_;
  CefRefPtr<CefBrowser> bar = auxiliaryBrowser_;
  if (main) main->GetHost()->CloseBrowser(true);
  if (bar) bar->GetHost()->CloseBrowser(true);
  // OnBeforeClose may already have done this from inside the calls above, or may still be to come.
  // Repeating it is harmless for popups already gone, since they have left the map.
  ClosePopups();
}

// Entries are not erased here but by PopupClosed, so a popup that is still closing keeps counting
// toward the limit.
void ClientHandlerImpl::ClosePopups() {
  // Copies: a close may be reported, and the entry erased, from inside the call.
  std::vector<CefRefPtr<CefBrowser>> open;
  for (const auto& [id, popup] : popups_) open.push_back(popup.browser);
  for (const CefRefPtr<CefBrowser>& popup : open) popup->GetHost()->CloseBrowser(true);
}

// The new values are kept even without a window, for OnAfterCreated to use. The window must have
// its bounds and buffer before the browsers are told, because WasResized makes the engine ask
// GetViewRect, which reads the window's bounds. Invalidate asks for a full repaint, needed even
// when only the position changed, as the buffer is set up anew.
void ClientHandlerImpl::MoveWindow(const SceneRect& bounds, const ImageBufferHeader& buffer) {
  bounds_ = bounds;
  if (window_) window_->SetBounds(bounds_);
  bufferHeader_ = buffer;
  if (window_) window_->CreateBuffer(bufferHeader_);
  for (CefRefPtr<CefBrowser> browser : {mainBrowser_, auxiliaryBrowser_}) {
    if (!browser) continue;
    browser->GetHost()->WasResized();
    browser->GetHost()->Invalidate(PET_VIEW);
  }
}

// ---- Rendering and notifications --------------------------------------------------------------

bool ClientHandlerImpl::GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) {
  // The main browser first asks before its window exists and gets 1024 x 768; CreateBrowser makes
  // it ask again. With an 800 x 600 window and a bar of 60 rows, the bar then gets 800 x 60 and
  // the main view 800 x 540.
  rect = ComputeViewRect(window_ != nullptr, window_ ? window_->GetBounds() : bounds_,
                         hasAuxiliary_, IsAuxiliary(browser), auxiliaryHeight_);
  return true;
}

bool ClientHandlerImpl::GetScreenInfo(CefRefPtr<CefBrowser>, CefScreenInfo& info) {
  std::shared_ptr<SceneSource> adapter = SceneSource::Instance();
  if (adapter->IsReady()) {
    info.device_scale_factor = adapter->setupState().deviceScaleFactor;
    info.depth = adapter->setupState().depth;
    info.depth_per_component = adapter->setupState().depthPerComponent;
  } else {
    // Values to work with until the host's setup has arrived: no scaling, 32-bit pixels with 8
    // bits per component.
    info.device_scale_factor = 1.0f;
    info.depth = 32;
    info.depth_per_component = 8;
  }
  info.is_monochrome = false;
  return true;
}

// Showing needs no work, because OnPopupSize supplies the rectangle. An empty popupRect_ is the
// mark for no popup, so hiding one that was never sized is also ignored.
void ClientHandlerImpl::OnPopupShow(CefRefPtr<CefBrowser> browser, bool show) {
  if (show || popupRect_.IsEmpty()) return;
  // Emptied before the repaint is requested; otherwise the view's OnPaint would see a popup and
  // ask for it to be drawn again.
  popupRect_ = CefRect();
  popupEngineRect_ = CefRect();
  browser->GetHost()->Invalidate(PET_VIEW);
  // Lets the engine repaint the area the popup covered before the next paint is composed.
  SleepMs(100);
}

// Keeps two rectangles: where the engine believes the popup is and where it is shown. In an
// 800-pixel-wide window, a popup 100 wide at x 750 is shown at x 700. HandleMouseEvent needs both
// to convert a click back. A size below 1 x 1 is ignored and the previous rectangles stay.
void ClientHandlerImpl::OnPopupSize(CefRefPtr<CefBrowser>, const CefRect& rect) {
  if (rect.width < 1 || rect.height < 1) return;
  popupEngineRect_ = rect;
  const int64_t width = window_ ? window_->GetWidth() : int64_t{bounds_.right} - bounds_.left;
  const int64_t height = window_ ? window_->GetHeight() : int64_t{bounds_.bottom} - bounds_.top;
  popupRect_ = ClampPopupRect(rect, width, height);
}

void ClientHandlerImpl::OnPaint(CefRefPtr<CefBrowser> browser, cef_paint_element_type_t type,
                                const RectList& dirtyRects, const void* buffer, int width,
                                int height) {
  if (!window_ || !IsOwnBrowser(browser) || width <= 0 || height <= 0) return;
  // A row is width times 4 bytes, with no padding. Every way out below this line has to pass
  // EndPaint.
  window_->BeginPaint(buffer, static_cast<uint32_t>(width) * 4);
  if (type == PET_VIEW) {
    // The main view sits below the bar; the bar and a window without one are copied in place.
    // Under a bar each view is clipped to its band: a band of no rows still has a one-row view
    // in the engine, and none of it may land on the other band.
    const bool bar = hasAuxiliary_ && IsAuxiliary(browser);
    // Only the main view moves down, by the bar's rows; the bar starts at row 0.
    const int64_t shift = (hasAuxiliary_ && !bar) ? BarRows() : 0;
    int64_t rows = height;
    if (hasAuxiliary_) {
      const int64_t windowRows = std::max<int64_t>(int64_t{bounds_.bottom} - bounds_.top, 0);
      // With 600 window rows and a bar of 60, the bar may paint 60 rows and the main view 540.
      // With a bar of 900, BarRows() is 600 and the main view gets 0, so its one-row image is
      // clipped away entirely. This also holds back a paint still made at an older, larger size.
      rows = std::min<int64_t>(rows, bar ? BarRows() : windowRows - BarRows());
    }
    for (const CefRect& dirty : dirtyRects) {
      const CefRect inBand = ClipToImage(dirty, width, static_cast<int>(rows));
      if (hasAuxiliary_ && inBand.height == 0) continue;
      const BlitRects blit = ViewDirtyBlit(inBand, shift);
      window_->Blit(blit.dst, blit.src);
    }
    window_->EndPaint();
    // The view's pixels have just overwritten the area under the popup, so the popup is asked to
    // paint again on top. The popup branch below requests no further paint, so this does not loop.
    if (!popupRect_.IsEmpty()) browser->GetHost()->Invalidate(PET_POPUP);
    return;
  }
  // A popup paint can still arrive after the popup was hidden. Nothing is copied, but the paint
  // begun above must be ended.
  if (popupRect_.IsEmpty()) {
    window_->EndPaint();
    return;
  }
  // The popup's position is in main-view rows, hence the shift. In an 800 x 600 window with a
  // 60-row bar, a 100 x 200 popup at (700, 400) lands at row 460, and only its first 140 rows are
  // copied, because the window ends at row 600.
  const BlitRects blit = PopupBlit(popupRect_, BarRows(), width, height, window_->GetWidth(),
                                   window_->GetHeight());
  window_->Blit(blit.dst, blit.src);
  window_->EndPaint();
}

void ClientHandlerImpl::OnCursorChange(CefRefPtr<CefBrowser>, CefCursorHandle,
                                       cef_cursor_type_t type, const CefCursorInfo&) {
  if (window_) window_->SetCursor(HostCursorFor(type));
}

// Sent only if the host asked for it in CreateWindowInfo. Negative offsets travel as their
// unsigned bit pattern: -3.7 is cut to -3 and sent as 4294967293.
void ClientHandlerImpl::OnScrollOffsetChanged(CefRefPtr<CefBrowser>, double x, double y) {
  if (!reportScroll_ || !window_) return;
  window_->SendScrollPositionChange(ScrollOffsetToWire(x), ScrollOffsetToWire(y));
}

void ClientHandlerImpl::OnIMEInputMethodStateChanged(CefRefPtr<CefBrowser>, int state) {
  if (window_) window_->SendIMEInputMethodStateChanged(static_cast<uint32_t>(state));
}

void ClientHandlerImpl::OnIMETextSelectionChanged(CefRefPtr<CefBrowser>,
                                                  const CefString& text, int offset,
                                                  const CefRange& range) {
  if (window_) window_->SendIMETextSelectionChanged(text.ToString(), offset, range.from, range.to);
}

void ClientHandlerImpl::OnIMEInputMethodCancelComposition(CefRefPtr<CefBrowser>) {
  if (window_) window_->SendIMEInputMethodCancelComposition();
}

void ClientHandlerImpl::OnIMESelectionBoundsChanged(CefRefPtr<CefBrowser> browser,
                                                    const CefRect& anchor, const CefRect& focus,
                                                    int flag) {
  // The host's input-method requests go to the main browser, so the bar's caret is not reported.
  // Adding BarRows() turns view rows into window rows: row 10 under a 60-row bar is sent as 70.
  if (!window_ || IsAuxiliary(browser)) return;
  const int64_t shift = BarRows();
  window_->SendIMESelectionBoundsChanged(ImeBoundsToScene(anchor, shift),
                                         ImeBoundsToScene(focus, shift), flag > 0);
}

// The window is used on the UI thread only, so a call from another thread is passed on as a task.
// The task keeps this object alive and tests window_ again, since the main browser may close
// before it runs.
void ClientHandlerImpl::OnAudioStateChange(CefRefPtr<CefBrowser>, bool audible) {
  if (CefCurrentlyOn(TID_UI)) {
    if (window_) window_->SendAudioStateChange(audible);
    return;
  }
  CefRefPtr<ClientHandlerImpl> self(this);
  CefPostTask(TID_UI, CefCreateClosureTask([self, audible] {
                if (self->window_) self->window_->SendAudioStateChange(audible);
              }));
}

// ---- Input ------------------------------------------------------------------------------------

void ClientHandlerImpl::OnInputEvent(const std::shared_ptr<SourceWindowImpl>&,
                                     const SceneInputEvent& event) {
  if (!SceneSource::Instance()->IsReady()) return;
  if (event.type >= 0 && event.type <= 5) {
    HandleMouseEvent(event);
  } else if (event.type >= 6 && event.type <= 8) {
    HandleKeyEvent(event);
  }
}

// The hit test picks the browser and turns the host's point into that browser's view coordinates;
// the event type then picks the engine call.
void ClientHandlerImpl::HandleMouseEvent(const SceneInputEvent& event) {
  const SceneRect& bounds = window_ ? window_->GetBounds() : bounds_;
  const uint32_t windowId = window_ ? window_->GetId() : 0;
  const HitResult hit = SceneSource::Instance()->HitTest(event.x, event.y, bounds, windowId,
                                                         hasAuxiliary_, BarRows());
  CefRefPtr<CefBrowser> target = hit.toAuxiliary ? auxiliaryBrowser_ : mainBrowser_;

  uint32_t clickCount = 0;
  if (event.type == 0) {
    // Only presses advance the count, and it uses the point before the popup correction below. A
    // second press of the same button within 500 ms and 2 pixels gives 2, which the engine takes
    // as a double click.
    clickCount = clicks_.OnMouseDown(static_cast<uint32_t>(event.code), hit.x, hit.y,
                                     GetWallClockTime());
  }
  CefMouseEvent mouse;
  mouse.x = hit.x;
  mouse.y = hit.y;
  mouse.modifiers = TranslateModifiers(event.modifiers, true);
  // The engine expects points where it believes the popup is. If it placed the popup at x 750 and
  // it is shown at x 700, a click at 710 becomes 750 - 700 + 710 = 760.
  if (Inside(popupRect_, mouse.x, mouse.y)) {
    mouse.x = SaturateToInt32(int64_t{popupEngineRect_.x} - popupRect_.x + mouse.x);
    mouse.y = SaturateToInt32(int64_t{popupEngineRect_.y} - popupRect_.y + mouse.y);
  }
  // The bar's band stays in place after the bar has closed, so a point there can have no browser
  // to go to.
  if (!target) return;
  CefRefPtr<CefBrowserHost> host = target->GetHost();
  // Only presses and releases carry a button; the wheel's code is its delta.
  const auto button = [&event] {
    return static_cast<CefBrowserHost::MouseButtonType>(TranslateButton(event.code));
  };
  switch (event.type) {
    case 0:
      host->SendMouseClickEvent(mouse, button(), false, static_cast<int>(clickCount));
      break;
    case 1:
      host->SendMouseClickEvent(mouse, button(), true, 0);
      break;
    case 4:
      host->SendMouseWheelEvent(mouse, 0, event.code);
      break;
    case 5:
      // False says the pointer is still within the view.
      host->SendMouseMoveEvent(mouse, false);
      break;
    default:
      break;  // 2 and 3 have no effect
  }
}

// Keys go to the main browser even when the last click was on the bar.
void ClientHandlerImpl::HandleKeyEvent(const SceneInputEvent& event) {
  CefKeyEvent key;
  if (!mainBrowser_ || !MakeKeyEvent(event, &key)) return;
  mainBrowser_->GetHost()->SendKeyEvent(key);
}

// The task holds a copy of the reference, because mainBrowser_ may be cleared before it runs.
void ClientHandlerImpl::SetFocus(bool focus) {
  if (!mainBrowser_) return;
  CefRefPtr<CefBrowser> browser = mainBrowser_;
  CefPostTask(TID_UI, CefCreateClosureTask([browser, focus] {
                browser->GetHost()->SendFocusEvent(focus);
              }));
}

// ---- Host requests and page events ------------------------------------------------------------
// Navigation, zoom, scrolling, cache, input method and audio, and the load and display events.
// The page bridge's parts of a load start and an address change are in javascript_bridge.cc.

void ClientHandlerImpl::OnNavigate(const BrowserWindowPtr& window,
                                   const browser::NavigateInfo& info) {
  // Load (0) and reload (4) leave the switch by break and go on to refresh the bar. Back, forward,
  // stop and unknown codes return at once; an address reached by going back or forward comes to
  // the bar through OnAddressChange.
  if (!mainBrowser_) return;
  switch (info.action) {
    case 0:
      mainBrowser_->GetMainFrame()->LoadURL(CefString(info.url));
      break;
    case 1:
      mainBrowser_->GoBack();
      return;
    case 2:
      mainBrowser_->GoForward();
      return;
    case 3:
      mainBrowser_->StopLoad();
      return;
    case 4:
      mainBrowser_->Reload();
      break;
    default:
      return;
  }
  if (!hasAuxiliary_) return;
  // The bar reads the main page's address from the "URL" page data, so it reloads after it.
  browser::RegisterJavaScriptDataInfo data;
  data.name = "URL";
  data.value = info.url;
  data.flag = true;
  SceneSource::Instance()->OnRegisterJavaScriptData(window, data);
  if (auxiliaryBrowser_) auxiliaryBrowser_->Reload();
}

// The answer goes to the window that asked. Without a main browser no reply is sent.
void ClientHandlerImpl::OnGetZoom(const BrowserWindowPtr& window) {
  if (mainBrowser_ && window) window->SendGetZoomReply(mainBrowser_->GetHost()->GetZoomLevel());
}

void ClientHandlerImpl::OnSetZoom(const BrowserWindowPtr&, double level) {
  if (mainBrowser_) mainBrowser_->GetHost()->SetZoomLevel(level);
}

// A negative value leaves that axis alone: top 200 with left -1 runs only the scrollTop script.
// Only integers are put into the script text, so nothing needs quoting.
void ClientHandlerImpl::OnSetScrollPosition(const BrowserWindowPtr&, int32_t top, int32_t left) {
  if (!mainBrowser_) return;
  CefRefPtr<CefFrame> frame = mainBrowser_->GetMainFrame();
  if (!frame) return;
  if (top >= 0) {
    frame->ExecuteJavaScript("document.body.scrollTop = " + std::to_string(top) + ";",
                             frame->GetURL(), 0);
  }
  if (left >= 0) {
    frame->ExecuteJavaScript("document.body.scrollLeft = " + std::to_string(left) + ";",
                             frame->GetURL(), 0);
  }
}

void ClientHandlerImpl::OnClearCache(const BrowserWindowPtr&) {
  if (mainBrowser_) mainBrowser_->GetHost()->ClearCache();
}

void ClientHandlerImpl::OnIMEToggle(const BrowserWindowPtr&, bool enabled) {
  if (mainBrowser_) mainBrowser_->GetHost()->IMEToggle(enabled);
}

void ClientHandlerImpl::OnIMESetComposition(const BrowserWindowPtr&,
                                            const browser::IMESetCompositionInfo& info) {
  if (!mainBrowser_) return;
  CefCompositionUnderline underline;
  underline.range = CefRange(info.underlineStart, info.underlineEnd);
  underline.color = info.underlineColor;
  underline.background_color = 0;
  underline.thick = info.underlineThick;
  mainBrowser_->GetHost()->IMESetComposition(CefString(info.text), {underline},
                                             static_cast<int>(info.selectionStart),
                                             static_cast<int>(info.selectionEnd));
}

void ClientHandlerImpl::OnIMEConfirmComposition(const BrowserWindowPtr&,
                                                const browser::IMEConfirmCompositionInfo& info) {
  if (!mainBrowser_) return;
  const CefRange range(info.rangeStart, info.rangeEnd);
  mainBrowser_->GetHost()->IMEConfirmComposition(CefString(info.text), &range,
                                                 info.keepSelection);
}

void ClientHandlerImpl::OnIMECancelComposition(const BrowserWindowPtr&) {
  if (mainBrowser_) mainBrowser_->GetHost()->IMECancelComposition();
}

void ClientHandlerImpl::OnSetAudioMuted(const BrowserWindowPtr&, bool muted) {
  if (mainBrowser_) mainBrowser_->GetHost()->SetAudioMuted(muted);
}

void ClientHandlerImpl::OnSetAudioVolume(const BrowserWindowPtr&, double volume) {
  if (mainBrowser_) mainBrowser_->GetHost()->SetAudioVolume(volume);
}

void ClientHandlerImpl::OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>,
                                        const CefString& url) {
  // A new main-page address forgets the certificate holder shown for the previous one, and the
  // bar has the new address before the host hears of it.
  if (hasAuxiliary_ && auxiliaryBrowser_ && mainBrowser_ && mainBrowser_->IsSame(browser)) {
    certHolderShown_ = false;
    shownCertHolder_.reset();
    WriteAddressToBar(url.ToString());
  }
  if (window_) window_->SendAddressChange(url.ToString());
}

void ClientHandlerImpl::OnTitleChange(CefRefPtr<CefBrowser>, const CefString& title) {
  if (window_) window_->SendTitleChange(title.ToString());
}

void ClientHandlerImpl::OnStatusMessage(CefRefPtr<CefBrowser>, const CefString& value) {
  if (window_) window_->SendStatusMessage(value.ToString());
}

bool ClientHandlerImpl::OnConsoleMessage(CefRefPtr<CefBrowser>, const CefString& message,
                                         const CefString&, int) {
  if (window_) window_->SendConsoleMessage(message.ToString());
  // False lets the engine also write the message to its own console log.
  return false;
}

void ClientHandlerImpl::OnLoadingStateChange(CefRefPtr<CefBrowser>, bool isLoading,
                                             bool canGoBack, bool canGoForward) {
  if (window_) window_->SendNavigationStateChanged(isLoading, canGoBack, canGoForward);
}

void ClientHandlerImpl::OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) {
  // The bridge's part runs before the host hears of the load, and also when there is no window.
  if (frame && frame->IsMain()) OnBridgeLoadStart(browser, frame);
  if (!window_ || !frame || !frame->IsMain()) return;
  window_->SendLoadingStarted(frame->GetURL().ToString());
}

void ClientHandlerImpl::OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                  int httpStatusCode) {
  // Frames inside the page finish separately; counting only the main frame gives the host one
  // message per page load.
  if (!window_ || !frame || !frame->IsMain()) return;
  window_->SendLoadingFinished(frame->GetURL().ToString(), httpStatusCode);
  ShowCertificateHolderFor(browser, frame);
  // Focus goes to the main browser whichever of the two has finished loading.
  SetFocus(true);
}

void ClientHandlerImpl::OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                    cef_errorcode_t errorCode, const CefString&,
                                    const CefString& failedUrl) {
  // Unlike load start and load end, there is no main-frame test here, so a failure inside a
  // subframe reaches the host too.
  if (!window_) return;
  browser::LoadErrorInfo info;
  info.errorCode = errorCode;
  info.url = failedUrl.ToString();
  window_->SendLoadingFailed(info);
}

bool ClientHandlerImpl::OnJSDialog(CefRefPtr<CefBrowser>, const CefString&, const CefString&,
                                   cef_jsdialog_type_t, const CefString&, const CefString&,
                                   CefRefPtr<CefJSDialogCallback>, bool& suppressMessage) {
  suppressMessage = false;
  return true;
}

}  // namespace kova::scene
