/*
 * Runs the formatter through its three outputs (a stored buffer, a character count and standard
 * output) and compares text, length and diagnostics with expected values. Most cases sit in one
 * table whose rows bind a format to its arguments as a callable; a parameterised test runs each
 * row on each engine while standard output is captured, because diagnostics are printed there. The
 * variadic helpers at the top turn a plain argument list into the va_list the entry points take.
 * The later tests call single functions directly for size limits, flag bits, double classes and
 * integer masks.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/format_conversions.h"

namespace kova {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// CaseName uses the numeric value as an index into its name array, so the order here and there
// must stay the same.
enum class Engine { kBuffer, kCounter, kStream };

// What one engine produced: the stored text (buffer), the count (counter), and everything
// written to standard output meanwhile (diagnostics; for the stream engine also the text).
struct Outcome {
  std::string text;
  int64_t length = -1;
  std::string out;
};

// The returned count must equal the length up to the first zero byte, so a case whose output
// contains a zero character would fail here. With 1024 bytes, output beyond 1023 characters cannot
// be compared in full. The check is an EXPECT because gtest's ASSERT macros return without a value
// and do not compile in a function that returns a string.
std::string ViaBuffer(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const size_t n = VSNPrintf(buffer, sizeof buffer, format, args);
  va_end(args);
  EXPECT_EQ(n, std::strlen(buffer));
  return std::string(buffer, n);
}

int32_t ViaCounter(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t n = VFormatLength(format, args);
  va_end(args);
  return n;
}

void ViaStream(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VPrintf(format, args);
  va_end(args);
}

using Invoke = std::function<Outcome(Engine, const char*)>;

// Binds a case's arguments; the call goes through a real variadic entry of each engine.
template <typename... A>
Invoke With(A... a) {
  // Captures the arguments by copy, so one row can be called again for each engine. Pointers are
  // copied as pointers: what they point to must outlive the table, as string literals do. The
  // ellipsis carries no types, so each argument must already have the type its conversion fetches,
  // which is why rows spell out size_t{12} or 1UL.
  return [=](Engine engine, const char* format) {
    Outcome o;
    // Capturing starts before the call for the buffer and counter engines too, since their
    // diagnostics also go to standard output. gtest allows one capture at a time, so each start
    // needs its matching GetCapturedStdout before the next call.
    CaptureStdout();
    switch (engine) {
      case Engine::kBuffer:
        o.text = ViaBuffer(format, a...);
        break;
      case Engine::kCounter:
        o.length = ViaCounter(format, a...);
        break;
      case Engine::kStream:
        ViaStream(format, a...);
        break;
    }
    o.out = GetCapturedStdout();
    return o;
  };
}

// Rows without a diagnostic leave the last three fields at their defaults. `before` matters to the
// stream engine alone, where text and diagnostic share one output; it must not exceed the output's
// length, or substr throws.
struct Case {
  const char* format;
  Invoke call;
  std::string output;
  int line = 0;             // the diagnostic's line; 0 when none is due
  std::string message = {}; // the diagnostic's message
  size_t before = 0;        // characters of output written before the diagnostic
};

// The line number is compared as part of the text, so a row's `line` must equal the number the
// formatter prints.
std::string Diagnostic(int line, const std::string& message) {
  return "[format/1] [..\\..\\src\\format.cc:" + std::to_string(line) + "]: " + message + "\n";
}

// The parenthesis is left open; each row closes it after naming the misplaced part, as in
// "flags)". These strings must stay above kCases: objects in one source file are initialised in
// order of definition, and the table reads them while it is built.
const std::string kMisplaced = "Encountered poorly formed format (misplaced ";
const std::string kBadModifier = "invalid length modifier for format ";
const std::string kUnsupportedModifier = "invalid or unsupported length modifier for format ";

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Has a pointer type so that With deduces const char* for %s; a NULL macro could be deduced as an
// integer instead.
const char* const kNull = nullptr;

// A row's position is its test index, so inserting one renumbers those after it. Several results
// differ from standard printf and are expected as they stand: %hd prints 70000 whole while %hu
// cuts it to 16 bits (70000 - 65536 = 4464), %#8x puts the padding between prefix and digits, %5c
// ignores the width, and %.0f turns 2.5 into 3.
const Case kCases[] = {
    // Parsing.
    {"%5d|%-5d|", With(42, 42), "   42|42   |"},
    {"abc%", With(), "abc"},
    {"%%", With(), "%"},
    {"%5%", With(), "%", 1787, "Unexpected character '%' in '%5%' (mangled)"},
    {"%l-d %d", With(1, 2), "-d 1", 1347, kMisplaced + "flags) in '%l-d %d'"},
    {"%2$d", With(), "2d", 1626, "ordered format used in an unordered format"},
    {"%*2$d", With(), "*d", 1590, "ordered format used in an unordered format"},
    {"%*13$d", With(), "*d", 1574, "invalid argument position in '%*13$d'"},
    {"%*5d", With(), "*", 1584,
     "Encountered poorly formed format (missing $ in positional width or precision) in '%*5d'"},
    {"%-2$d", With(), "2d", 1347, kMisplaced + "position) in '%-2$d'"},
    {"%99999999999d|", With(), "9|", 1609, "integer overflow in '%99999999999d|'"},
    {"%lI64d", With(), "I64d", 1347, kMisplaced + "length) in '%lI64d'"},
    {"%n%d", With(5), "n5", 1499, "unsupported format 'n' in '%n%d' (mangled)"},
    {"%P%d", With(5), std::string(16, '0') + "5", 1787,
     "Unexpected character 'P' in '%P%d' (mangled)"},
    {"ab%I16dcd", With(1), "ab", 1693,
     "Encountered poorly formed format (unknown I length variant 16) in ab%I16dcd", 2},
    {"x%5.3.2d", With(), "x32d", 1347, kMisplaced + "width) in 'x%5.3.2d'", 1},
    {"%.2l5d|", With(), "5d|", 1347, kMisplaced + "precision) in '%.2l5d|'"},
    {"%lf", With(1.5), "1.500000", 1446, kBadModifier + "'f' in '%lf' (ignored)"},
    {"%Ld", With(7), "7", 1428, kBadModifier + "'d' in '%Ld' (ignored)"},
    {"%lp", With((void*)0x10), "0000000000000010", 1476, kBadModifier + "'p' in '%lp' (ignored)"},
    {"%lc", With(0x263A), "*", 1468, kUnsupportedModifier + "'c' in '%lc' (ignored)"},
    {"%hC", With(0x141), "A", 1484, kUnsupportedModifier + "'C' in '%hC' (ignored)"},
    {"%ls|%.2S", With(L"h\u263Ai", L"xyz"), "h*i|xy", 1460,
     kUnsupportedModifier + "'s' in '%ls|%.2S' (ignored)"},
    {"%*d", With(-5, 3), "3"},
    {"%*d|%-*d|", With(4, 3, 3, 4), "   3|4  |"},
    {"%.*s", With(-5, "abc"), "abc"},
    {"%.*s", With(2, "abc"), "ab"},
    {"%08x-%08llx", With(0x1a2b3c4d, 0x5e6fULL), "1a2b3c4d-00005e6f"},
    {"Scene_%0.16llX", With(0x81A5BC0383022994ULL), "Scene_81A5BC0383022994"},
    {"_%04d_%0.8X", With(7, 0x1D4C0C), "_0007_001D4C0C"},
    {"%zu %lld %llo %hhx", With(size_t{12}, INT64_MIN, ~0ULL, 0x1ff),
     "12 -9223372036854775808 1777777777777777777777 ff"},
    {"%ld|%lu", With(-1L, 1UL << 40), "-1|1099511627776"},
    {"%I64x|%I32d|%Id|%qd|%jd|%td|%wd", With(0x123456789ULL, -1, size_t{5}, -2LL, INT64_MAX,
                                              ptrdiff_t{-3}, 4L),
     "123456789|-1|5|-2|9223372036854775807|-3|4"},
    {"%.d|%.f|%.s|", With(0, 2.5, "abc"), "|3||"},
    // Integers.
    {"%hd", With(70000), "70000"},
    {"%hu", With(70000), "4464"},
    {"%hx", With(70000), "1170"},
    {"%hu", With(-1), "65535"},
    {"%u", With(-1), "4294967295"},
    {"%.0d|", With(0), "|"},
    {"%+.0d", With(0), "+"},
    {"% d|%+d", With(5, 5), " 5|+5"},
    {"%#x", With(0), "0x0"},
    {"%#8x", With(255), "0x      ff"},
    {"%#08x", With(255), "0x000000ff"},
    {"%#X|%#o", With(255, 8), "0XFF|10"},
    {"%05d", With(-42), "-0042"},
    {"%5d", With(-42), "  -42"},
    {"%-5d|", With(42), "42   |"},
    {"%-05d|", With(42), "42   |"},
    {"%06.3d", With(7), "000007"},
    {"%p", With((void*)0x1234), "0000000000001234"},
    {"%8p", With((void*)0x1234), "    1234"},
    {"%.40d", With(7), std::string(39, '0') + "7"},
    // Characters and strings.
    {"%5c", With('A'), "A"},
    {"%C", With(0x263A), "*"},
    {"%s", With(kNull), "(null)"},
    {"%.3s", With(kNull), "(nu"},
    {"%5s|%-5s|", With("ab", "cd"), "   ab|cd   |"},
    {"%05s", With("ab"), "   ab"},
    // Decimal floating point.
    {"%f", With(1.5), "1.500000"},
    {"%.0f", With(0.5), "1"},
    {"%.0f", With(2.5), "3"},
    {"%.2f", With(0.125), "0.13"},
    {"%.2f|%.0f", With(0.0001, 0.04), "0.00|0"},
    {"%#.0f", With(3.0), "3."},
    {"%e", With(123.456), "1.234560e+002"},
    {"%e", With(9.9999996), "1.000000e+001"},
    {"%.0e", With(0.9999999), "1e+000"},
    {"%E|%e", With(-0.0005, 0.0), "-5.000000E-004|0.000000e+000"},
    {"%g", With(100000.0), "100000"},
    {"%g", With(1000000.0), "1e+006"},
    {"%g", With(0.0001), "0.0001"},
    {"%g", With(0.00001234), "1.234e-005"},
    {"%.2g", With(99.995), "100"},
    {"%g|%G|%#g", With(0.0, 1e-10, 1.5), "0|1E-010|1.50000"},
    {"%f", With(12345678901234567890.0), "12345678901234600000.000000"},
    {"%.20f", With(1.5), "1.50000000000000000000"},
    {"%f", With(-0.0), "0.000000"},
    {"%e|%.3e", With(4.9406564584124654e-324, 1.7976931348623157e308), "4.940656e-324|1.798e+308"},
    // Just above the bottom of the normal range the mantissa is one product, x times 10^-e.
    {"%.15e", With(2.3914501902175945e-301), "2.391450190217590e-301"},
    {"%.14e|%.15g", With(9.0960769189267146e-308, 6.779169989785794e-303),
     "9.09607691892671e-308|6.77916998978579e-303"},
    {"%E|%.14G", With(1e-300, 3.9810242999041847e-304), "1.000000E-300|3.9810242999042E-304"},
    {"%010.2f|%-8.1f|", With(-3.14159, 2.25), "-000003.14|2.3     |"},
    {"%08f", With(kInf), "     inf"},
    {"%F|%e", With(-kInf, -kNaN), "-INF|nan"},
    {"%+f", With(kNaN), "+nan"},
    // Hexadecimal floating point.
    {"%a", With(-0.0), "-0x0.0000000000000p+0"},
    {"%a", With(1.0), "0x1.0000000000000p+0"},
    {"%.0a", With(1.5), "0x2p+0"},
    {"%.1a", With(1.96875), "0x2.0p+0"},
    {"%A|%.2a", With(-0.75, 0.1), "-0X1.8000000000000P-1|0x1.9ap-4"},
    {"%a", With(4.9406564584124654e-324), "0x1.0000000000000p-1074"},
    {"%12.0a|%.15a", With(1.0, 1.0), "      0x1p+0|0x1.000000000000000p+0"},
};

class FormatTable : public testing::TestWithParam<std::tuple<Engine, size_t>> {};

TEST_P(FormatTable, WritesTheCaseOutputAndDiagnostic) {
  const auto [engine, index] = GetParam();
  const Case& c = kCases[index];
  SCOPED_TRACE(c.format);
  const std::string diagnostic = c.line ? Diagnostic(c.line, c.message) : "";
  const Outcome o = c.call(engine, c.format);
  switch (engine) {
    case Engine::kBuffer:
      EXPECT_EQ(o.text, c.output);
      EXPECT_EQ(o.out, diagnostic);
      break;
    case Engine::kCounter:
      EXPECT_EQ(o.length, static_cast<int64_t>(c.output.size()));
      EXPECT_EQ(o.out, diagnostic);
      break;
    case Engine::kStream:
      // The diagnostic lands in the middle of the text already written. For "x%5.3.2d" with
      // `before` 1 the expected stream is "x", the diagnostic, then "32d". With no diagnostic the
      // two pieces join to the plain output.
      EXPECT_EQ(o.out, c.output.substr(0, c.before) + diagnostic + c.output.substr(c.before));
      break;
  }
}

// gtest accepts only letters, digits and underscores in these names and needs them unique, so the
// row index is used rather than the format; row 3 on the stream engine becomes "Stream_3".
std::string CaseName(const testing::TestParamInfo<std::tuple<Engine, size_t>>& info) {
  static const char* const kNames[] = {"Buffer", "Counter", "Stream"};
  return std::string(kNames[static_cast<int>(std::get<0>(info.param))]) + "_" +
         std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    AllEngines, FormatTable,
    testing::Combine(testing::Values(Engine::kBuffer, Engine::kCounter, Engine::kStream),
                     testing::Range<size_t>(0, std::size(kCases))),
    CaseName);

// The digits of tiny normal values at 15 significant digits: the mantissa x * 10^-e rounded
// half up after one more scaling, checked against that recipe over a seeded sweep of
// magnitudes from 1e-308 to 1e-298.
TEST(DecimalFloat, TinyMagnitudesTakeTheirDigitsFromOneScaling) {
  // The fixed seed makes the engine yield the same sequence on each run, so a failing value comes
  // up again.
  std::mt19937_64 random(20261229);
  for (int i = 0; i < 20000; ++i) {
    const int decade = -308 + static_cast<int>(random() % 10);
    // Shifting by 11 leaves 53 random bits, which a double holds exactly; scaled by 2^-53 they
    // give a fraction below 1, and so a mantissa from 1 up to 10.
    const double x = (1.0 + 9.0 * std::ldexp(static_cast<double>(random() >> 11), -53)) *
                     std::pow(10.0, decade);
    int64_t e = static_cast<int64_t>(std::floor(std::log10(x)));
    // The factors must be multiplied from left to right: x times 10^-e is between 1 and 10,
    // whereas 10^308 times 1e14 would overflow to infinity. Adding 0.5 before the truncating cast
    // rounds half up to a 15-digit integer.
    uint64_t n = static_cast<uint64_t>(x * std::pow(10.0, static_cast<double>(-e)) * 1e14 + 0.5);
    // Rounding can carry into a sixteenth digit: 9.999999999999999 scales to 1000000000000000,
    // which becomes 100000000000000 with the exponent one higher.
    if (n >= 1000000000000000u) {
      n /= 10;
      ++e;
    }
    const std::string digits = std::to_string(n);
    // Subtracting the negative exponent from 1000 and dropping the leading 1 yields three exponent
    // digits: -301 gives 1301, then "301".
    const std::string expected = digits.substr(0, 1) + "." + digits.substr(1) + "e-" +
                                 std::to_string(1000 - e).substr(1);
    // Stops at the first mismatch instead of reporting thousands; hexfloat prints x exactly, so
    // the value can be reproduced.
    ASSERT_EQ(ViaBuffer("%.14e", x), expected) << std::hexfloat << x;
  }
}

// The widest accepted width is counted exactly, without storing it.
TEST(VFormatLength, LargestWidthIsCounted) {
  // The width is 8 below the largest int32_t, so the count still fits the return type. CounterSink
  // adds padding as one number, which keeps this fast.
  EXPECT_EQ(ViaCounter("%2147483639d", 1), 2147483639);
  EXPECT_EQ(ViaCounter(nullptr), 0);
  EXPECT_EQ(ViaCounter(""), 0);
}

// Passes buffer and size through untouched, so callers can try size 0 and a null buffer.
size_t ViaBufferSized(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t n = VSNPrintf(buffer, size, format, args);
  va_end(args);
  return n;
}

// The result is the number of characters stored, without the terminator, and not the full length
// that standard snprintf reports: "abcdef" in 4 bytes gives 3. Each row receives the same two
// string arguments; formats that take fewer ignore the rest.
TEST(VSNPrintf, TruncatesAndTerminates) {
  struct {
    const char* format;
    size_t size;
    const char* stored;
    size_t result;
  } const cases[] = {
      {"abcdef", 4, "abc", 3}, {"abcdef", 7, "abcdef", 6}, {"abcdef", 1, "", 0},
      {"%s", 4, "abc", 3},     {"a%sz", 4, "aab", 3},      {"%s%s", 7, "abcdef", 6},
      {"", 4, "", 0},          {nullptr, 4, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format ? c.format : "(null format)") + " size " +
                 std::to_string(c.size));
    // Must be longer than the largest `size` in the table, because the byte at that index is read
    // back to detect a write past the end.
    char buffer[9];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(ViaBufferSized(buffer, c.size, c.format, "abcdef", ""), c.result);
    EXPECT_STREQ(buffer, c.stored);
    EXPECT_EQ(buffer[c.size], 'X') << "wrote past the buffer";
  }
  // With size 0 there is no room even for a terminator, so the first byte must keep its fill.
  char untouched[2] = {'X', 'X'};
  EXPECT_EQ(ViaBufferSized(untouched, 0, "abc"), 0u);
  EXPECT_EQ(untouched[0], 'X');
  EXPECT_EQ(ViaBufferSized(nullptr, 8, "abc"), 0u);
}

// A conversion that does not fit ends at once; later text meets the same full buffer.
TEST(EmitConversionToBuffer, KeepsTheFirstCharactersOnly) {
  char buffer[8];
  std::memset(buffer, 'X', sizeof buffer);
  // The sink is told of 3 characters while the storage has 8, so the other five show whether
  // anything is written beyond its limit.
  BufferSink sink{buffer, buffer, 3};
  FormatSpec spec;
  spec.conversion = 's';
  spec.argumentKind = kArgumentString;
  EmitConversionToBuffer(spec, reinterpret_cast<uintptr_t>("abcdef"), sink);
  spec.conversion = 'd';
  spec.argumentKind = kArgumentInt;
  // The sink is already full, so Room() is 0 and the 7 leaves no trace.
  EmitConversionToBuffer(spec, 7, sink);
  // Compares all eight bytes by explicit length, since the sink adds no terminator.
  EXPECT_EQ(std::string(buffer, sizeof buffer), "abcXXXXX");
  EXPECT_EQ(sink.cursor, buffer + 3);
}

TEST(FormatNumbers, RendersByFlags) {
  struct {
    int which;  // 0 FormatInt32, 1 FormatUInt32, 2 FormatUInt64
    // These bits are not the FormatFlags bits. By the rows below, 1 selects octal, 2 hexadecimal,
    // 4 a plus sign, 8 the prefix and 16 upper case.
    NumberFlags flags;
    // Cast to the parameter type of the chosen function, so -1 becomes 18446744073709551615 for
    // FormatUInt64. FormatInt32 shows -1 in hexadecimal as its 32 bits, "ffffffff", not as a
    // signed number.
    int64_t value;
    const char* stored;
  } const cases[] = {
      {0, 0, -5, "-5"},
      {1, 0, 0, "0"},
      {1, 2 | 16, 255, "FF"},
      {1, 2 | 8, 255, "0xff"},
      {0, 4, 5, "+5"},
      {0, 1, -1, "37777777777"},
      {0, 2, -1, "ffffffff"},
      {2, 0, -1, "18446744073709551615"},
      {2, 2 | 8 | 16, 0x1D4C0C, "0X1D4C0C"},
      {1, 4, 7, "7"},  // no sign on unsigned conversions
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    char buffer[24];
    int64_t n = 0;
    switch (c.which) {
      case 0:
        n = FormatInt32(buffer, sizeof buffer, c.flags, static_cast<int32_t>(c.value));
        break;
      case 1:
        n = FormatUInt32(buffer, sizeof buffer, c.flags, static_cast<uint32_t>(c.value));
        break;
      default:
        n = FormatUInt64(buffer, sizeof buffer, c.flags, static_cast<uint64_t>(c.value));
        break;
    }
    EXPECT_STREQ(buffer, c.stored);
    EXPECT_EQ(n, static_cast<int64_t>(std::strlen(c.stored)));
  }
  // Room for two characters and the terminator: the result is the stored 2, not the 4 characters
  // of "-123".
  char small[3];
  EXPECT_EQ(FormatInt32(small, sizeof small, 0, -123), 2);
  EXPECT_STREQ(small, "-1");
}

TEST(ClassifyDouble, SortsByBits) {
  // Copies the bit pattern directly, because arithmetic would not give control over a NaN's sign
  // and fraction bits.
  auto fromBits = [](uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  };
  // The last rows differ by single bits. 0xFFF8000000000000 is indeterminate; clearing its sign or
  // setting its lowest fraction bit makes it an ordinary quiet NaN.
  struct {
    double value;
    int32_t expected;
  } const cases[] = {
      {1.0, -1},
      {std::numeric_limits<double>::denorm_min(), -2},
      {-0.0, 0},
      {-kInf, 1},
      {fromBits(0x7FF8000000000000), 2},
      {fromBits(0x7FF0000000000001), 3},
      {fromBits(0xFFF8000000000000), 4},
      {fromBits(0xFFF8000000000001), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyDouble(c.value), c.expected) << c.value;
}

TEST(TruncateIntegerArgument, MasksByKind) {
  // All sixteen hex digits differ, so each expected value shows directly how many low bits were
  // kept: 0x10 is 8 bits, 0x3210 is 16.
  const uint64_t v = 0xFEDCBA9876543210;
  EXPECT_EQ(TruncateIntegerArgument(kArgumentNone, v), 0u);
  EXPECT_EQ(TruncateIntegerArgument(kArgumentChar, v), 0x10u);
  EXPECT_EQ(TruncateIntegerArgument(kArgumentWideChar, v), 0x3210u);
  EXPECT_EQ(TruncateIntegerArgument(kArgumentShort, v), 0x3210u);
  EXPECT_EQ(TruncateIntegerArgument(kArgumentInt32, v), 0x76543210u);
  EXPECT_EQ(TruncateIntegerArgument(kArgumentSize, v), v);
  EXPECT_EQ(TruncateIntegerArgument(kArgumentDouble, v), 0u);
  EXPECT_EQ(TruncateIntegerArgument(kArgumentString, v), 0u);
}

}  // namespace
}  // namespace kova
