#pragma once

// Tests and benchmarks only: a "Page.screencastFrame" event carrying a PNG, parsed as the
// connection hands it over.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/devtools/json/base64.h"
#include "engine/devtools/session/connection.h"

namespace kova::engine {

inline MessagePtr ScreencastFrameMessage(const std::vector<uint8_t>& png) {
  const std::string json =
      R"({"method":"Page.screencastFrame","params":{"sessionId":1,"data":")" +
      EncodeBase64({reinterpret_cast<const char*>(png.data()), png.size()}) + R"("}})";
  auto message = std::make_shared<InboundMessage>();
  message->bytes.assign(json.begin(), json.end());
  message->bytes.push_back('\0');
  message->doc.ParseInsitu(message->bytes.data());
  return message;
}

}  // namespace kova::engine
