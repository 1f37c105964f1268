/*
 * Turns typed browser and input-method calls into protobuf messages on a Host, and turns the
 * source's messages of those kinds back into typed listener calls. The constructor registers a
 * handler for each incoming message id through Take, and the destructor withdraws the ids that
 * were obtained. In the other direction a sender fills a message and passes it to Host::Send,
 * which reports a result at once; an answer from the source comes later, through a listener
 * callback. No request is remembered here, so the caller matches answers to requests.
 */
#include "tools/scene_host/browser_host.h"

#include <climits>

#include "proto/browser/browser_protocol.h"
#include "proto/browser/ime_protocol.h"

namespace kova::scene_host {
namespace {

namespace b = kova::scene::browser;
using b::BrowserMessageId;
using kova::scene::IMEMessageId;
using kova::scene::SceneRect;

// The two overloads bring both enums into the host's single number space for message ids. A value
// of some other enum type does not compile here.
constexpr uint32_t Num(BrowserMessageId id) { return static_cast<uint32_t>(id); }
constexpr uint32_t Num(IMEMessageId id) { return static_cast<uint32_t>(id); }

// Copies the three numbers as they are; the pitch is not derived from the width. Callers pass
// mutable_buffer(), which already marks the sub-message as present, so call this only when a
// buffer is really meant.
void FillBuffer(const kova::scene::ImageBufferHeader& buffer, b::BufferDimensions* out) {
  out->set_width(buffer.width);
  out->set_height(buffer.height);
  out->set_pitch(buffer.pitch);
}

}  // namespace

// Adapts a listener method to the host's untyped handler: bytes in, parsed T out. The handler
// keeps this object's address, which is why the class cannot be copied and why the destructor has
// to withdraw every handler. The template can live in this file because it is private and used
// only by the constructor.
template <typename T>
void BrowserHost::Take(uint32_t messageId, void (BrowserHostListener::*callback)(const T&)) {
  // The host refuses ids it handles itself. For other ids a new handler replaces the old one, so a
  // Host should carry one BrowserHost at a time: a second would take over the ids, and destroying
  // either would remove them.
  const bool taken = host_.SetMessageHandler(
      messageId, [this, callback](const void* data, uint64_t size, uint32_t) {
        T message;
        // ParseFromArray takes an int length, so a size above INT_MAX is dropped before the cast
        // could change its value.
        if (size > INT_MAX || !message.ParseFromArray(data, static_cast<int>(size))) return;
        // The listener may be null; the message is then parsed and discarded. The reference handed
        // over is valid only during the call, since the message is local to the handler.
        if (listener_) (listener_->*callback)(message);
      });
  // Refused ids stay off the list, so the destructor never clears something this object did not
  // register.
  if (taken) taken_.push_back(messageId);
}

// Registration order does not matter, but the ids must differ: two equal numbers would leave only
// the later handler in the host's table. An incoming id that nobody takes is ignored by the host.
BrowserHost::BrowserHost(Host& host, BrowserHostListener* listener)
    : host_(host), listener_(listener) {
  using L = BrowserHostListener;
  // This and the next three answers use the same id and message type as their requests; the
  // direction alone tells them apart.
  Take<b::GetZoom>(Num(BrowserMessageId::GetZoom), &L::OnGetZoomReply);
  Take<b::ClearCookies>(Num(BrowserMessageId::ClearCookies), &L::OnClearCookiesReply);
  Take<b::ClearCache>(Num(BrowserMessageId::ClearCache), &L::OnClearCacheReply);
  Take<b::GetCookie>(Num(BrowserMessageId::GetCookie), &L::OnCookieReply);
  Take<b::NavigationStateChanged>(Num(BrowserMessageId::NavigationStateChanged),
                                  &L::OnNavigationStateChanged);
  Take<b::LoadingStatus>(Num(BrowserMessageId::LoadingStatus), &L::OnLoadingStatus);
  Take<b::AddressChange>(Num(BrowserMessageId::AddressChange), &L::OnAddressChange);
  Take<b::TitleChange>(Num(BrowserMessageId::TitleChange), &L::OnTitleChange);
  Take<b::ReceivedMessage>(Num(BrowserMessageId::ReceivedMessage), &L::OnReceivedMessage);
  Take<b::ExternalLink>(Num(BrowserMessageId::ExternalLink), &L::OnExternalLink);
  Take<b::CallJavaScriptFunction>(Num(BrowserMessageId::CallJavaScriptFunction),
                                  &L::OnCallJavaScriptFunction);
  Take<b::ScrollPositionChange>(Num(BrowserMessageId::ScrollPositionChange),
                                &L::OnScrollPositionChange);
  Take<b::PageSizeChange>(Num(BrowserMessageId::PageSizeChange), &L::OnPageSizeChange);
  Take<b::AudioStateChange>(Num(BrowserMessageId::AudioStateChange), &L::OnAudioStateChange);
  // Input-method ids come from a second enum but go into the same handler table as the browser
  // ids.
  Take<kova::scene::IMEInputMethodStateChanged>(Num(IMEMessageId::IMEInputMethodStateChanged),
                                                &L::OnIMEInputMethodStateChanged);
  Take<kova::scene::IMETextSelectionChanged>(Num(IMEMessageId::IMETextSelectionChanged),
                                             &L::OnIMETextSelectionChanged);
  Take<kova::scene::IMEInputMethodCancelComposition>(
      Num(IMEMessageId::IMEInputMethodCancelComposition), &L::OnIMEInputMethodCancelComposition);
  Take<kova::scene::IMESelectionBoundsChanged>(Num(IMEMessageId::IMESelectionBoundsChanged),
                                               &L::OnIMESelectionBoundsChanged);
}

// A null function makes the host erase the entry. Without this the host would later call a handler
// that points at a destroyed object, so the host must still be alive here.
BrowserHost::~BrowserHost() {
  for (uint32_t id : taken_) host_.SetMessageHandler(id, nullptr);
}

uint32_t BrowserHost::SendAddSSLCertificate(const std::string& subjectPattern) {
  b::AddSSLCertificate m;
  m.set_subject_pattern(subjectPattern);
  // Request id 0 means that no id ties an answer to this request; NextRequestId never hands out 0.
  // The senders below do the same, except SendCreateWindow.
  return host_.Send(Num(BrowserMessageId::AddSSLCertificate), m, 0);
}

uint32_t BrowserHost::SendAddSSLIssuer(const std::string& issuerName) {
  b::AddSSLIssuer m;
  m.set_issuer_name(issuerName);
  return host_.Send(Num(BrowserMessageId::AddSSLIssuer), m, 0);
}

// Sends the caller's message untouched, so a field left unset stays absent, unlike in the senders
// that fill a message themselves.
uint32_t BrowserHost::SendInitialize(const b::Initialize& settings) {
  return host_.Send(Num(BrowserMessageId::Initialize), settings, 0);
}

uint32_t BrowserHost::SendNavigate(uint32_t windowId, b::NavigateAction action,
                                   const std::string& url) {
  b::Navigate m;
  m.set_action(action);
  // Set for every action, so an action that needs no address still carries an empty url field.
  m.set_url(url);
  m.set_window_id(windowId);
  return host_.Send(Num(BrowserMessageId::Navigate), m, 0);
}

// The return value is the send result, not the zoom. The zoom arrives later in OnGetZoomReply.
uint32_t BrowserHost::SendGetZoom(uint32_t windowId) {
  b::GetZoom m;
  m.set_window_id(windowId);
  return host_.Send(Num(BrowserMessageId::GetZoom), m, 0);
}

uint32_t BrowserHost::SendSetZoom(uint32_t windowId, double zoomLevel) {
  b::SetZoom m;
  m.set_zoom_level(zoomLevel);
  m.set_window_id(windowId);
  return host_.Send(Num(BrowserMessageId::SetZoom), m, 0);
}

// Each position is optional on its own. With scrollTop 0 and no scrollLeft, the message carries an
// explicit 0 for the top and no left field, so 0 and "leave it" stay distinct.
uint32_t BrowserHost::SendSetScrollPosition(uint32_t windowId, std::optional<int32_t> scrollTop,
                                            std::optional<int32_t> scrollLeft) {
  b::SetScrollPosition m;
  if (scrollTop) m.set_scroll_top(*scrollTop);
  if (scrollLeft) m.set_scroll_left(*scrollLeft);
  m.set_window_id(windowId);
  return host_.Send(Num(BrowserMessageId::SetScrollPosition), m, 0);
}

// A result of 0 says only that the bytes were accepted; the source's acknowledgement comes through
// OnClearCookiesReply.
uint32_t BrowserHost::SendClearCookies(uint32_t windowId, bool deleteSessionCookies) {
  b::ClearCookies m;
  m.set_delete_session_cookies(deleteSessionCookies);
  m.set_window_id(windowId);
  return host_.Send(Num(BrowserMessageId::ClearCookies), m, 0);
}

uint32_t BrowserHost::SendClearCache(uint32_t windowId) {
  b::ClearCache m;
  m.set_window_id(windowId);
  return host_.Send(Num(BrowserMessageId::ClearCache), m, 0);
}

// Takes no window id, unlike SendGetZoom. The answer arrives in OnCookieReply.
uint32_t BrowserHost::SendGetCookie(const std::string& name, const std::string& url,
                                    bool secureOnly) {
  b::GetCookie m;
  m.set_name(name);
  m.set_url(url);
  m.set_secure_only(secureOnly);
  return host_.Send(Num(BrowserMessageId::GetCookie), m, 0);
}

// Every member is sent, so an empty domain or path and a zero expiry go out as present values
// instead of being left out.
uint32_t BrowserHost::SendSetCookie(const b::SetCookieInfo& cookie) {
  b::SetCookie m;
  m.set_url(cookie.url);
  m.set_name(cookie.name);
  m.set_value(cookie.value);
  m.set_domain(cookie.domain);
  m.set_path(cookie.path);
  m.set_expires(cookie.expires);
  m.set_http_only(cookie.httpOnly);
  m.set_secure(cookie.secure);
  return host_.Send(Num(BrowserMessageId::SetCookie), m, 0);
}

uint32_t BrowserHost::SendAddWhitelistEntry(const std::string& pattern, bool isRegex,
                                            uint32_t permissions) {
  b::AddWhitelistEntry m;
  m.set_pattern(pattern);
  m.set_is_regex(isRegex);
  m.set_permissions(permissions);
  return host_.Send(Num(BrowserMessageId::AddWhitelistEntry), m, 0);
}

// Calls from the source come back through OnCallJavaScriptFunction.
uint32_t BrowserHost::SendRegisterJavaScriptFunction(uint32_t windowId, const std::string& name,
                                                     const std::string& objectName, bool flag) {
  b::RegisterJavaScriptFunction m;
  m.set_name(name);
  m.set_flag(flag);
  m.set_object_name(objectName);
  m.set_window_id(windowId);
  return host_.Send(Num(BrowserMessageId::RegisterJavaScriptFunction), m, 0);
}

// The value travels as plain text; nothing is quoted, escaped or converted here.
uint32_t BrowserHost::SendRegisterJavaScriptData(uint32_t windowId, const std::string& name,
                                                 const std::string& value,
                                                 const std::string& objectName, bool flag) {
  b::RegisterJavaScriptData m;
  m.set_name(name);
  m.set_value(value);
  m.set_flag(flag);
  m.set_object_name(objectName);
  m.set_window_id(windowId);
  return host_.Send(Num(BrowserMessageId::RegisterJavaScriptData), m, 0);
}

// No table of open calls is kept, so the caller must supply the callback id and window id itself.
// isJson is passed on without looking at the result text.
uint32_t BrowserHost::SendJavaScriptFunctionResult(uint32_t windowId, uint32_t callbackId,
                                                   const std::string& result, bool isJson) {
  b::JavaScriptFunctionResult m;
  m.set_callback_id(callbackId);
  m.set_result(result);
  m.set_window_id(windowId);
  m.set_is_json(isJson);
  return host_.Send(Num(BrowserMessageId::JavaScriptFunctionResult), m, 0);
}

// Success reads the other way round from the other senders: non-zero is good. If the id drawn is
// 7, a send result of 0 returns 7 and any other result returns 0.
uint32_t BrowserHost::SendCreateWindow(const SceneRect& bounds,
                                       const std::optional<kova::scene::ImageBufferHeader>& buffer,
                                       const b::CreateWindowInfo& options) {
  b::CreateWindow m;
  m.set_top(bounds.top);
  m.set_left(bounds.left);
  m.set_bottom(bounds.bottom);
  m.set_right(bounds.right);
  // mutable_buffer() would create the sub-message even if nothing were filled in, so it is called
  // only when there is a buffer.
  if (buffer) FillBuffer(*buffer, m.mutable_buffer());
  m.set_transparent(options.transparent);
  m.set_report_scroll(options.reportScroll);
  m.set_local_storage(options.localStorage);
  m.set_auxiliary_height(options.auxiliaryHeight);
  m.set_extra(options.extra);
  m.set_auxiliary_url(options.auxiliaryUrl);
  // The id is used up even when the send fails, so gaps in the numbering are normal.
  const uint32_t requestId = host_.NextRequestId();
  return host_.Send(Num(BrowserMessageId::CreateWindow), m, requestId) == 0 ? requestId : 0;
}

// The host's window map does not change here; the entry goes when the source reports
// SceneWindowDestroyed.
uint32_t BrowserHost::SendDestroyWindow(uint32_t windowId) {
  b::DestroyWindow m;
  m.set_window_id(windowId);
  return host_.Send(Num(BrowserMessageId::DestroyWindow), m, 0);
}

// Leaves the host's stored bounds alone; they follow when the source reports SceneWindowUpdated.
// Without a buffer the field is absent rather than filled with zeros.
uint32_t BrowserHost::SendMoveWindow(uint32_t windowId, const SceneRect& bounds,
                                     const std::optional<kova::scene::ImageBufferHeader>& buffer) {
  b::MoveWindow m;
  m.set_window_id(windowId);
  m.set_top(bounds.top);
  m.set_left(bounds.left);
  m.set_bottom(bounds.bottom);
  m.set_right(bounds.right);
  if (buffer) FillBuffer(*buffer, m.mutable_buffer());
  return host_.Send(Num(BrowserMessageId::MoveWindow), m, 0);
}

uint32_t BrowserHost::SendAddHeader(uint32_t windowId, const std::string& name,
                                    const std::string& value) {
  b::AddHeader m;
  m.set_name(name);
  m.set_value(value);
  m.set_window_id(windowId);
  return host_.Send(Num(BrowserMessageId::AddHeader), m, 0);
}

// The header is identified by window and name; no value is sent to compare.
uint32_t BrowserHost::SendRemoveHeader(uint32_t windowId, const std::string& name) {
  b::RemoveHeader m;
  m.set_name(name);
  m.set_window_id(windowId);
  return host_.Send(Num(BrowserMessageId::RemoveHeader), m, 0);
}

uint32_t BrowserHost::SendIMEToggle(uint32_t windowId, bool enabled) {
  kova::scene::IMEToggle m;
  m.set_enabled(enabled);
  m.set_window_id(windowId);
  return host_.Send(Num(IMEMessageId::IMEToggle), m, 0);
}

// Offsets and colour travel as given; nothing here converts them or compares them with the length
// of the text.
uint32_t BrowserHost::SendIMESetComposition(uint32_t windowId,
                                            const b::IMESetCompositionInfo& composition) {
  kova::scene::IMESetComposition m;
  m.set_text(composition.text);
  m.set_underline_start(composition.underlineStart);
  m.set_underline_end(composition.underlineEnd);
  m.set_selection_start(composition.selectionStart);
  m.set_selection_end(composition.selectionEnd);
  m.set_underline_color(composition.underlineColor);
  m.set_underline_thick(composition.underlineThick);
  m.set_window_id(windowId);
  return host_.Send(Num(IMEMessageId::IMESetComposition), m, 0);
}

uint32_t BrowserHost::SendIMEConfirmComposition(uint32_t windowId, const std::string& text,
                                                uint32_t rangeStart, uint32_t rangeEnd,
                                                bool keepSelection) {
  kova::scene::IMEConfirmComposition m;
  m.set_text(text);
  m.set_range_start(rangeStart);
  m.set_range_end(rangeEnd);
  m.set_keep_selection(keepSelection);
  m.set_window_id(windowId);
  return host_.Send(Num(IMEMessageId::IMEConfirmComposition), m, 0);
}

// The host's own cancel request. A cancel that starts at the source is a different message and
// arrives in OnIMEInputMethodCancelComposition.
uint32_t BrowserHost::SendIMECancelComposition(uint32_t windowId) {
  kova::scene::IMECancelComposition m;
  m.set_window_id(windowId);
  return host_.Send(Num(IMEMessageId::IMECancelComposition), m, 0);
}

// Mute and volume are separate messages, so neither sender touches the other's value.
uint32_t BrowserHost::SendSetAudioMuted(uint32_t windowId, bool muted) {
  b::SetAudioMuted m;
  m.set_window_id(windowId);
  m.set_muted(muted);
  return host_.Send(Num(BrowserMessageId::SetAudioMuted), m, 0);
}

uint32_t BrowserHost::SendSetAudioVolume(uint32_t windowId, double volume) {
  b::SetAudioVolume m;
  m.set_window_id(windowId);
  m.set_volume(volume);
  return host_.Send(Num(BrowserMessageId::SetAudioVolume), m, 0);
}

}  // namespace kova::scene_host
