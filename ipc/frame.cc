/*
 * Packs a header and payload into one length-prefixed frame and cuts a received byte stream back
 * into such frames. When sending, SetupHeader fills the routing fields first and BuildFrame then
 * adds payload_size and serialises. When receiving, Append, Peek and Consume share one buffer, an
 * offset into it and the lengths of the frame at that offset; Peek records the length that Consume
 * later skips. ParseUri stands apart and splits address text.
 */
#include "ipc/frame.h"

#include <cstring>

namespace kova::ipc {

void SetupHeader(Header& header, uint32_t serviceId, uint32_t messageId, uint32_t requestId) {
  header.set_version(kProtocolVersion);
  header.set_service_id(serviceId);
  header.set_message_id(messageId);
  // A header that is reused with `requestId` 0 keeps the id it already had, since nothing clears
  // the field here.
  if (requestId != 0) header.set_request_id(requestId);
}

uint32_t GetRequestId(const Header& header) {
  return header.has_request_id() ? header.request_id() : 0;
}

bool ParseUri(const char* text, Uri* out) {
  if (!text || !out) return false;
  *out = Uri();
  const std::string all(text);
  const size_t separator = all.find("://");
  if (separator == std::string::npos) return false;
  out->scheme = all.substr(0, separator);
  std::string rest = all.substr(separator + 3);
  // Without a ':' the host stays empty, and that later makes the text before '/' the host instead
  // of the port.
  if (const size_t colon = rest.find(':'); colon != std::string::npos) {
    out->host = rest.substr(0, colon);
    rest.erase(0, colon + 1);
  }
  // atoi-like: blanks, one sign, digits up to the first other character; wraps to 32 bits.
  auto readPort = [](const std::string& digits) {
    size_t i = 0;
    while (i < digits.size() && (digits[i] == ' ' || (digits[i] >= '\t' && digits[i] <= '\r'))) {
      ++i;
    }
    bool negative = false;
    if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) negative = digits[i++] == '-';
    uint32_t value = 0;
    for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
      value = value * 10u + static_cast<uint32_t>(digits[i] - '0');
    }
    return negative ? 0u - value : value;
  };
  const size_t slash = rest.find('/');
  const std::string before = slash == std::string::npos ? rest : rest.substr(0, slash);
  if (!out->host.empty()) {
    out->port = readPort(before);
  } else {
    out->host = before;
  }
  if (slash != std::string::npos) out->path = rest.substr(slash);
  return true;
}

bool BuildFrame(Header& header, const void* payload, uint64_t size, std::string* frame) {
  // A receiver gives the connection up on a larger payload; refusing it here keeps the
  // connection.
  if (size > kMaxPayloadSize) return false;
  header.set_payload_size(static_cast<uint32_t>(size));
  frame->clear();
  // Holds the place of the length byte, which is known only once the header has been serialised
  // behind it.
  frame->push_back('\0');
  if (!header.AppendToString(frame)) return false;
  const uint64_t headerLength = frame->size() - 1;
  if (headerLength == 0 || headerLength > 255) return false;
  (*frame)[0] = static_cast<char>(headerLength);
  frame->append(static_cast<const char*>(payload), size);
  return true;
}

void FrameReader::Append(const void* data, uint64_t size) {
  if (size == 0) return;
  // Drop consumed bytes before growing, so the buffer holds at most one partial frame plus
  // what arrived since.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
    // Waiting until about half is consumed keeps the move small: at offset 60 of 100, 40 bytes
    // move.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(static_cast<const char*>(data), size);
}

FrameReader::Result FrameReader::Peek(Header* header, const uint8_t** payload, uint64_t* size) {
  const uint64_t available = buffer_.size() - start_;
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer_.data()) + start_;
  if (headerLength_ == 0) {
    if (available == 0) return Result::NeedMore;
    headerLength_ = bytes[0];
    // A conforming sender never writes 0; such a frame could never complete.
    if (headerLength_ == 0) return Result::BadHeader;
  }
  // `available` counts the length byte too: with H = 10, ten bytes hold just nine of the header,
  // so eleven are needed.
  if (available <= headerLength_) return Result::NeedMore;
  header->Clear();
  if (!header->ParseFromArray(bytes + 1, static_cast<int>(headerLength_))) {
    return Result::BadHeader;
  }
  const uint64_t payloadSize = header->payload_size();
  // Checked before waiting for the payload, so an oversized frame is refused on its header alone.
  // The version is checked only after the whole frame has arrived.
  if (payloadSize > kMaxPayloadSize) return Result::BadHeader;
  const uint64_t total = 1 + uint64_t{headerLength_} + payloadSize;
  if (available < total) return Result::NeedMore;
  if (header->version() != kProtocolVersion) return Result::BadVersion;
  *payload = bytes + 1 + headerLength_;
  *size = payloadSize;
  frameLength_ = total;
  return Result::Frame;
}

void FrameReader::Consume() {
  // Relies on the length stored by Peek. Zeroing it afterwards makes a repeated Consume advance by
  // nothing.
  start_ += frameLength_;
  frameLength_ = 0;
  headerLength_ = 0;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
}

}  // namespace kova::ipc
