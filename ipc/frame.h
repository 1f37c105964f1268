#pragma once

// The IPC frame. Frames follow one another on a byte stream with nothing between them:
//
//   +------+----------------------+-----------------------------+
//   | H    | kova.ipc.Header      | payload                     |
//   | 1 B  | H bytes (serialised) | Header.payload_size bytes   |
//   +------+----------------------+-----------------------------+
//
// H is the length of the serialised header (1..255). The payload is the serialised message
// named by (service_id, message_id), after the endpoint's payload transform when one is set.
// A receiver gives up the connection on a header that does not parse, a version other than 1,
// an H of 0 or a payload_size above kMaxPayloadSize.

#include <cstdint>
#include <string>

#include "proto/ipc.pb.h"

namespace kova::ipc {

inline constexpr uint32_t kIpcServiceId = 0;
inline constexpr uint32_t kSceneServiceId = 3000;
inline constexpr uint32_t kProtocolVersion = 1;

// Message ids of service 0.
inline constexpr uint32_t kElevateChannelMessageId = 0;
inline constexpr uint32_t kEchoMessageId = 1;
inline constexpr uint32_t kCryptoKeyMessageId = 2;

// Largest payload a receiver accepts; a larger payload_size is a protocol error.
inline constexpr uint64_t kMaxPayloadSize = 64ull << 20;

// Sets version 1, service_id and message_id, and request_id only when `requestId` is non-zero.
// payload_size is left to the send path.
void SetupHeader(Header& header, uint32_t serviceId, uint32_t messageId, uint32_t requestId);

// The request_id of `header`, 0 when absent.
uint32_t GetRequestId(const Header& header);

// A parsed transport address scheme://host[:port][/path].
struct Uri {
  std::string scheme;
  std::string host;
  uint32_t port = 0;
  std::string path;
};

// Parses `text` into `out` (cleared first). False for a null argument or text without "://".
// The port is read like atoi (leading blanks and one sign skipped, digits up to the first other
// character, 0 without digits), wrapped to 32 bits.
bool ParseUri(const char* text, Uri* out);

// Appends one frame for `header` and `payload` to `frame` (which is cleared first): sets the
// header's payload_size, serialises it and prefixes its length byte. False when the header does
// not serialise or the payload is larger than kMaxPayloadSize (a receiver would drop the
// connection).
bool BuildFrame(Header& header, const void* payload, uint64_t size, std::string* frame);

// The receive side of one connection: a buffer of stream bytes and the pending header length.
// Append what the transport delivered, then take at most one frame per processing pass.
class FrameReader {
 public:
  enum class Result {
    NeedMore,    // no complete frame yet
    Frame,       // `header`, `payload` and `size` describe the first frame
    BadHeader,   // length byte 0, header does not parse, or payload_size too large
    BadVersion,  // version other than 1
  };

  void Append(const void* data, uint64_t size);

  // Looks at the first frame in the buffer. On Frame the payload pointer stays valid until the
  // next Append or Consume; call Consume to remove the frame.
  Result Peek(Header* header, const uint8_t** payload, uint64_t* size);

  // Removes the frame that Peek answered.
  void Consume();

  uint64_t BufferedBytes() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  uint64_t start_ = 0;          // offset of the first unconsumed byte
  uint32_t headerLength_ = 0;   // H of the frame at start_, 0 until its first byte is seen
  uint64_t frameLength_ = 0;    // 1 + H + payload_size of the frame Peek answered
};

}  // namespace kova::ipc
