/*
 * Checks how ParsePageSignal turns JSON payloads into PageSignal values, and how the two page keys
 * are drawn. Accepted payloads sit beside the signal they must yield, built by small helpers and
 * compared field by field; refused ones must give an empty optional. The key test plays two roles:
 * run normally, it starts its own binary again with an environment variable set, and that child
 * writes its keys into a pipe for the parent to compare.
 */
#include "engine/devtools/page/page_script.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <string>

namespace kova::engine {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// payload is a C string and so ends at its first NUL byte; an input with a NUL inside needs the
// std::string table of the refusal test.
struct ValidCase {
  const char* payload;
  PageSignal expected;
};

// This helper and those below set the kind and the fields belonging to it. The others keep their
// defaults, which ExpectSame then requires of the parsed signal too.
PageSignal Cursor(PageCursor c) {
  PageSignal s;
  s.kind = PageSignalKind::Cursor;
  s.cursor = c;
  return s;
}
PageSignal Link(std::string url) {
  PageSignal s;
  s.kind = PageSignalKind::Link;
  s.linkUrl = std::move(url);
  return s;
}
PageSignal Scroll(double x, double y) {
  PageSignal s;
  s.kind = PageSignalKind::Scroll;
  s.scrollX = x;
  s.scrollY = y;
  return s;
}
PageSignal Audio(bool on) {
  PageSignal s;
  s.kind = PageSignalKind::Audio;
  s.audible = on;
  return s;
}
PageSignal Ime(PageImeKind kind) {
  PageSignal s;
  s.kind = PageSignalKind::Ime;
  s.ime = kind;
  return s;
}
PageSignal Text(std::string text, int32_t offset, uint32_t start, uint32_t end) {
  PageSignal s;
  s.kind = PageSignalKind::TextSelection;
  s.selectionText = std::move(text);
  s.selectionOffset = offset;
  s.selectionStart = start;
  s.selectionEnd = end;
  return s;
}
PageSignal Caret(PageRect a, PageRect f) {
  PageSignal s;
  s.kind = PageSignalKind::Caret;
  s.caretAnchor = a;
  s.caretFocus = f;
  return s;
}

// Fields of other kinds are compared as well, so a parser that filled linkUrl in a cursor signal
// would fail. EXPECT carries on after a mismatch, and the payload in the message tells which row
// it came from.
void ExpectSame(const PageSignal& got, const PageSignal& want, const char* payload) {
  EXPECT_EQ(got.kind, want.kind) << payload;
  EXPECT_EQ(got.cursor, want.cursor) << payload;
  EXPECT_EQ(got.linkUrl, want.linkUrl) << payload;
  EXPECT_EQ(got.scrollX, want.scrollX) << payload;
  EXPECT_EQ(got.scrollY, want.scrollY) << payload;
  EXPECT_EQ(got.audible, want.audible) << payload;
  EXPECT_EQ(got.ime, want.ime) << payload;
  EXPECT_EQ(got.selectionText, want.selectionText) << payload;
  EXPECT_EQ(got.selectionOffset, want.selectionOffset) << payload;
  EXPECT_EQ(got.selectionStart, want.selectionStart) << payload;
  EXPECT_EQ(got.selectionEnd, want.selectionEnd) << payload;
  EXPECT_EQ(got.caretAnchor, want.caretAnchor) << payload;
  EXPECT_EQ(got.caretFocus, want.caretFocus) << payload;
}

TEST(ParsePageSignalTest, EachKind) {
  // The cursor names cross over: "default" is PageCursor::Pointer, while "pointer" is Hand. An
  // unknown or empty cursor gives Other, not a refusal. The escaped link needs its explicit length
  // of 25 because it ends in a NUL: 20 bytes up to the last slash, 2 for the accented letter, then
  // the quote, q and the NUL.
  const ValidCase kCases[] = {
      {R"({"k":"cursor","v":"default"})", Cursor(PageCursor::Pointer)},
      {R"({"k":"cursor","v":"pointer"})", Cursor(PageCursor::Hand)},
      {R"({"k":"cursor","v":"text"})", Cursor(PageCursor::IBeam)},
      {R"({"k":"cursor","v":"none"})", Cursor(PageCursor::None)},
      {R"({"k":"cursor","v":"crosshair"})", Cursor(PageCursor::Crosshair)},
      {R"({"k":"cursor","v":"wait"})", Cursor(PageCursor::Wait)},
      {R"({"k":"cursor","v":"not-allowed"})", Cursor(PageCursor::NotAllowed)},
      {R"({"k":"cursor","v":"col-resize"})", Cursor(PageCursor::ColumnResize)},
      {R"({"k":"cursor","v":"row-resize"})", Cursor(PageCursor::RowResize)},
      {R"({"k":"cursor","v":"nwse-resize"})", Cursor(PageCursor::NorthWestSouthEastResize)},
      {R"({"k":"cursor","v":"zoom-out"})", Cursor(PageCursor::ZoomOut)},
      {R"({"k":"cursor","v":"-webkit-grab"})", Cursor(PageCursor::Other)},
      {R"({"k":"cursor","v":""})", Cursor(PageCursor::Other)},
      {R"({"k":"link","url":"https://example.org/a?b=c#d"})", Link("https://example.org/a?b=c#d")},
      {R"({"k":"link","url":""})", Link("")},
      {R"({"k":"link","url":"https://example.org/\u00e9\"q\u0000"})",
       Link(std::string("https://example.org/\xC3\xA9\"q\0", 25))},
      {R"({"k":"scroll","x":0,"y":1250.5})", Scroll(0, 1250.5)},
      {R"({"k":"scroll","x":-3,"y":1e3})", Scroll(-3, 1000)},
      {R"({"k":"audio","on":true})", Audio(true)},
      {R"({"k":"audio","on":false})", Audio(false)},
      {R"({"k":"ime","v":"none"})", Ime(PageImeKind::None)},
      {R"({"k":"ime","v":"text"})", Ime(PageImeKind::Text)},
      {R"({"k":"ime","v":"password"})", Ime(PageImeKind::Password)},
      {R"({"k":"ime","v":"editable"})", Ime(PageImeKind::Editable)},
      {R"({"k":"text","t":"hello world","o":0,"s":5,"e":5})", Text("hello world", 0, 5, 5)},
      {R"({"k":"text","t":"\u65e5x","o":2147483647,"s":3,"e":2147483647})",
       Text("\xE6\x97\xA5x", 2147483647, 3, 2147483647)},
      {R"({"k":"caret","a":[10,20,1,16],"f":[40,20,1,16]})",
       Caret({10, 20, 1, 16}, {40, 20, 1, 16})},
      // Rounded, and saturated where a page sends absurd numbers.
      {R"({"k":"caret","a":[1.6,-2.4,0,0],"f":[1e12,-1e12,3e9,0]})",
       Caret({2, -2, 0, 0}, {kMax, kMin, kMax, 0})},
      // Whitespace and extra members are tolerated; the first "k" decides.
      {" { \"v\" : \"text\", \"extra\": [1,{}], \"k\" : \"cursor\" } \n",
       Cursor(PageCursor::IBeam)},
  };
  for (const ValidCase& c : kCases) {
    const auto signal = ParsePageSignal(c.payload);
    // ASSERT rather than EXPECT: the next line dereferences the optional, which must not be empty.
    ASSERT_TRUE(signal.has_value()) << c.payload;
    ExpectSame(*signal, c.expected, c.payload);
  }
}

TEST(ParsePageSignalTest, RefusesHostilePayloads) {
  // Some rows sit one step beyond an accepted one: a selection end of 2147483648 is refused where
  // 2147483647 passes. Unlike an unknown cursor, an unknown ime value is refused. std::string
  // keeps the row with a NUL whole, so its size still counts the junk behind it.
  const std::string kBad[] = {
      "",
      "null",
      "[]",
      "\"cursor\"",
      "{",
      R"({"k":"cursor","v":"text"} trailing)",
      R"({"k":"cursor","v":"text"}{"k":"audio","on":true})",
      std::string(R"({"k":"audio","on":true})") + '\0' + "junk",
      R"({"v":"text"})",
      R"({"k":1,"v":"text"})",
      R"({"k":"Cursor","v":"text"})",
      R"({"k":"unknown"})",
      R"({"k":"cursor"})",
      R"({"k":"cursor","v":3})",
      R"({"k":"link"})",
      R"({"k":"link","url":null})",
      "{\"k\":\"link\",\"url\":\"\xC3\x28\"}",      // invalid UTF-8
      "{\"k\":\"link\",\"url\":\"\xED\xA0\x80\"}",  // encoded surrogate
      R"({"k":"scroll","x":1})",
      R"({"k":"scroll","x":"1","y":2})",
      R"({"k":"scroll","x":1e400,"y":0})",
      R"({"k":"scroll","x":NaN,"y":0})",
      R"({"k":"audio","on":1})",
      R"({"k":"audio","on":"true"})",
      R"({"k":"ime","v":"secret"})",
      R"({"k":"ime","v":0})",
      R"({"k":"text","o":0,"s":0,"e":0})",
      R"({"k":"text","t":1,"o":0,"s":0,"e":0})",
      R"({"k":"text","t":"a","o":-1,"s":0,"e":0})",
      R"({"k":"text","t":"a","o":0,"s":0.5,"e":1})",
      R"({"k":"text","t":"a","o":0,"s":2,"e":1})",
      R"({"k":"text","t":"a","o":0,"s":0,"e":2147483648})",
      R"({"k":"caret","a":[1,2,3],"f":[1,2,3,4]})",
      R"({"k":"caret","a":[1,2,3,4,5],"f":[1,2,3,4]})",
      R"({"k":"caret","a":[1,2,3,4]})",
      R"({"k":"caret","a":[1,2,-3,4],"f":[1,2,3,4]})",
      R"({"k":"caret","a":[1,2,"3",4],"f":[1,2,3,4]})",
      R"({"k":"caret","a":{"x":1},"f":[1,2,3,4]})",
  };
  for (const std::string& payload : kBad) {
    EXPECT_FALSE(ParsePageSignal(payload).has_value()) << payload;
  }
}

TEST(ParsePageSignalTest, SizeLimit) {
  const std::string head = R"({"k":"link","url":")", tail = R"("})";
  // head takes 19 bytes and tail 2, so this filler brings the payload to exactly
  // kMaxPageSignalBytes.
  std::string url(kMaxPageSignalBytes - head.size() - tail.size(), 'a');
  const auto atLimit = ParsePageSignal(head + url + tail);
  ASSERT_TRUE(atLimit.has_value());
  EXPECT_EQ(atLimit->linkUrl.size(), url.size());
  url.push_back('a');
  EXPECT_FALSE(ParsePageSignal(head + url + tail).has_value());
  // Nesting as deep as the limit allows must not exhaust the stack.
  EXPECT_FALSE(ParsePageSignal(std::string(kMaxPageSignalBytes, '[')).has_value());
  std::string nested = R"({"k":"audio","on":true,"x":)";
  // The prefix takes 27 bytes and the closing brace 1; the brackets share the rest, half opening
  // and half closing. An odd rest rounds down, leaving the payload one byte under the limit, not
  // over it.
  const size_t depth = (kMaxPageSignalBytes - nested.size() - 1) / 2;
  nested += std::string(depth, '[');
  nested += std::string(depth, ']');
  nested += '}';
  EXPECT_TRUE(ParsePageSignal(nested).has_value());
}

// The names only the engine and its scripts know: each one 128 random bits, new in every
// process (a page that learnt one in one run has nothing for the next), the two unrelated.
TEST(PageKeysTest, EachProcessDrawsNewUnrelatedKeys) {
  // Run again as a new process (below), this test only tells its keys.
  if (getenv("KOVA_TELL_PAGE_KEYS") != nullptr) {
    // In the order the test below draws them.
    std::string both = PageControlEvent();
    both += PageCallHandoffKey();
    // _exit ends the child before gtest can print its results, which keeps the keys last in the
    // output. A short write gives status 1, and the parent's status check then fails.
    _exit(write(1, both.data(), both.size()) == static_cast<ssize_t>(both.size()) ? 0 : 1);
  }
  // The 37 characters are the 5 of "kova-" and 32 lowercase hex digits of 4 bits each, 128 bits
  // together. rfind from position 0 can match only at the start.
  auto wellFormed = [](const std::string& key) {
    if (key.size() != 37 || key.rfind("kova-", 0) != 0) return false;
    return key.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
  };
  EXPECT_TRUE(wellFormed(PageControlEvent())) << PageControlEvent();
  EXPECT_TRUE(wellFormed(PageCallHandoffKey())) << PageCallHandoffKey();
  EXPECT_NE(PageControlEvent(), PageCallHandoffKey());
  EXPECT_EQ(&PageControlEvent(), &PageControlEvent());  // one name for the whole process

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // fork alone would copy the keys this process has already drawn; execl replaces that memory, so
  // the child draws afresh. Status 127 is reached only if execl fails.
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    setenv("KOVA_TELL_PAGE_KEYS", "1", 1);
    execl("/proc/self/exe", "page_script_test", "--gtest_filter=PageKeysTest.*", nullptr);
    _exit(127);
  }
  // The parent must drop its own write end, or read would never report end of file and the loop
  // below would hang. Reading before waitpid also keeps a child with much output from blocking on
  // a full pipe.
  close(fds[1]);
  std::string theirs;
  char buffer[128];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) theirs.append(buffer, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // gtest may print its banner first: the keys are the last 74 characters.
  ASSERT_GE(theirs.size(), 74u);
  theirs = theirs.substr(theirs.size() - 74);
  EXPECT_TRUE(wellFormed(theirs.substr(0, 37))) << theirs;
  // Each half is held against the key drawn in the same position, so the child's writing order
  // matters: swapped, a repeated key would go unnoticed.
  EXPECT_NE(theirs.substr(0, 37), PageControlEvent());
  EXPECT_NE(theirs.substr(37), PageCallHandoffKey());
}

}  // namespace
}  // namespace kova::engine
