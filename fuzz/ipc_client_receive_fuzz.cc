// Arbitrary bytes as the stream a client receives once connected: frames are taken, key answers
// complete the connection, handlers run and answer; a bad frame must leave the client failed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ipc/client.h"
#include "ipc/testing/scripted_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kova::ipc;
  if (size == 0) return 0;
  // Declared before the client, which disconnects it when destroyed.
  ScriptedConnection transport;
  transport.state = kConnectionIdle;
  transport.acceptsConnect = true;
  // The first byte picks the read size (1..128 bytes per pass) and whether the key exchange
  // and the payload transform run.
  transport.chunk = (data[0] & 0x7f) + 1;
  const bool transform = data[0] & 0x80;
  transport.incoming.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  std::unique_ptr<Client> client(Client::Create(&transport));
  std::string key;
  if (transform) {
    client->SetCrypto(
        [](void* bytes, uint64_t* length, bool outgoing) {
          if (outgoing) {
            static_cast<uint8_t*>(bytes)[(*length)++] = 0xee;
            return true;
          }
          if (*length > 0) --*length;
          return *length != 3;
        },
        [&](const std::string& answer) { key = answer; }, 4);
  }
  uint64_t handled = 0;
  client->RegisterHandler(3000, 1, [&](const void* payload, uint64_t length, const Header&) {
    if (length) handled += static_cast<const uint8_t*>(payload)[length - 1];
    client->Send(3000, 2, payload, length, 0);
  });
  client->SetRawHandler([](uint32_t, uint32_t message, const void*, uint64_t, const Header&) {
    return message == 7;
  });
  if (client->Connect("pipe://fuzz", [](Client::State) {}, "token") != kConnectOk) return 0;
  for (int pass = 0; pass < 64; ++pass) {
    if (client->Poll(0, 0) != kPollOk || transport.incoming.empty()) break;
  }
  return static_cast<int>(handled & 0);
}
