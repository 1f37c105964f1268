#include "engine/devtools/json/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova::engine {
namespace {

std::string ToString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct Vector {
  const char* bytes;
  const char* encoded;
};

// The test vectors of RFC 4648, section 10: every padding length.
constexpr Vector kRfcVectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, RfcVectorsBothWays) {
  for (const auto& v : kRfcVectors) {
    EXPECT_EQ(EncodeBase64(v.bytes), v.encoded) << v.bytes;
    std::vector<uint8_t> out{1, 2, 3};
    ASSERT_TRUE(DecodeBase64(v.encoded, &out)) << v.encoded;
    EXPECT_EQ(ToString(out), v.bytes);
  }
}

// Every byte value at every position modulo three, so each table entry and each tail is used.
TEST(Base64Test, RoundTripsAllByteValuesAndLengths) {
  std::string bytes;
  for (int i = 0; i < 256 * 3 + 2; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  std::vector<uint8_t> out;
  for (size_t len : {size_t{1}, size_t{2}, size_t{3}, size_t{255}, size_t{256}, bytes.size()}) {
    const std::string part = bytes.substr(0, len);
    const std::string text = EncodeBase64(part);
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    ASSERT_TRUE(DecodeBase64(text, &out)) << len;
    EXPECT_EQ(ToString(out), part) << len;
  }
}

TEST(Base64Test, RefusesNonStrictInput) {
  const char* kBad[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zm9vY",     // length not a multiple of four
      "Zm 9v",     // whitespace
      "Zm9v\n",    // trailing newline
      "Zm-_",      // URL-safe alphabet
      "Zg==Zm9v",  // padding in the middle
      "Z===",      // three padding characters
      "====",      // only padding
      "=Zm9",      // leading padding
      "Zh==",      // non-zero bits after the last byte
      "Zm9=",      // ditto, one padding character
      "Zm9v\xC3\xA9==",  // non-ASCII
  };
  for (const char* text : kBad) {
    std::vector<uint8_t> out{9};
    EXPECT_FALSE(DecodeBase64(text, &out)) << text;
    EXPECT_TRUE(out.empty()) << text;
  }
  std::vector<uint8_t> out;
  const std::string withNul("Zm9v\0AAA", 8);
  EXPECT_FALSE(DecodeBase64(withNul, &out));
}

// Long texts are decoded sixteen characters at a time: a character outside the alphabet must be
// caught at every position of a block, whatever its value.
TEST(Base64Test, RefusesAnyForeignCharacterAtAnyPositionOfALongText) {
  std::string bytes;
  for (int i = 0; i < 60; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  const std::string good = EncodeBase64(bytes);  // 80 characters, no padding
  std::vector<uint8_t> out;
  ASSERT_TRUE(DecodeBase64(good, &out));
  ASSERT_EQ(ToString(out), bytes);
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int c = 0; c < 256; ++c) {
    if (alphabet.find(static_cast<char>(c)) != std::string::npos) continue;
    for (size_t at = 0; at < good.size(); ++at) {
      std::string text = good;
      text[at] = static_cast<char>(c);
      out.assign(3, 1);
      EXPECT_FALSE(DecodeBase64(text, &out)) << c << " at " << at;
      EXPECT_TRUE(out.empty());
    }
  }
}

}  // namespace
}  // namespace kova::engine
