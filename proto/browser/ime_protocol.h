#pragma once

// Ids of the input-method schema (proto/browser/ime.proto, package kova.scene). The messages
// travel under the scene service id (kSceneServiceId, proto/scene_protocol.h); every message the
// source sends carries request id 0. The enumeration IMEInputMethodState is declared in the
// schema itself.

#include <cstdint>

#include "proto/scene_protocol.h"

namespace kova::scene {

// Message ids: 301 plus the message's place in the schema. IMESelectionBoundsChanged.Rect has no
// id. Every request names its window.
enum class IMEMessageId : uint32_t {
  IMEToggle = 301,                        // host to source
  IMESetComposition = 302,                // host to source
  IMEConfirmComposition = 303,            // host to source
  IMECancelComposition = 304,             // host to source
  IMEInputMethodStateChanged = 305,       // source to host
  IMETextSelectionChanged = 306,          // source to host
  IMEInputMethodCancelComposition = 307,  // source to host
  IMESelectionBoundsChanged = 308,        // source to host
};

}  // namespace kova::scene
