#pragma once

// What the browser source tells the browser host: the seven scene operations it inherits, then
// one operation for each of the 26 browser and input-method requests a host sends. Every
// operation has an empty default body, so a listener overrides only what it handles.
//
// Calls happen on the thread that pumps the source, inside BrowserSource::Update, in the order
// the requests arrived. Strings are UTF-8. Strings, records, rectangles and buffer headers are
// valid only for the duration of the call; a listener that keeps one copies it. A window
// argument is the open window the request named, held by the source for the duration of the
// call; requests for windows that are not open never reach a listener.
//
// Listeners are held by shared pointers in both of the source's registries; the destructor is
// the scene listener's (virtual).
//
// An absent field gives its schema default (0, false, empty; true for the two `flag` fields),
// except where an operation says otherwise.

#include <cstdint>
#include <memory>
#include <string>

#include "base/scene_rect.h"
#include "scene/browser/request_records.h"
#include "scene/image_buffer.h"
#include "scene/source.h"

namespace kova::scene::browser {

class BrowserSourceWindow;

using BrowserWindowPtr = std::shared_ptr<BrowserSourceWindow>;

class BrowserSourceListener : public kova::scene::SourceListener {
 public:
  // AddSSLCertificate (101), global.
  virtual void OnAddSSLCertificate(const std::string& /*subjectPattern*/) {}
  // AddSSLIssuer (102), global.
  virtual void OnAddSSLIssuer(const std::string& /*issuerName*/) {}
  // Initialize (103), global; the record holds only the fields present over its defaults.
  virtual void OnInitialize(const InitializeInfo&) {}
  // Navigate (104).
  virtual void OnNavigate(const BrowserWindowPtr&, const NavigateInfo&) {}
  // GetZoom (105): the host asks for the zoom level; a request's zoom_level is not read.
  virtual void OnGetZoom(const BrowserWindowPtr&) {}
  // SetZoom (106).
  virtual void OnSetZoom(const BrowserWindowPtr&, double /*zoomLevel*/) {}
  // SetScrollPosition (127): each position is -1 when its field is absent.
  virtual void OnSetScrollPosition(const BrowserWindowPtr&, int32_t /*scrollTop*/,
                                   int32_t /*scrollLeft*/) {}
  // ClearCookies (107).
  virtual void OnClearCookies(const BrowserWindowPtr&, bool /*deleteSessionCookies*/) {}
  // GetCookie (122), global; the answer goes out through BrowserSource::SendCookieReply. A
  // request's value is not read.
  virtual void OnGetCookie(const std::string& /*name*/, const std::string& /*url*/,
                           bool /*secureOnly*/) {}
  // SetCookie (123), global.
  virtual void OnSetCookie(const SetCookieInfo&) {}
  // ClearCache (114).
  virtual void OnClearCache(const BrowserWindowPtr&) {}
  // AddWhitelistEntry (115), global.
  virtual void OnAddWhitelistEntry(const AddWhitelistEntryInfo&) {}
  // RegisterJavaScriptFunction (116): flag is true when its field is absent.
  virtual void OnRegisterJavaScriptFunction(const BrowserWindowPtr&, const std::string& /*name*/,
                                            bool /*flag*/, const std::string& /*objectName*/) {}
  // RegisterJavaScriptData (119).
  virtual void OnRegisterJavaScriptData(const BrowserWindowPtr&, const RegisterJavaScriptDataInfo&) {}
  // JavaScriptFunctionResult (118).
  virtual void OnJavaScriptFunctionResult(const BrowserWindowPtr&, uint32_t /*callbackId*/,
                                          const std::string& /*result*/, bool /*isJson*/) {}
  // CreateWindow (120), global: the window does not exist yet. The buffer is all 0 when the
  // request has none; requestId is that of the request's frame header (0 when it has none) and
  // is meant to be handed to BrowserSource::CreateWindow, so the host can match the answer.
  virtual void OnCreateWindow(const SceneRect& /*bounds*/, const ImageBufferHeader& /*buffer*/,
                              const CreateWindowInfo&, uint32_t /*requestId*/) {}
  // DestroyWindow (121).
  virtual void OnDestroyWindow(const BrowserWindowPtr&) {}
  // MoveWindow (124): the buffer is all 0 when the request has none.
  virtual void OnMoveWindow(const BrowserWindowPtr&, const SceneRect& /*bounds*/,
                            const ImageBufferHeader& /*buffer*/) {}
  // AddHeader (125).
  virtual void OnAddHeader(const BrowserWindowPtr&, const std::string& /*name*/,
                           const std::string& /*value*/) {}
  // RemoveHeader (126).
  virtual void OnRemoveHeader(const BrowserWindowPtr&, const std::string& /*name*/) {}
  // IMEToggle (301).
  virtual void OnIMEToggle(const BrowserWindowPtr&, bool /*enabled*/) {}
  // IMESetComposition (302).
  virtual void OnIMESetComposition(const BrowserWindowPtr&, const IMESetCompositionInfo&) {}
  // IMEConfirmComposition (303).
  virtual void OnIMEConfirmComposition(const BrowserWindowPtr&, const IMEConfirmCompositionInfo&) {}
  // IMECancelComposition (304).
  virtual void OnIMECancelComposition(const BrowserWindowPtr&) {}
  // SetAudioMuted (130).
  virtual void OnSetAudioMuted(const BrowserWindowPtr&, bool /*muted*/) {}
  // SetAudioVolume (131).
  virtual void OnSetAudioVolume(const BrowserWindowPtr&, double /*volume*/) {}
};

}  // namespace kova::scene::browser
