// Arbitrary bytes as the stream of one server connection: frames are taken, service 0 is
// answered and handlers run; a bad frame must end only that connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ipc/server.h"
#include "ipc/testing/scripted_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kova::ipc;
  if (size == 0) return 0;
  ScriptedListen listen;
  auto* connection = new ScriptedConnection();
  // The first byte picks the read size (1..256 bytes per pass) and whether a transform runs.
  connection->chunk = (data[0] & 0x7f) + 1;
  const bool transform = data[0] & 0x80;
  connection->incoming.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  listen.pending.push_back(connection);
  std::unique_ptr<Server> server(Server::Create("fuzz://", "token", &listen));
  if (transform) {
    server->SetCrypto(
        [](uint32_t, void* bytes, uint64_t* length, bool outgoing) {
          if (!outgoing && *length > 0) --*length;
          static_cast<uint8_t*>(bytes)[0] ^= 1;
          return *length != 3;
        },
        [](uint32_t, std::string& key) { key = "k"; }, 4);
  }
  uint64_t handled = 0;
  server->RegisterHandler(
      3000, 1,
      [&](const void* payload, uint64_t length, uint32_t id, const Header&) {
        if (length) handled += static_cast<const uint8_t*>(payload)[length - 1];
        server->Send(id, 3000, 2, payload, length, 0);
      },
      kElevatedFlag);
  server->SetRawHandler([&](uint32_t, uint32_t message, const void*, uint64_t, uint32_t,
                            const Header&) { return message == 7; });
  for (int pass = 0; pass < 64 && server->GetConnectionCount() + listen.pending.size() > 0;
       ++pass) {
    server->Poll(0, 0);
  }
  return static_cast<int>(handled & 0);
}
