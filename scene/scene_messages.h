#pragma once

#include <cstdint>

#include "proto/scene_protocol.h"

namespace kova::scene {

// The wire values of the schema's id and step enumerations.
constexpr uint32_t ToId(SceneMessageId id) { return static_cast<uint32_t>(id); }
constexpr int32_t ToStep(ConnectedStep step) { return static_cast<int32_t>(step); }

}  // namespace kova::scene
