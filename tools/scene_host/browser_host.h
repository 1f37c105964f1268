#pragma once

// The browser and input-method messages of the reference scene host: one typed sender for each
// of the 26 requests a host sends to a browser source, and one typed callback for each of the
// 18 messages a browser source sends back. Senders take the plain records of
// scene/browser/request_records.h where a request has many fields, and send every member. It rides on a Host through the host's extension
// points (Send, NextRequestId, SetMessageHandler) and keeps no state of its own.
//
// Threads: none. Callbacks come from inside Host::Update/Run on the pumping thread; a listener
// may send from inside a callback.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/scene_rect.h"
#include "proto/browser/browser.pb.h"
#include "proto/browser/ime.pb.h"
#include "scene/browser/request_records.h"
#include "scene/image_buffer.h"
#include "tools/scene_host/host.h"

namespace kova::scene_host {

// What a browser source sends, each message as parsed (presence of every field kept, the
// window in its window_id). Called on the pumping thread; a payload that does not parse is
// dropped before any call. Every operation has an empty default.
class BrowserHostListener {
 public:
  virtual ~BrowserHostListener() = default;
  // Answers and acknowledgements, matched by window id (their request id is 0).
  virtual void OnGetZoomReply(const kova::scene::browser::GetZoom&) {}
  virtual void OnClearCookiesReply(const kova::scene::browser::ClearCookies&) {}
  virtual void OnClearCacheReply(const kova::scene::browser::ClearCache&) {}
  virtual void OnCookieReply(const kova::scene::browser::GetCookie&) {}
  // Page events.
  virtual void OnNavigationStateChanged(const kova::scene::browser::NavigationStateChanged&) {}
  virtual void OnLoadingStatus(const kova::scene::browser::LoadingStatus&) {}
  virtual void OnAddressChange(const kova::scene::browser::AddressChange&) {}
  virtual void OnTitleChange(const kova::scene::browser::TitleChange&) {}
  virtual void OnReceivedMessage(const kova::scene::browser::ReceivedMessage&) {}
  virtual void OnExternalLink(const kova::scene::browser::ExternalLink&) {}
  virtual void OnCallJavaScriptFunction(const kova::scene::browser::CallJavaScriptFunction&) {}
  virtual void OnScrollPositionChange(const kova::scene::browser::ScrollPositionChange&) {}
  virtual void OnPageSizeChange(const kova::scene::browser::PageSizeChange&) {}
  virtual void OnAudioStateChange(const kova::scene::browser::AudioStateChange&) {}
  // Input-method events.
  virtual void OnIMEInputMethodStateChanged(const kova::scene::IMEInputMethodStateChanged&) {}
  virtual void OnIMETextSelectionChanged(const kova::scene::IMETextSelectionChanged&) {}
  virtual void OnIMEInputMethodCancelComposition(
      const kova::scene::IMEInputMethodCancelComposition&) {}
  virtual void OnIMESelectionBoundsChanged(const kova::scene::IMESelectionBoundsChanged&) {}
};

class BrowserHost {
 public:
  // Takes the 18 browser and input-method source messages of `host`. `host` and `listener`
  // (which may be null) must outlive this object.
  BrowserHost(Host& host, BrowserHostListener* listener);
  // Gives the message ids back to the host.
  ~BrowserHost();

  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // The senders. Each sends one request with every field it names set (also at its default);
  // each answers the host's send result (0 when the bytes were accepted) except
  // SendCreateWindow.
  uint32_t SendAddSSLCertificate(const std::string& subjectPattern);
  uint32_t SendAddSSLIssuer(const std::string& issuerName);
  // Sent as filled: the source takes only the fields that are present.
  uint32_t SendInitialize(const kova::scene::browser::Initialize& settings);
  uint32_t SendNavigate(uint32_t windowId, kova::scene::browser::NavigateAction action,
                        const std::string& url);
  uint32_t SendGetZoom(uint32_t windowId);
  uint32_t SendSetZoom(uint32_t windowId, double zoomLevel);
  // A position left out is not sent, which leaves it as it is.
  uint32_t SendSetScrollPosition(uint32_t windowId, std::optional<int32_t> scrollTop,
                                 std::optional<int32_t> scrollLeft);
  uint32_t SendClearCookies(uint32_t windowId, bool deleteSessionCookies);
  uint32_t SendClearCache(uint32_t windowId);
  uint32_t SendGetCookie(const std::string& name, const std::string& url, bool secureOnly);
  uint32_t SendSetCookie(const kova::scene::browser::SetCookieInfo& cookie);
  uint32_t SendAddWhitelistEntry(const std::string& pattern, bool isRegex, uint32_t permissions);
  uint32_t SendRegisterJavaScriptFunction(uint32_t windowId, const std::string& name,
                                          const std::string& objectName, bool flag = true);
  uint32_t SendRegisterJavaScriptData(uint32_t windowId, const std::string& name,
                                      const std::string& value, const std::string& objectName,
                                      bool flag = true);
  uint32_t SendJavaScriptFunctionResult(uint32_t windowId, uint32_t callbackId,
                                        const std::string& result, bool isJson);
  // Sends CreateWindow with a fresh request id and answers that id (0 when the send failed);
  // the source's SceneWindowCreated carries it back. Without `buffer` no buffer field is sent.
  uint32_t SendCreateWindow(const kova::scene::SceneRect& bounds,
                            const std::optional<kova::scene::ImageBufferHeader>& buffer,
                            const kova::scene::browser::CreateWindowInfo& options);
  uint32_t SendDestroyWindow(uint32_t windowId);
  uint32_t SendMoveWindow(uint32_t windowId, const kova::scene::SceneRect& bounds,
                          const std::optional<kova::scene::ImageBufferHeader>& buffer);
  uint32_t SendAddHeader(uint32_t windowId, const std::string& name, const std::string& value);
  uint32_t SendRemoveHeader(uint32_t windowId, const std::string& name);
  uint32_t SendIMEToggle(uint32_t windowId, bool enabled);
  uint32_t SendIMESetComposition(uint32_t windowId,
                                 const kova::scene::browser::IMESetCompositionInfo& composition);
  uint32_t SendIMEConfirmComposition(uint32_t windowId, const std::string& text,
                                     uint32_t rangeStart, uint32_t rangeEnd, bool keepSelection);
  uint32_t SendIMECancelComposition(uint32_t windowId);
  uint32_t SendSetAudioMuted(uint32_t windowId, bool muted);
  uint32_t SendSetAudioVolume(uint32_t windowId, double volume);

 private:
  template <typename T>
  void Take(uint32_t messageId, void (BrowserHostListener::*callback)(const T&));

  Host& host_;
  BrowserHostListener* listener_;
  std::vector<uint32_t> taken_;
};

}  // namespace kova::scene_host
