#pragma once

// Test helper: an independent encoder of the protocol-buffer wire format, so schema tests state
// expected payloads as (field number, wire type, value) instead of trusting generated code.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::wire_test {

class Wire {
 public:
  // Wire type 0 with the raw 64-bit value.
  Wire& Varint(uint32_t field, uint64_t value) {
    Tag(field, 0);
    Put(value);
    return *this;
  }
  // int32 is sign-extended to 64 bits, so a negative value takes ten bytes.
  Wire& Int32(uint32_t field, int32_t value) {
    return Varint(field, static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
  Wire& UInt32(uint32_t field, uint32_t value) { return Varint(field, value); }
  Wire& Bool(uint32_t field, bool value) { return Varint(field, value ? 1 : 0); }
  Wire& Float(uint32_t field, float value) {
    Tag(field, 5);
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(bits >> (8 * i)));
    return *this;
  }
  Wire& Double(uint32_t field, double value) {
    Tag(field, 1);
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>(bits >> (8 * i)));
    return *this;
  }
  // Wire type 2: strings and embedded messages.
  Wire& Bytes(uint32_t field, std::string_view value) {
    Tag(field, 2);
    Put(value.size());
    bytes_.append(value);
    return *this;
  }
  Wire& Message(uint32_t field, const Wire& inner) { return Bytes(field, inner.str()); }

  const std::string& str() const { return bytes_; }

 private:
  void Tag(uint32_t field, uint32_t wire_type) { Put((uint64_t{field} << 3) | wire_type); }
  void Put(uint64_t value) {
    while (value >= 0x80) {
      bytes_.push_back(static_cast<char>((value & 0x7F) | 0x80));
      value >>= 7;
    }
    bytes_.push_back(static_cast<char>(value));
  }

  std::string bytes_;
};

// "08 05" -> the two bytes 0x08 0x05. Blanks are ignored.
inline std::string FromHex(std::string_view hex) {
  std::string out;
  int pending = -1;
  for (char c : hex) {
    int nibble;
    if (c >= '0' && c <= '9')
      nibble = c - '0';
    else if (c >= 'A' && c <= 'F')
      nibble = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      nibble = c - 'a' + 10;
    else
      continue;
    if (pending < 0) {
      pending = nibble;
    } else {
      out.push_back(static_cast<char>(pending << 4 | nibble));
      pending = -1;
    }
  }
  return out;
}

// Bytes as "08 05", for readable assertion failures.
inline std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace kova::wire_test

namespace kova::wire_test {

// One row of a schema table: what the generated class wrote for a filled message, what the
// schema says it must write, and whether the generated class reads those bytes back with every
// field recognised (nothing set aside as unknown) and writes them out unchanged.
struct WireCase {
  std::string name;
  std::string written;
  std::string expected;
  bool reads_back = false;
};

template <class T, class Fill>
WireCase Case(std::string name, Fill fill, const Wire& expected) {
  T message;
  fill(message);
  T back;
  bool reads_back = back.ParseFromString(expected.str()) && back.unknown_fields().empty() &&
                    back.SerializeAsString() == expected.str();
  return {std::move(name), message.SerializeAsString(), expected.str(), reads_back};
}

// Each case writes exactly its expected bytes and reads them back fully.
inline void ExpectWireCases(const std::vector<WireCase>& cases) {
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.written), Hex(c.expected));
    EXPECT_TRUE(c.reads_back);
  }
}

}  // namespace kova::wire_test
