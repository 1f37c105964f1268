/*
 * Turns the requests a host sends into calls on the browser listeners, and sends the host the
 * messages that announce a window or answer a cookie request. Construction subscribes the
 * handlers; while Update pumps the connection, a handler reads its message, gathers longer ones
 * into a record and calls NotifyBrowser. Requests that name a window pass through
 * FindWindowAndCall first, which drops them unless the id belongs to an open browser window.
 * MakeWindow enters each new window in the base's map and gives it a callback that puts it on
 * holdingWindows_, the list Update works through after the base's pump.
 */
#include "scene/browser/browser_source.h"

#include <utility>

#include "ipc/frame.h"
#include "proto/browser/browser.pb.h"
#include "proto/browser/ime.pb.h"
#include "proto/ipc.pb.h"
#include "proto/scene.pb.h"
#include "scene/browser/message_ids.h"
#include "scene/rendezvous.h"

namespace kova::scene::browser {
namespace {


// The presence flag decides, not the numbers: a protobuf getter for an absent sub-message still
// returns a default instance, so the reference can be bound either way.
ImageBufferHeader BufferOf(bool present, const BufferDimensions& buffer) {
  if (!present) return ImageBufferHeader{};
  return ImageBufferHeader{buffer.width(), buffer.height(), buffer.pitch()};
}

}  // namespace

std::unique_ptr<BrowserSourceImpl> BrowserSource::Create(const char* sourceName,
                                                         const IPCTransformOptions& options) {
  // A null name becomes an empty one, because building a std::string from a null pointer is
  // undefined.
  return std::make_unique<BrowserSourceImpl>(sourceName ? sourceName : "", options);
}

// While the base constructor runs, a virtual call reaches only the base's own RegisterHandlers, so
// the browser requests need the second run in this body.
BrowserSourceImpl::BrowserSourceImpl(const std::string& sourceName,
                                     const IPCTransformOptions& options)
    : SourceImpl(sourceName, options, true) {
  // The base subscribed its seven messages from its own constructor; this run replaces them and
  // adds the requests, so all 33 exist when construction ends.
  RegisterHandlers();
}

BrowserSourceImpl::~BrowserSourceImpl() = default;

// Handlers subscribed here also get the frame header, which is where a request id travels. Keeping
// an endpoint from an earlier run would be wrong after a reset, when the connection may hold a
// different one.
template <typename T>
void BrowserSourceImpl::SubscribeGlobal(uint32_t messageId,
                                        std::function<void(const T&, const ipc::Header&)> handler) {
  // The endpoint is looked up anew for every subscription.
  SubscribeMessage<T>(rendezvous().ipc(), messageId, std::move(handler));
}

// Wraps the handler in one that first resolves the window. The member pointer, such as
// &Navigate::window_id, lets this one template read the id from message types that share no base
// with that getter.
template <typename T>
void BrowserSourceImpl::SubscribeWindow(
    uint32_t messageId, uint32_t (T::*windowId)() const,
    std::function<void(const BrowserWindowPtr&, const T&)> handler) {
  // The closure owns the moved handler, because it outlives this call. It leaves the frame header
  // out, so a per-window handler never sees a request id.
  SubscribeMessage<T>(rendezvous().ipc(), messageId,
                      [this, windowId, handler = std::move(handler)](const T& message,
                                                                     const ipc::Header&) {
                        FindWindowAndCall((message.*windowId)(),
                                          [&](const BrowserWindowPtr& window) {
                                            // Capturing by reference works because the lookup
                                            // calls this lambda before it returns, while handler
                                            // and message are still alive.
                                            handler(window, message);
                                          });
                      });
}

void BrowserSourceImpl::RegisterHandlers() {
  // The qualified name is needed: an unqualified call would come back to this override and recurse
  // without end.
  SourceImpl::RegisterHandlers();

  // The 26 requests, in subscription order.
  SubscribeGlobal<AddSSLCertificate>(
      ToId(BrowserMessageId::AddSSLCertificate),
      [this](const AddSSLCertificate& m, const ipc::Header&) {
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnAddSSLCertificate(m.subject_pattern()); });
      });
  SubscribeGlobal<AddSSLIssuer>(
      ToId(BrowserMessageId::AddSSLIssuer), [this](const AddSSLIssuer& m, const ipc::Header&) {
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnAddSSLIssuer(m.issuer_name()); });
      });
  SubscribeGlobal<Initialize>(
      ToId(BrowserMessageId::Initialize), [this](const Initialize& m, const ipc::Header&) {
        // The record is built once, outside the notification, so every listener gets the same
        // const object and the conversion is not repeated for each of them. The other handlers
        // that build a record do the same.
        const InitializeInfo info = MakeInitializeInfo(m);
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnInitialize(info); });
      });
  SubscribeWindow<Navigate>(
      ToId(BrowserMessageId::Navigate), &Navigate::window_id,
      [this](const BrowserWindowPtr& window, const Navigate& m) {
        const NavigateInfo info = MakeNavigateInfo(m);
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnNavigate(window, info); });
      });
  SubscribeWindow<GetZoom>(ToId(BrowserMessageId::GetZoom), &GetZoom::window_id,
                           [this](const BrowserWindowPtr& window, const GetZoom&) {
                             NotifyBrowser([&](BrowserSourceListener& l) { l.OnGetZoom(window); });
                           });
  SubscribeWindow<SetZoom>(
      ToId(BrowserMessageId::SetZoom), &SetZoom::window_id,
      [this](const BrowserWindowPtr& window, const SetZoom& m) {
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnSetZoom(window, m.zoom_level()); });
      });
  SubscribeWindow<SetScrollPosition>(
      ToId(BrowserMessageId::SetScrollPosition), &SetScrollPosition::window_id,
      [this](const BrowserWindowPtr& window, const SetScrollPosition& m) {
        // An absent position is -1, "leave it as it is", unlike the schema default 0.
        const int32_t top = m.has_scroll_top() ? m.scroll_top() : -1;
        // The has_ check is what tells a sent 0 from a missing field. A request with only
        // scroll_left 40 gives top -1 and left 40, while a sent 0 stays 0.
        const int32_t left = m.has_scroll_left() ? m.scroll_left() : -1;
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnSetScrollPosition(window, top, left); });
      });
  SubscribeWindow<ClearCookies>(
      ToId(BrowserMessageId::ClearCookies), &ClearCookies::window_id,
      [this](const BrowserWindowPtr& window, const ClearCookies& m) {
        NotifyBrowser(
            [&](BrowserSourceListener& l) { l.OnClearCookies(window, m.delete_session_cookies()); });
      });
  SubscribeWindow<ClearCache>(
      ToId(BrowserMessageId::ClearCache), &ClearCache::window_id,
      [this](const BrowserWindowPtr& window, const ClearCache&) {
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnClearCache(window); });
      });
  SubscribeGlobal<GetCookie>(
      ToId(BrowserMessageId::GetCookie), [this](const GetCookie& m, const ipc::Header&) {
        // Only three of the four fields are passed on. The fourth, value, is filled in by
        // SendCookieReply, which answers with the same message type and id.
        NotifyBrowser(
            [&](BrowserSourceListener& l) { l.OnGetCookie(m.name(), m.url(), m.secure_only()); });
      });
  SubscribeGlobal<SetCookie>(
      ToId(BrowserMessageId::SetCookie), [this](const SetCookie& m, const ipc::Header&) {
        const SetCookieInfo info = MakeSetCookieInfo(m);
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnSetCookie(info); });
      });
  SubscribeGlobal<AddWhitelistEntry>(
      ToId(BrowserMessageId::AddWhitelistEntry),
      [this](const AddWhitelistEntry& m, const ipc::Header&) {
        const AddWhitelistEntryInfo info = MakeAddWhitelistEntryInfo(m);
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnAddWhitelistEntry(info); });
      });
  SubscribeWindow<RegisterJavaScriptFunction>(
      ToId(BrowserMessageId::RegisterJavaScriptFunction), &RegisterJavaScriptFunction::window_id,
      [this](const BrowserWindowPtr& window, const RegisterJavaScriptFunction& m) {
        NotifyBrowser([&](BrowserSourceListener& l) {
          l.OnRegisterJavaScriptFunction(window, m.name(), m.flag(), m.object_name());
        });
      });
  SubscribeWindow<RegisterJavaScriptData>(
      ToId(BrowserMessageId::RegisterJavaScriptData), &RegisterJavaScriptData::window_id,
      [this](const BrowserWindowPtr& window, const RegisterJavaScriptData& m) {
        const RegisterJavaScriptDataInfo info = MakeRegisterJavaScriptDataInfo(m);
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnRegisterJavaScriptData(window, info); });
      });
  SubscribeWindow<JavaScriptFunctionResult>(
      ToId(BrowserMessageId::JavaScriptFunctionResult), &JavaScriptFunctionResult::window_id,
      [this](const BrowserWindowPtr& window, const JavaScriptFunctionResult& m) {
        NotifyBrowser([&](BrowserSourceListener& l) {
          l.OnJavaScriptFunctionResult(window, m.callback_id(), m.result(), m.is_json());
        });
      });
  // The full name is required: inside this class, plain CreateWindow finds the member functions
  // before the message type.
  SubscribeGlobal<kova::scene::browser::CreateWindow>(
      ToId(BrowserMessageId::CreateWindow),
      [this](const kova::scene::browser::CreateWindow& m, const ipc::Header& header) {
        // The one request that keeps its header: its request id comes back with the window.
        const SceneRect bounds{m.top(), m.left(), m.bottom(), m.right()};
        const ImageBufferHeader buffer = BufferOf(m.has_buffer(), m.buffer());
        const CreateWindowInfo info = MakeCreateWindowInfo(m);
        // The id is copied out as a plain number, so a listener may keep it after the header is
        // gone and pass it to CreateWindow later.
        const uint32_t requestId = ipc::GetRequestId(header);
        NotifyBrowser(
            [&](BrowserSourceListener& l) { l.OnCreateWindow(bounds, buffer, info, requestId); });
      });
  // This only passes the request on. Nothing here closes the window or takes it out of the map;
  // that is left to whoever holds it.
  SubscribeWindow<DestroyWindow>(
      ToId(BrowserMessageId::DestroyWindow), &DestroyWindow::window_id,
      [this](const BrowserWindowPtr& window, const DestroyWindow&) {
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnDestroyWindow(window); });
      });
  SubscribeWindow<MoveWindow>(
      ToId(BrowserMessageId::MoveWindow), &MoveWindow::window_id,
      [this](const BrowserWindowPtr& window, const MoveWindow& m) {
        // The order is top, left, bottom, right. All four are plain numbers, so a swapped pair
        // would still compile. As with DestroyWindow, the window itself is not changed here; the
        // listener gets the new bounds and acts on them.
        const SceneRect bounds{m.top(), m.left(), m.bottom(), m.right()};
        const ImageBufferHeader buffer = BufferOf(m.has_buffer(), m.buffer());
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnMoveWindow(window, bounds, buffer); });
      });
  SubscribeWindow<AddHeader>(
      ToId(BrowserMessageId::AddHeader), &AddHeader::window_id,
      [this](const BrowserWindowPtr& window, const AddHeader& m) {
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnAddHeader(window, m.name(), m.value()); });
      });
  SubscribeWindow<RemoveHeader>(
      ToId(BrowserMessageId::RemoveHeader), &RemoveHeader::window_id,
      [this](const BrowserWindowPtr& window, const RemoveHeader& m) {
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnRemoveHeader(window, m.name()); });
      });
  // The input-method ids come from an enum of their own, but these handlers share the endpoint,
  // the window lookup and the listeners with the browser requests.
  SubscribeWindow<IMEToggle>(
      ToId(IMEMessageId::IMEToggle), &IMEToggle::window_id,
      [this](const BrowserWindowPtr& window, const IMEToggle& m) {
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnIMEToggle(window, m.enabled()); });
      });
  SubscribeWindow<IMESetComposition>(
      ToId(IMEMessageId::IMESetComposition), &IMESetComposition::window_id,
      [this](const BrowserWindowPtr& window, const IMESetComposition& m) {
        const IMESetCompositionInfo info = MakeIMESetCompositionInfo(m);
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnIMESetComposition(window, info); });
      });
  SubscribeWindow<IMEConfirmComposition>(
      ToId(IMEMessageId::IMEConfirmComposition), &IMEConfirmComposition::window_id,
      [this](const BrowserWindowPtr& window, const IMEConfirmComposition& m) {
        const IMEConfirmCompositionInfo info = MakeIMEConfirmCompositionInfo(m);
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnIMEConfirmComposition(window, info); });
      });
  SubscribeWindow<IMECancelComposition>(
      ToId(IMEMessageId::IMECancelComposition), &IMECancelComposition::window_id,
      [this](const BrowserWindowPtr& window, const IMECancelComposition&) {
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnIMECancelComposition(window); });
      });
  SubscribeWindow<SetAudioMuted>(
      ToId(BrowserMessageId::SetAudioMuted), &SetAudioMuted::window_id,
      [this](const BrowserWindowPtr& window, const SetAudioMuted& m) {
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnSetAudioMuted(window, m.muted()); });
      });
  SubscribeWindow<SetAudioVolume>(
      ToId(BrowserMessageId::SetAudioVolume), &SetAudioVolume::window_id,
      [this](const BrowserWindowPtr& window, const SetAudioVolume& m) {
        NotifyBrowser([&](BrowserSourceListener& l) { l.OnSetAudioVolume(window, m.volume()); });
      });
}

// The base's pump runs first, so a window that starts to hold reports during dispatch is already
// listed when the loop below runs. The pump's result is kept and returned unchanged.
bool BrowserSourceImpl::Update() {
  const bool result = SourceImpl::Update();
  // Reports a window's bounds held back go out once their second is over. A listed window is
  // not listed again, so sending them leaves the list as it is.
  for (size_t i = 0; i < holdingWindows_.size();) {
    // The lock gives a strong reference for this round, so the window cannot be destroyed while it
    // sends. It is null when the window has been released, and the entry is then dropped.
    std::shared_ptr<BrowserSourceWindowImpl> window = holdingWindows_[i].lock();
    // A true result means the window still holds something back and must stay listed for the next
    // pump.
    if (window && window->SendHeldReports()) {
      ++i;
    } else {
      // Fills the gap with the last entry instead of shifting the rest; the order of the list does
      // not matter. The index stays put so that the moved entry gets its turn too: with A, B, C
      // and A finished, the list becomes C, B and C is looked at next.
      holdingWindows_[i] = std::move(holdingWindows_.back());
      holdingWindows_.pop_back();
    }
  }
  return result;
}

// Fulfils the BrowserSource interface with the scene source's own sender; the qualified call keeps
// it from calling itself.
void BrowserSourceImpl::SendSceneSetupReply(const SceneSetupResult& result) {
  SourceImpl::SendSceneSetupReply(result);
}

// Calling every setter marks all four fields as present, so an empty value still goes out as a
// field and not as a missing one.
void BrowserSourceImpl::SendCookieReply(const std::string& name, const std::string& url,
                                        bool secureOnly, const std::string& value) {
  GetCookie message;
  message.set_name(name);
  message.set_url(url);
  message.set_secure_only(secureOnly);
  message.set_value(value);
  // The last argument is the request id, and 0 sends none. The host therefore has only the
  // repeated name, url and secure flag to match the answer to its question.
  rendezvous().Send(kSceneServiceId, ToId(BrowserMessageId::GetCookie), message, 0);
}

// The report callback is stored in the window and captures it weakly. A strong pointer there would
// make the window own itself and never be released.
std::shared_ptr<BrowserSourceWindowImpl> BrowserSourceImpl::MakeWindow(const SceneRect& bounds) {
  const uint32_t id = TakeWindowId();
  auto window =
      std::make_shared<BrowserSourceWindowImpl>(connectionSlot(), bounds, id, MakeOnClosed());
  AddWindowToMap(window);
  // The source outlives its windows.
  window->SetOnReportHeld(
      [this, weak = std::weak_ptr(window)] { holdingWindows_.push_back(weak); });
  return window;
}

// The window is in the map before its id is announced, so a request that names the new id finds
// it. All four bounds are set even when they are 0, so the host sees them as present.
void BrowserSourceImpl::CreateWindow(std::shared_ptr<BrowserSourceWindow>& out,
                                     const SceneRect& bounds, uint32_t requestId) {
  std::shared_ptr<BrowserSourceWindowImpl> window = MakeWindow(bounds);
  SceneWindowCreated message;
  message.set_top(bounds.top);
  message.set_left(bounds.left);
  message.set_bottom(bounds.bottom);
  message.set_right(bounds.right);
  message.set_window_id(window->GetId());
  rendezvous().Send(kSceneServiceId, ToId(SceneMessageId::SceneWindowCreated),
                    message, requestId);
  // Assigned last, after the announcement. If the caller's pointer held an earlier window, that
  // reference is dropped only here.
  out = std::move(window);
}

// Both registries get the same object: the browser one serves NotifyBrowser, the base's one the
// scene messages. They must be kept in step, because an entry left in either would still be called
// and would keep the listener alive.
void BrowserSourceImpl::AddListener(const std::shared_ptr<BrowserSourceListener>& listener) {
  browserListeners_.Add(listener);
  SourceImpl::AddListener(listener);
}

void BrowserSourceImpl::RemoveListener(const std::shared_ptr<BrowserSourceListener>& listener) {
  browserListeners_.Remove(listener);
  SourceImpl::RemoveListener(listener);
}

void BrowserSourceImpl::FindWindowAndCall(
    uint32_t windowId, const std::function<void(const BrowserWindowPtr&)>& function) {
  // Calling an empty std::function would throw, so there is nothing to look up for one.
  if (!function) return;
  SourceImpl::FindWindowAndCall(windowId, [&](const std::shared_ptr<SourceWindowImpl>& window) {
    // The map also holds the plain scene windows of a set-up's create_window; those are no
    // browser windows and take no browser request.
    std::shared_ptr<BrowserSourceWindowImpl> browserWindow =
        std::dynamic_pointer_cast<BrowserSourceWindowImpl>(window);
    // The request is dropped without an answer, just as for an id that is not open.
    if (!browserWindow) return;
    // The callback takes a pointer to the BrowserSourceWindow interface. Converting into a local
    // by move gives it one that holds the window until the call returns, even if the listener
    // drops its own reference meanwhile.
    const BrowserWindowPtr view = std::move(browserWindow);
    function(view);
  });
}

}  // namespace kova::scene::browser
