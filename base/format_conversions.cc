#include "base/format_conversions.h"

#include <climits>
#include <cmath>
#include <cwchar>

namespace kova {
namespace {

constexpr uint64_t kFractionMask = (uint64_t{1} << 52) - 1;
constexpr int kMaxIntegerDigits = 31;
constexpr int kMaxSignificantDigits = 15;

// A piece of a conversion's body: `length` characters of `text`, or `length` '0's when
// `text` is null. Bodies are built as pieces so that huge precisions never need a buffer.
struct Piece {
  const char* text;
  uint64_t length;
};

// Holds pointers, not copies, so the digit buffers must live until Lay has run. There is no check
// on the eight slots; the longest body built here, a hexadecimal float, needs six. Empty pieces
// are never stored.
struct Body {
  Piece pieces[8];
  int count = 0;
  void Add(const char* text, uint64_t length) {
    if (length > 0) pieces[count++] = Piece{text, length};
  }
  void Zeros(int64_t n) {
    if (n > 0) pieces[count++] = Piece{nullptr, static_cast<uint64_t>(n)};
  }
  uint64_t Length() const {
    uint64_t n = 0;
    for (int i = 0; i < count; ++i) n += pieces[i].length;
    return n;
  }
};

// Writes sign, prefix, padding and body in the common order: with zero padding the sign and
// prefix precede the zeros; otherwise the prefix precedes the spaces and the sign follows
// them. The prefix does not count toward the width.
template <class Sink>
void Lay(Sink& sink, const FormatSpec& spec, char sign, const char* prefix, bool zeroPad,
         const Body& body) {
  // "%+06d" of 42 has length 3 and pad 3 and gives "+00042"; without the 0 it is three spaces and
  // "+42". As the prefix is not counted, "%#06x" of 255 gives "0x0000ff", eight characters.
  const uint64_t length = body.Length() + (sign ? 1 : 0);
  const uint64_t width = spec.width > 0 ? static_cast<uint64_t>(spec.width) : 0;
  const uint64_t pad = width > length ? width - length : 0;
  const bool left = spec.flags & kFormatLeftJustify;
  if (zeroPad && sign && !sink.Put(sign)) return;
  if (prefix && !sink.Write(prefix, 2)) return;
  if (!left && !sink.Repeat(zeroPad ? '0' : ' ', pad)) return;
  if (!zeroPad && sign && !sink.Put(sign)) return;
  for (int i = 0; i < body.count; ++i) {
    const Piece& p = body.pieces[i];
    if (!(p.text ? sink.Write(p.text, p.length) : sink.Repeat('0', p.length))) return;
  }
  if (left) sink.Repeat(' ', pad);
}

char SignOf(bool negative, uint8_t flags) {
  if (negative) return '-';
  if (flags & kFormatAlwaysSign) return '+';
  if (flags & kFormatSpaceSign) return ' ';
  return 0;
}

bool ZeroPadding(const FormatSpec& spec) {
  // Left justification wins, because zeros added on the right would change the number.
  return (spec.flags & kFormatZeroPad) && !(spec.flags & kFormatLeftJustify);
}

// Digits of `value` in `radix`, right-aligned in `end`'s buffer; answers their start.
char* FormDigits(uint64_t value, unsigned radix, bool upper, char* end) {
  // A value of 0 forms no digits and answers `end`; the callers decide whether a '0' is shown.
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char* p = end;
  // Constant divisors: a run-time 64-bit division per digit would dominate short formats.
  switch (radix) {
    case 16:
      for (; value != 0; value >>= 4) *--p = digits[value & 15];
      break;
    case 8:
      for (; value != 0; value >>= 3) *--p = digits[value & 7];
      break;
    default:
      for (; value != 0; value /= 10) *--p = digits[value % 10];
      break;
  }
  return p;
}

template <class Sink>
void EmitInteger(const FormatSpec& spec, uint64_t value, Sink& sink) {
  FormatSpec s = spec;
  bool negative = false;
  unsigned radix = 10;
  bool upper = false;
  const char* prefix = nullptr;
  switch (s.conversion) {
    case 'd':
    case 'i':
      negative = static_cast<int64_t>(value) < 0;
      if (negative) value = 0 - value;  // magnitude; also right for INT64_MIN
      break;
    case 'o':
      radix = 8;
      // Signed arguments arrive sign-extended to 64 bits, so the unsigned conversions first cut
      // them to the size of their kind.
      value = TruncateIntegerArgument(static_cast<ArgumentKind>(s.argumentKind), value);
      break;
    case 'u':
      value = TruncateIntegerArgument(static_cast<ArgumentKind>(s.argumentKind), value);
      break;
    case 'P':
    case 'p':
      // A pointer without a width is shown as 16 digits, so 0x1234 becomes "0000000000001234".
      if (s.width == -1) {
        s.width = 16;
        s.flags |= kFormatZeroPad;
      }
      [[fallthrough]];
    default:  // x, X
      radix = 16;
      upper = s.conversion == 'X' || s.conversion == 'P';
      value = TruncateIntegerArgument(static_cast<ArgumentKind>(s.argumentKind), value);
      if (s.flags & kFormatAlternate) prefix = upper ? "0X" : "0x";
      break;
  }
  // The longest case, 64 bits in octal, takes 22 digits.
  char buffer[kMaxIntegerDigits + 1];
  char* end = buffer + sizeof buffer;
  const char* digits = FormDigits(value, radix, upper, end);
  const int64_t formed = end - digits;
  // The default of 1 is what makes a zero appear as "0"; with an explicit precision of 0 a zero
  // has no digits at all. Precision 5 turns 42 into "00042".
  const int64_t precision = s.precision < 0 ? 1 : s.precision;
  Body body;
  body.Zeros(precision - formed);
  body.Add(digits, static_cast<uint64_t>(formed));
  const bool isSigned = s.conversion == 'd' || s.conversion == 'i';
  Lay(sink, s, isSigned ? SignOf(negative, s.flags) : 0, prefix, ZeroPadding(s), body);
}

template <class Sink>
void EmitString(const FormatSpec& spec, uint64_t value, Sink& sink) {
  // No precision means no practical limit.
  const auto limit = static_cast<uint64_t>(spec.precision < 0 ? INT64_MAX : spec.precision);
  Body body;
  char narrow[64];
  // Tested before anything is read through the pointer. The precision applies here as well: "%.3s"
  // gives "(nu".
  if (value == 0) {
    body.Add("(null)", limit < 6 ? limit : 6);
    Lay(sink, spec, 0, nullptr, false, body);
    return;
  }
  if (spec.conversion == 's') {
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(value));
    // Never reads past `limit` characters: a precision may bound an unterminated array.
    uint64_t n = 0;
    while (n < limit && text[n] != '\0') ++n;
    body.Add(text, n);
    Lay(sink, spec, 0, nullptr, false, body);
    return;
  }
  // Wide strings: each character below 256 as itself, any other as '*', as for 'C'. The
  // width is met first (the length must be known), then the text is written in slices.
  const wchar_t* text = reinterpret_cast<const wchar_t*>(static_cast<uintptr_t>(value));
  uint64_t n = 0;
  while (n < limit && text[n] != L'\0') ++n;
  const uint64_t width = spec.width > 0 ? static_cast<uint64_t>(spec.width) : 0;
  const uint64_t pad = width > n ? width - n : 0;
  const bool left = spec.flags & kFormatLeftJustify;
  if (!left && !sink.Repeat(' ', pad)) return;
  for (uint64_t i = 0; i < n;) {
    // Converts at most 64 characters at a time, so a string of any length needs only the fixed
    // buffer.
    size_t k = 0;
    for (; k < sizeof narrow && i < n; ++k, ++i) {
      const auto c = static_cast<uint32_t>(text[i]);
      narrow[k] = c < 256 ? static_cast<char>(c) : '*';
    }
    if (!sink.Write(narrow, k)) return;
  }
  if (left) sink.Repeat(' ', pad);
}

// 10^n as a double.
double PowerOfTen(int64_t n) { return std::pow(10.0, static_cast<double>(n)); }

// x * 10^n in one multiplication wherever 10^n is a finite double, so every normal value gets
// the digits of that single product. Only subnormal values need a factor beyond the range;
// their digits are not settled, and the split merely keeps the product finite.
double ScaleByPowerOfTen(double x, int64_t n) {
  constexpr int64_t kLargestFinitePower = 308;
  if (n > kLargestFinitePower) {
    return x * PowerOfTen(kLargestFinitePower) * PowerOfTen(n - kLargestFinitePower);
  }
  return x * PowerOfTen(n);
}

// Non-finite values of the decimal and hexadecimal conversions; the pad is always a space.
template <class Sink>
void EmitNonFinite(const FormatSpec& spec, bool nan, bool negative, bool upper, Sink& sink) {
  Body body;
  body.Add(nan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), 3);
  // A NaN never shows a minus, whatever its sign bit; the plus and space flags still apply to it.
  Lay(sink, spec, SignOf(!nan && negative, spec.flags), nullptr, false, body);
}

template <class Sink>
void EmitDecimalFloat(const FormatSpec& spec, uint64_t bits, Sink& sink) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  const char conv = spec.conversion;
  const bool upper = conv == 'E' || conv == 'F' || conv == 'G';
  const int32_t cls = ClassifyDouble(value);
  // Relies on the NaN classes being numbered above kDoubleInfinity. It must come before the
  // logarithm below, whose result for such values could not be cast to an integer.
  if (cls >= kDoubleInfinity) {
    EmitNonFinite(spec, cls != kDoubleInfinity, std::signbit(value), upper, sink);
    return;
  }
  const bool negative = value < 0;
  const double x = std::fabs(value);
  // The decimal exponent, with x = m * 10^e and m from 1 up to 10. Zero is set apart because its
  // logarithm is minus infinity.
  int64_t e = x == 0 ? 0 : static_cast<int64_t>(std::floor(std::log10(x)));
  const double m = ScaleByPowerOfTen(x, -e);
  int64_t precision = spec.precision < 0 ? 6 : spec.precision;
  const bool alternate = spec.flags & kFormatAlternate;

  bool eStyle = conv == 'e' || conv == 'E';
  const bool gStyle = conv == 'g' || conv == 'G';
  if (gStyle) {
    // For 'g' the precision counts significant digits, and 0 counts as 1. It is turned into digits
    // after the point: 1234567 under "%g" has e = 6, not below 6, so it takes the exponent form
    // with precision 5 and gives "1.23457e+006".
    const int64_t pg = precision == 0 ? 1 : precision;
    eStyle = e < -4 || e >= pg;
    precision = eStyle ? pg - 1 : pg - 1 - e;
  }

  // The number of digits to form. Fixed notation also needs the e + 1 digits before the point:
  // 123.456 under "%.2f" has e = 2 and d = 5, which forms 12346 and gives "123.46". Digits beyond
  // the cap are filled with zeros, and d may be 0 or less for small values.
  int64_t d = eStyle ? precision + 1 : precision + 1 + e;
  if (d > kMaxSignificantDigits) d = kMaxSignificantDigits;
  const double scaled = m * PowerOfTen(d - 1) + 0.5;
  // Rounding half up on the scaled value; at most 10^15 + 1, so the cast is exact.
  const auto n = static_cast<uint64_t>(scaled);
  char digitBuffer[24];
  char* end = digitBuffer + sizeof digitBuffer;
  char* s = FormDigits(n, 10, false, end);
  if (s == end) *--s = '0';
  int64_t length = end - s;
  // Zero forms one digit, so d shrinks and zeros fill the rest. More digits than d mean a carry:
  // 9.996 under "%.2f" forms 1000 for d = 3, so e becomes 1 and the text "10.00". The exponent
  // form keeps d and drops the extra final 0. A d of 0 or less ends here too: 0.5 under "%.0f"
  // forms 1, moves e from -1 to 0 and gives "1".
  if (length < d) {
    d = length;
  } else if (length > d) {
    e += length - d;
    if (!eStyle) d = length;
  }

  // Integer part, point and fraction; the fraction is the part g strips of trailing zeros.
  Body whole;
  Body fraction;
  if (eStyle) {
    whole.Add(s, 1);
    fraction.Add(s + 1, static_cast<uint64_t>(d - 1));
    fraction.Zeros(precision - (d - 1));
  } else if (e < 0) {
    // Zeros fill the places between the point and the first digit: 0.00123 under "%.4f" has e =
    // -3, so two zeros precede the digits 12 and the text is "0.0012".
    whole.Add("0", 1);
    fraction.Zeros(-e - 1);
    fraction.Add(s, static_cast<uint64_t>(d));
    fraction.Zeros(precision - (-e - 1) - d);
  } else if (e < d) {
    whole.Add(s, static_cast<uint64_t>(e + 1));
    fraction.Add(s + e + 1, static_cast<uint64_t>(d - e - 1));
    fraction.Zeros(precision - (d - e - 1));
  } else {
    // The number reaches beyond the digits formed. With e = 20 and d = 15, six zeros complete the
    // 21 digits before the point.
    whole.Add(s, static_cast<uint64_t>(d));
    whole.Zeros(e - d + 1);
    fraction.Zeros(precision);
  }
  bool point = precision > 0 || alternate;
  if (gStyle && !alternate) {
    // Works from the last piece backwards: a run of zeros goes whole, a digit piece is shortened,
    // and the first nonzero digit ends it. If nothing is left, the point goes too.
    while (fraction.count > 0) {
      Piece& last = fraction.pieces[fraction.count - 1];
      if (last.text) {
        while (last.length > 0 && last.text[last.length - 1] == '0') --last.length;
        if (last.length > 0) break;
      }
      --fraction.count;
    }
    point = fraction.count > 0;
  }

  Body body = whole;
  if (point) body.Add(".", 1);
  for (int i = 0; i < fraction.count; ++i) body.pieces[body.count++] = fraction.pieces[i];
  char exponent[5];
  if (eStyle) {
    const int64_t magnitude = e < 0 ? -e : e;
    exponent[0] = upper ? 'E' : 'e';
    exponent[1] = e < 0 ? '-' : '+';
    exponent[2] = static_cast<char>('0' + magnitude / 100 % 10);
    exponent[3] = static_cast<char>('0' + magnitude / 10 % 10);
    exponent[4] = static_cast<char>('0' + magnitude % 10);
    body.Add(exponent, 5);
  }
  Lay(sink, spec, SignOf(negative, spec.flags), nullptr, ZeroPadding(spec), body);
}

template <class Sink>
void EmitHexFloat(const FormatSpec& spec, uint64_t bits, Sink& sink) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  const bool upper = spec.conversion == 'A';
  // Taken from the sign bit rather than by comparison, so -0.0 shows its minus.
  const bool negative = bits >> 63;
  const int32_t cls = ClassifyDouble(value);
  if (cls >= kDoubleInfinity) {
    EmitNonFinite(spec, cls != kDoubleInfinity, negative, upper, sink);
    return;
  }
  const int64_t precision = spec.precision < 0 ? 13 : spec.precision;
  const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  Body body;
  // Part of the body, so unlike the integer prefix it counts toward the width and follows the
  // sign.
  body.Add(upper ? "0X" : "0x", 2);
  char lead[1];
  char fractionDigits[13];
  char exponent[8];
  int64_t b = 0;
  if (cls == kDoubleZero) {
    body.Add("0", 1);
    if (precision > 0) {
      body.Add(".", 1);
      body.Zeros(precision);
    }
  } else {
    // value = f * 2^b with 1 <= f < 2; subnormals are normalised the same way.
    uint64_t mantissa = bits & kFractionMask;
    const auto field = static_cast<int64_t>((bits >> 52) & 0x7FF);
    // A subnormal has no implied leading 1. Shifting until bit 52 is set supplies one, and b falls
    // with each shift: the smallest value needs 52 shifts and ends at -1074.
    if (field == 0) {
      b = -1022;
      while (!(mantissa & (uint64_t{1} << 52))) {
        mantissa <<= 1;
        --b;
      }
      mantissa &= kFractionMask;
    } else {
      b = field - 1023;
    }
    uint64_t full = (uint64_t{1} << 52) | mantissa;
    // Adds half a unit of the last digit kept, which rounds halves up. With precision 2 that digit
    // ends at bit 44, so bit 43 is added; from 13 on nothing is cut off.
    if (precision < 13) full += uint64_t{1} << (52 - 4 * precision - 1);
    // Rounding can carry into bit 53. The lead then becomes 2 and the exponent stays: 1.5 under
    // "%.0a" gives "0x2p+0".
    lead[0] = full >> 53 ? '2' : '1';
    if (full >> 53) full = 0;  // the carry leaves every kept fraction digit '0'
    body.Add(lead, 1);
    if (precision > 0) {
      body.Add(".", 1);
      const int kept = precision < 13 ? static_cast<int>(precision) : 13;
      // The first fraction digit lies in bits 48 to 51, and each further one four bits lower.
      for (int i = 0; i < kept; ++i) fractionDigits[i] = digitSet[(full >> (48 - 4 * i)) & 0xF];
      body.Add(fractionDigits, static_cast<uint64_t>(kept));
      body.Zeros(precision - kept);
    }
  }
  int k = 0;
  exponent[k++] = upper ? 'P' : 'p';
  exponent[k++] = b < 0 ? '-' : '+';
  char magnitude[6];
  char* end = magnitude + sizeof magnitude;
  char* m = FormDigits(static_cast<uint64_t>(b < 0 ? -b : b), 10, false, end);
  // FormDigits leaves a zero exponent empty, so its digit is added here.
  if (m == end) *--m = '0';
  while (m < end) exponent[k++] = *m++;
  body.Add(exponent, static_cast<uint64_t>(k));
  Lay(sink, spec, SignOf(negative, spec.flags), nullptr, false, body);
}

template <class Sink>
void EmitConversion(const FormatSpec& spec, uint64_t value, Sink& sink) {
  switch (spec.conversion) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
    case 'p':
    case 'P':
      EmitInteger(spec, value, sink);
      return;
    case 'c':
      sink.Put(static_cast<char>(value & 0xFF));
      return;
    case 'C': {
      // Looks at the low 16 bits only; what does not fit in one byte is shown as '*'.
      const uint64_t c = value & 0xFFFF;
      sink.Put(c < 256 ? static_cast<char>(c) : '*');
      return;
    }
    case 's':
    case 'S':
      EmitString(spec, value, sink);
      return;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      EmitDecimalFloat(spec, value, sink);
      return;
    case 'a':
    case 'A':
      EmitHexFloat(spec, value, sink);
      return;
    default:
      // Not a conversion (an abandoned specification, or '%'): the character itself.
      sink.Put(spec.conversion);
      return;
  }
}

}  // namespace

// Undoes the sign extension for the unsigned conversions: -1 passed as a short becomes 65535.
// Kinds that are not integers answer 0.
uint64_t TruncateIntegerArgument(ArgumentKind kind, uint64_t value) {
  switch (kind) {
    case kArgumentChar:
      return value & 0xFF;
    case kArgumentWideChar:
    case kArgumentShort:
      return value & 0xFFFF;
    case kArgumentInt:
    case kArgumentInt32:
      return value & 0xFFFFFFFFu;
    case kArgumentLong:
      return sizeof(long) >= 8 ? value : value & 0xFFFFFFFFu;
    case kArgumentLongLong:
    case kArgumentInt64:
    case kArgumentIntMax:
    case kArgumentPointer:
    case kArgumentPtrDiff:
    case kArgumentSize:
      return value;
    default:  // none, double, strings
      return 0;
  }
}

int32_t ClassifyDouble(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint64_t field = (bits >> 52) & 0x7FF;
  const uint64_t fraction = bits & kFractionMask;
  constexpr uint64_t kTopFractionBit = uint64_t{1} << 51;
  // An exponent field of 0 holds zero and the subnormals, a field of all ones the infinities and
  // NaNs.
  if (field == 0) return fraction == 0 ? kDoubleZero : kDoubleSubnormal;
  if (field != 0x7FF) return kDoubleNormal;
  if (fraction == 0) return kDoubleInfinity;
  // Must precede the quiet test, which this pattern would also pass: a negative NaN with only the
  // top fraction bit set.
  if ((bits >> 63) && fraction == kTopFractionBit) return kDoubleIndeterminateNaN;
  return (fraction & kTopFractionBit) ? kDoubleQuietNaN : kDoubleSignallingNaN;
}

// Folds the modifier into the letter, so that the emit side needs to look at the letter alone: 'l'
// turns 'c' and 's' into 'C' and 'S', and 'h' turns the capitals back. The argument kind changes
// along with the letter.
void NormalizeCharConversion(FormatSpec& spec) {
  const bool wide = spec.lengthModifier == kLengthL;
  const bool narrow = spec.lengthModifier == kLengthH;
  switch (spec.conversion) {
    case 'c':
      if (wide) {
        spec.conversion = 'C';
        spec.argumentKind = kArgumentWideChar;
      }
      break;
    case 'C':
      if (narrow) {
        spec.conversion = 'c';
        spec.argumentKind = kArgumentChar;
      }
      break;
    case 's':
      if (wide) {
        spec.conversion = 'S';
        spec.argumentKind = kArgumentWideString;
      }
      break;
    case 'S':
      if (narrow) {
        spec.conversion = 's';
        spec.argumentKind = kArgumentString;
      }
      break;
    default:
      // Other conversions keep their modifier; only the four character forms have it cleared
      // below.
      return;
  }
  spec.lengthModifier = kLengthNone;
}

void EmitConversionToStream(const FormatSpec& spec, uint64_t value, StreamSink& sink) {
  EmitConversion(spec, value, sink);
}

void EmitConversionToCounter(const FormatSpec& spec, uint64_t value, CounterSink& sink) {
  EmitConversion(spec, value, sink);
}

void EmitConversionToBuffer(const FormatSpec& spec, uint64_t value, BufferSink& sink) {
  EmitConversion(spec, value, sink);
}

}  // namespace kova
