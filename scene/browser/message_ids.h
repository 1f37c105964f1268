#pragma once

// The wire values of the browser and input-method message ids, beside those of the scene
// schema (scene/scene_messages.h).

#include <cstdint>

#include "proto/browser/browser_protocol.h"
#include "proto/browser/ime_protocol.h"
#include "scene/scene_messages.h"

namespace kova::scene::browser {

using kova::scene::ToId;
constexpr uint32_t ToId(BrowserMessageId id) { return static_cast<uint32_t>(id); }
constexpr uint32_t ToId(IMEMessageId id) { return static_cast<uint32_t>(id); }

}  // namespace kova::scene::browser
