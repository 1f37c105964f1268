/*
 * Exercises framing by building frames and feeding them to a FrameReader whole, in chunks of every
 * size and in malformed form, and checks which result or payload comes back. MakeFrame goes
 * through the real send path, while RawFrame bypasses it to produce headers that BuildFrame would
 * refuse or overwrite. Address parsing runs from a table of cases, and the last test covers the
 * hash map and handler table that come from another header.
 */
#include "ipc/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/handler_table.h"

namespace kova::ipc {
namespace {

// Uses EXPECT_TRUE because the fatal ASSERT macros return without a value and so do not compile in
// a function that returns a string.
std::string MakeFrame(uint32_t service, uint32_t message, const std::string& payload,
                      uint32_t requestId = 0) {
  Header header;
  SetupHeader(header, service, message, requestId);
  std::string frame;
  EXPECT_TRUE(BuildFrame(header, payload.data(), payload.size(), &frame));
  return frame;
}

TEST(FrameTest, HeaderHelpers) {
  Header header;
  SetupHeader(header, 3000, 9, 0);
  EXPECT_FALSE(header.has_request_id());
  EXPECT_EQ(GetRequestId(header), 0u);
  EXPECT_EQ(header.version(), 1u);
  // Reuses the header from above: the request id goes from absent to 7, while payload_size stays
  // unset because only BuildFrame writes it.
  SetupHeader(header, 0, 1, 7);
  EXPECT_EQ(GetRequestId(header), 7u);
  EXPECT_FALSE(header.has_payload_size());

  // The largest header the helpers build stays far below 255 bytes.
  Header big;
  SetupHeader(big, UINT32_MAX, UINT32_MAX, UINT32_MAX);
  std::string frame;
  ASSERT_TRUE(BuildFrame(big, "", 0, &frame));
  EXPECT_EQ(static_cast<uint8_t>(frame[0]), frame.size() - 1);
  EXPECT_LE(frame.size() - 1, 36u);

  // One string serves both sides of the limit: its full length is one byte too long, and its first
  // kMaxPayloadSize bytes are just accepted.
  const std::string tooLarge(kMaxPayloadSize + 1, 'x');
  EXPECT_FALSE(BuildFrame(big, tooLarge.data(), tooLarge.size(), &frame));
  EXPECT_TRUE(BuildFrame(big, tooLarge.data(), kMaxPayloadSize, &frame));
  EXPECT_EQ(frame.size(), 1 + static_cast<uint8_t>(frame[0]) + kMaxPayloadSize);
}

struct UriCase {
  const char* text;
  bool ok;
  const char* scheme;
  const char* host;
  uint32_t port;
  const char* path;
};

class ParseUriTest : public testing::TestWithParam<UriCase> {};

TEST_P(ParseUriTest, Parses) {
  const UriCase& c = GetParam();
  Uri uri;
  // Stale values show that ParseUri resets the output even when it fails: "no-separator" must
  // leave an empty host and port 0.
  uri.host = "stale";
  uri.port = 99;
  EXPECT_EQ(ParseUri(c.text, &uri), c.ok);
  EXPECT_EQ(uri.scheme, c.scheme);
  EXPECT_EQ(uri.host, c.host);
  EXPECT_EQ(uri.port, c.port);
  EXPECT_EQ(uri.path, c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUriTest,
    testing::Values(UriCase{"pipe://scene", true, "pipe", "scene", 0, ""},
                    UriCase{"tcp://127.0.0.1:8080/a/b", true, "tcp", "127.0.0.1", 8080, "/a/b"},
                    UriCase{"tcp://127.0.0.1:4242", true, "tcp", "127.0.0.1", 4242, ""},
                    UriCase{"pipe://name/sub", true, "pipe", "name", 0, "/sub"},
                    // The first ':' ends the host even after a '/'.
                    UriCase{"tcp://a/b:12/c", true, "tcp", "a/b", 12, "/c"},
                    UriCase{"tcp://h: +17x/p", true, "tcp", "h", 17, "/p"},
                    UriCase{"tcp://h:-1", true, "tcp", "h", UINT32_MAX, ""},
                    UriCase{"tcp://h:port", true, "tcp", "h", 0, ""},
                    UriCase{"://x", true, "", "x", 0, ""},
                    UriCase{"no-separator", false, "", "", 0, ""},
                    UriCase{"pipe:/x", false, "", "", 0, ""}));

TEST(FrameTest, ParseUriRejectsNull) {
  Uri uri;
  EXPECT_FALSE(ParseUri(nullptr, &uri));
  EXPECT_FALSE(ParseUri("pipe://x", nullptr));
}

// Feeds `stream` in chunks of `step` bytes, taking at most one frame per chunk as an endpoint
// pass does, then drains; answers the payloads in order.
std::vector<std::string> ReadAll(const std::string& stream, size_t step,
                                 FrameReader::Result* last) {
  FrameReader reader;
  std::vector<std::string> payloads;
  Header header;
  const uint8_t* payload = nullptr;
  uint64_t size = 0;
  *last = FrameReader::Result::NeedMore;
  auto take = [&] {
    *last = reader.Peek(&header, &payload, &size);
    if (*last != FrameReader::Result::Frame) return false;
    // Copies the payload before Consume, because the pointer refers to the reader's own buffer and
    // is valid only until then.
    payloads.emplace_back(reinterpret_cast<const char*>(payload), size);
    reader.Consume();
    return true;
  };
  for (size_t offset = 0; offset < stream.size(); offset += step) {
    reader.Append(stream.data() + offset, std::min(step, stream.size() - offset));
    take();
    // A protocol error ends the run, since the reader does not move past a bad frame and would
    // answer the same again.
    if (*last != FrameReader::Result::Frame && *last != FrameReader::Result::NeedMore) {
      return payloads;
    }
  }
  // Picks up frames that the single take per chunk left behind. If all three frames arrive in one
  // chunk, the loop above yields the first and this one the other two.
  while (take()) {
  }
  return payloads;
}

TEST(FrameTest, FramesSplitAtEveryByteAndJoinedInOneRead) {
  // The three frames differ on purpose: one with a request id, one without payload bytes, and one
  // whose payload is longer than a single length byte could express.
  const std::string a = MakeFrame(3000, 5, "first payload", 3);
  const std::string empty = MakeFrame(0, 1, "");
  const std::string b = MakeFrame(3000, 6, std::string(300, 'x'));
  const std::string stream = a + empty + b;
  EXPECT_EQ(empty.size(), 1u + static_cast<uint8_t>(empty[0]));
  // Step 1 splits every header and payload, and the largest step delivers the whole stream in one
  // Append. The payloads must be the same for all steps.
  for (size_t step = 1; step <= stream.size(); ++step) {
    FrameReader::Result last;
    const auto payloads = ReadAll(stream, step, &last);
    ASSERT_EQ(payloads.size(), 3u) << "step " << step;
    EXPECT_EQ(payloads[0], "first payload");
    EXPECT_EQ(payloads[1], "");
    EXPECT_EQ(payloads[2], std::string(300, 'x'));
    EXPECT_EQ(last, FrameReader::Result::NeedMore);
  }
}

TEST(FrameTest, FrameIsDispatchedOnlyWithItsLastByte) {
  const std::string frame = MakeFrame(3000, 1, "abcdef");
  FrameReader reader;
  Header header;
  const uint8_t* payload = nullptr;
  uint64_t size = 0;
  // Stops one byte short of the end, so NeedMore is checked while the header is incomplete and
  // also while just the payload is.
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    reader.Append(&frame[i], 1);
    ASSERT_EQ(reader.Peek(&header, &payload, &size), FrameReader::Result::NeedMore) << i;
  }
  reader.Append(&frame.back(), 1);
  ASSERT_EQ(reader.Peek(&header, &payload, &size), FrameReader::Result::Frame);
  reader.Consume();
  EXPECT_EQ(reader.Peek(&header, &payload, &size), FrameReader::Result::NeedMore);
  EXPECT_EQ(reader.BufferedBytes(), 0u);
}

// Writes the header exactly as given, without setting payload_size or checking limits. The
// serialised header has to fit in the one length byte.
std::string RawFrame(const Header& header, const std::string& payload) {
  std::string bytes = header.SerializeAsString();
  return std::string(1, static_cast<char>(bytes.size())) + bytes + payload;
}

struct BadCase {
  const char* name;
  std::string stream;
  FrameReader::Result result;
};

TEST(FrameTest, BadFramesAreProtocolErrors) {
  Header v2;
  SetupHeader(v2, 3000, 1, 0);
  v2.set_version(2);
  // Matches the two bytes of "ab". The version is judged only on a complete frame, so a larger
  // size would give NeedMore instead of BadVersion.
  v2.set_payload_size(2);
  Header huge;
  SetupHeader(huge, 3000, 1, 0);
  huge.set_payload_size(static_cast<uint32_t>(kMaxPayloadSize + 1));
  Header limit = huge;
  limit.set_payload_size(static_cast<uint32_t>(kMaxPayloadSize));
  // The first stream passes its length explicitly because it starts with a NUL, which would
  // otherwise end the literal. In the truncated varint the length byte covers two bytes, so the
  // trailing 'z' lies outside the header and cannot complete the number.
  const BadCase cases[] = {
      {"length byte 0", std::string("\0\x08\x01", 3), FrameReader::Result::BadHeader},
      {"garbage header", "\x03\xff\xff\xff", FrameReader::Result::BadHeader},
      {"truncated varint", "\x02\x08\x80z", FrameReader::Result::BadHeader},
      {"version 2", RawFrame(v2, "ab"), FrameReader::Result::BadVersion},
      {"payload over 64 MiB", RawFrame(huge, ""), FrameReader::Result::BadHeader},
      // Exactly 64 MiB is allowed: it waits for its bytes.
      {"payload of 64 MiB", RawFrame(limit, "x"), FrameReader::Result::NeedMore},
  };
  for (const BadCase& c : cases) {
    FrameReader reader;
    reader.Append(c.stream.data(), c.stream.size());
    Header header;
    const uint8_t* payload = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(reader.Peek(&header, &payload, &size), c.result) << c.name;
  }
}

TEST(HandlerTableTest, InsertFindEraseAcrossGrowth) {
  IntegerHashMap<int> map;
  EXPECT_EQ(map.Find(1), nullptr);
  EXPECT_EQ(map.BucketCount(), 0u);
  // The keys start at 0, so zero is tested as an ordinary key, and 100 inserts into a map that
  // began with no buckets force it to grow.
  for (uint32_t key = 0; key < 100; ++key) {
    ASSERT_TRUE(map.Insert(key * 7919u, static_cast<int>(key)).second);
  }
  EXPECT_EQ(map.Size(), 100u);
  EXPECT_EQ(map.BucketCount(), 128u);
  // Key 7919 already holds 1. The loop below expects that value, so a refused insert must not
  // overwrite it with -1.
  EXPECT_FALSE(map.Insert(7919u, -1).second);
  for (uint32_t key = 0; key < 100; ++key) {
    ASSERT_NE(map.Find(key * 7919u), nullptr);
    EXPECT_EQ(*map.Find(key * 7919u), static_cast<int>(key));
  }
  EXPECT_TRUE(map.Erase(7919u));
  EXPECT_FALSE(map.Erase(7919u));
  EXPECT_EQ(map.Find(7919u), nullptr);
  // Erasing one key must leave the others reachable: 15838 still maps to 2.
  EXPECT_EQ(*map.Find(2 * 7919u), 2);

  HandlerTable<int> table;
  EXPECT_TRUE(table.Insert(3000, 1, 10));
  EXPECT_FALSE(table.Insert(3000, 1, 11));
  EXPECT_EQ(*table.Find(3000, 1), 10);
  // Erasing an unknown message or an unknown service has to be harmless. Only the third call
  // removes the entry, after which the same ids can be inserted again with a new value.
  table.Erase(3000, 2);
  table.Erase(5, 5);
  table.Erase(3000, 1);
  EXPECT_EQ(table.Find(3000, 1), nullptr);
  EXPECT_TRUE(table.Insert(3000, 1, 12));
  EXPECT_EQ(*table.Find(3000, 1), 12);
}

}  // namespace
}  // namespace kova::ipc
