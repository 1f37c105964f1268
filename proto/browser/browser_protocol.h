#pragma once

// Ids and value sets of the browser schema (proto/browser/browser.proto). The messages travel
// under the scene service id (kSceneServiceId, proto/scene_protocol.h) like every scene message;
// the frame header carries the id below, the payload only the serialised message. Every message
// the source sends carries request id 0, answers included; an answer repeats the identifying
// fields of its request instead. The enumerations NavigateAction, LoadingState and
// ReceivedMessageKind are declared in the schema itself.

#include <cstdint>

#include "proto/scene_protocol.h"

namespace kova::scene::browser {

// Message ids: 100 plus the message's place in the schema, BufferDimensions (no id) left out.
// "global" requests name no window; every other request names one.
enum class BrowserMessageId : uint32_t {
  AddSSLCertificate = 101,           // host to source, global
  AddSSLIssuer = 102,                // host to source, global
  Initialize = 103,                  // host to source, global
  Navigate = 104,                    // host to source
  GetZoom = 105,                     // both: request and its answer
  SetZoom = 106,                     // host to source
  ClearCookies = 107,                // both: request and its acknowledgement
  NavigationStateChanged = 108,      // source to host
  LoadingStatus = 109,               // source to host
  AddressChange = 110,               // source to host
  TitleChange = 111,                 // source to host
  ReceivedMessage = 112,             // source to host
  ExternalLink = 113,                // source to host
  ClearCache = 114,                  // both (the acknowledgement is never sent)
  AddWhitelistEntry = 115,           // host to source, global
  RegisterJavaScriptFunction = 116,  // host to source
  CallJavaScriptFunction = 117,      // source to host
  JavaScriptFunctionResult = 118,    // host to source
  RegisterJavaScriptData = 119,      // host to source
  CreateWindow = 120,                // host to source, global; its request id comes back
  DestroyWindow = 121,               // host to source
  GetCookie = 122,                   // both, global: request and its answer
  SetCookie = 123,                   // host to source, global
  MoveWindow = 124,                  // host to source
  AddHeader = 125,                   // host to source
  RemoveHeader = 126,                // host to source
  SetScrollPosition = 127,           // host to source
  ScrollPositionChange = 128,        // source to host
  PageSizeChange = 129,              // source to host (never sent by the source)
  SetAudioMuted = 130,               // host to source
  SetAudioVolume = 131,              // host to source
  AudioStateChange = 132,            // source to host
};

// Codes of `kind` of ExternalLink. The field is a plain uint32, so a reader keeps any value.
enum class ExternalLinkKind : uint32_t {
  BlockedNavigation = 0,  // a main-frame navigation the whitelist refused
  Popup = 1,              // the page asked for a new window
};

}  // namespace kova::scene::browser
