/*
 * Turns a printf-style format and its arguments into text for standard output, a caller's buffer
 * or a bare count. FormatTo copies plain runs to the sink; at a '%' Parser::Run fills a
 * FormatSpec, then the arguments are fetched, and the spec and its value, carried in 64 bits, go
 * to the emit function of that sink. Arguments are taken only after a specification has parsed
 * completely, so a refused one takes none. Faults pass through Report to FormatDiagnostic, which
 * runs this same formatter, so the messages must themselves be well formed. FormatNumber skips the
 * parser and fills the spec directly.
 */
#include "base/format.h"

#include <cstdio>
#include <cstring>

#include "base/format_conversions.h"

namespace kova {
namespace {

// The formatter reports its faults under this source path ("..\..\src\format" and this
// file's extension) and the line numbers below, which hosts' log filters already know.
constexpr const char kDiagnosticFile[] = "..\\..\\src\\format.cc";
constexpr const char kDiagnosticCategory[] = "format";
constexpr int32_t kDiagnosticLevel = 1;

enum DiagnosticLine : int32_t {
  kLineMisplaced = 1347,
  kLineIntegerModifier = 1428,
  kLineFloatModifier = 1446,
  kLineStringModifier = 1460,
  kLineCharModifier = 1468,
  kLinePointerModifier = 1476,
  kLineWideCharModifier = 1484,
  kLineWideStringModifier = 1492,
  kLineUnsupported = 1499,
  kLineInvalidPosition = 1574,
  kLineMissingDollar = 1584,
  kLineOrderedStar = 1590,
  kLineOverflow = 1609,
  kLineOrdered = 1626,
  kLineUnknownI = 1693,
  kLineUnexpected = 1787,
};

constexpr const char kMisplaced[] = "Encountered poorly formed format (misplaced %s) in '%s'";
constexpr const char kInvalidModifier[] =
    "invalid length modifier for format '%c' in '%s' (ignored)";
constexpr const char kUnsupportedModifier[] =
    "invalid or unsupported length modifier for format '%c' in '%s' (ignored)";
constexpr const char kOrdered[] = "ordered format used in an unordered format";

template <typename... Args>
void Report(int32_t line, const char* message, Args... args) {
  // Goes to standard output even while a buffer is being filled or a length counted, so measuring
  // a faulty format and then formatting it reports the fault twice.
  FormatDiagnostic(kDiagnosticCategory, kDiagnosticLevel, kDiagnosticFile, line, message,
                   args...);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits at `p` (advanced past them). Appending a digit to 214,748,364 or more is an
// overflow, which answers -1; the digits are consumed all the same.
int32_t ReadNumber(const char*& p) {
  int32_t n = 0;
  bool overflow = false;
  for (; IsDigit(*p); ++p) {
    // The test comes before the digit is appended, so the signed product cannot overflow. The
    // largest number accepted is 2147483639; 2147483640 already answers -1.
    if (n >= 214748364) overflow = true;
    if (!overflow) n = n * 10 + (*p - '0');
  }
  return overflow ? -1 : n;
}

// Steps over one character but stays on the terminating NUL, so that resuming after a fault at the
// end of the format cannot run past it.
const char* After(const char* p) { return *p ? p + 1 : p; }

enum class Parsed {
  kContinue,   // a part of the specification was taken; read on
  kComplete,   // a conversion; its kind is fixed and its modifier checked
  kAbandoned,  // a fault was reported; `conversion` holds the character to write
  kDropped,    // the format ended inside the specification
  kStop,       // an unknown 'I' variant: the whole call ends here
};

// State for one format string. `format` stays at the start for use in reports, while `p` moves on
// through all the specifications. In `spec`, a width or precision of -1 means not given and -2
// means a '*' whose value FormatTo fetches later.
struct Parser {
  const char* format;
  const char* p;  // the next character; on return, where plain text resumes
  FormatSpec spec;

  // True once a width, precision or length modifier has been read; flags must come before these.
  bool Given() const {
    return spec.width != -1 || spec.precision != -1 || spec.lengthModifier != kLengthNone;
  }

  // Clears what was gathered, so that the character is written without padding or flags left over
  // from the broken specification. The text from `resume` on is then treated as plain.
  Parsed Abandon(char at, const char* resume) {
    spec.width = -1;
    spec.precision = -1;
    spec.flags = 0;
    spec.lengthModifier = kLengthNone;
    spec.argumentKind = kArgumentNone;
    spec.conversion = at;
    p = resume;
    return Parsed::kAbandoned;
  }

  Parsed Misplaced(const char* what, char at, const char* resume) {
    Report(kLineMisplaced, kMisplaced, what, format);
    return Abandon(at, resume);
  }

  // A number or a '*' at p: a width, a precision or a refused argument position.
  Parsed Number() {
    // Kept for Abandon, which writes the first character of the number: "%1$d" is reported and
    // comes out as "1d".
    const char* first = p;
    int32_t value;
    if (*p == '*') {
      ++p;
      if (IsDigit(*p)) {
        const int32_t n = ReadNumber(p);
        // A digit after '*' can only be a positional reference, which is refused in each case; the
        // branches just choose the message. An overflowing number is -1 here and counts as
        // invalid. For "%*3$d" the '$' is skipped too, and the output is "*d".
        if (n < 0 || n > 12) {
          Report(kLineInvalidPosition, "invalid argument position in '%s'", format);
        } else if (*p == '$') {
          Report(kLineOrderedStar, kOrdered);
        } else {
          Report(kLineMissingDollar,
                 "Encountered poorly formed format (missing $ in positional width or "
                 "precision) in '%s'",
                 format);
        }
        return Abandon('*', After(p));
      }
      // Stands for "take it from the arguments". It differs from the -1 of an absent value, so
      // Given() counts it as present.
      value = -2;
    } else {
      value = ReadNumber(p);
      if (value < 0) {
        Report(kLineOverflow, "integer overflow in '%s'", format);
        return Abandon(*first, After(p));
      }
    }
    if (*p == '$') {
      // With nothing before it, this is a plain positional argument such as "%2$d". After flags or
      // other parts the '$' is merely out of place.
      if (spec.flags == 0 && !Given()) {
        Report(kLineOrdered, kOrdered);
        return Abandon(*first, p + 1);
      }
      return Misplaced("position", *first, p + 1);
    }
    if (*p == '.') {
      // A number before a '.' can only be the width, so nothing but flags may precede it.
      if (Given()) return Misplaced("width", *first, p + 1);
      spec.width = value;
      return Parsed::kContinue;  // the '.' is read next
    }
    // A width already set means this number is the precision. The '.' itself leaves no mark except
    // that it sets an absent width to 0, which makes "%.3f" arrive here with width 0 and store 3
    // as the precision.
    if (spec.width != -1) {
      if (spec.precision != -1 || spec.lengthModifier != kLengthNone)
        return Misplaced("precision", *first, p);
      spec.precision = value;
    } else {
      if (spec.precision != -1 || spec.lengthModifier != kLengthNone)
        return Misplaced("width", *first, p);
      spec.width = value;
    }
    return Parsed::kContinue;
  }

  Parsed Modifier(uint32_t code, const char* next) {
    // Only one modifier is accepted. The two-letter forms "hh" and "ll" are recognised by Run and
    // arrive here as a single code.
    if (spec.lengthModifier != kLengthNone) return Misplaced("length", *p, p + 1);
    spec.lengthModifier = code;
    p = next;
    return Parsed::kContinue;
  }

  // Only reports. The conversion goes on with the argument kind its caller has chosen, so the
  // argument is still consumed and later ones stay in step.
  void CheckModifier(bool refused, int32_t line, const char* message) {
    if (refused) Report(line, message, spec.conversion, format);
  }

  // Fixes the kind of the conversion at p and reports a modifier that does not fit it.
  Parsed Conversion() {
    const char c = *p;
    const uint32_t m = spec.lengthModifier;
    spec.conversion = c;
    ++p;
    switch (c) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        // Indexed by the modifier's numeric code, so the order of the entries must follow the
        // values of the kLength constants; a new modifier needs an entry here.
        static constexpr uint32_t kKindByModifier[] = {
            kArgumentInt,      kArgumentShort, kArgumentLong,  kArgumentLongLong,
            kArgumentInt,      kArgumentInt,   kArgumentSize,  kArgumentInt32,
            kArgumentInt64,    kArgumentLongLong, kArgumentChar, kArgumentSize,
            kArgumentIntMax,   kArgumentPtrDiff,
        };
        spec.argumentKind = kKindByModifier[m];
        CheckModifier(m == kLengthLongDouble, kLineIntegerModifier, kInvalidModifier);
        break;
      }
      case 'a':
      case 'A':
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        spec.argumentKind = kArgumentDouble;
        CheckModifier(m != kLengthNone && m != kLengthLongDouble, kLineFloatModifier,
                      kInvalidModifier);
        break;
      case 's':
        spec.argumentKind = kArgumentString;
        CheckModifier(m != kLengthNone && m != kLengthH, kLineStringModifier,
                      kUnsupportedModifier);
        break;
      case 'c':
        spec.argumentKind = kArgumentChar;
        CheckModifier(m != kLengthNone && m != kLengthH, kLineCharModifier,
                      kUnsupportedModifier);
        break;
      case 'p':
        spec.argumentKind = kArgumentPointer;
        CheckModifier(m != kLengthNone, kLinePointerModifier, kInvalidModifier);
        break;
      case 'C':
        spec.argumentKind = kArgumentWideChar;
        CheckModifier(m != kLengthNone && m != kLengthL, kLineWideCharModifier,
                      kUnsupportedModifier);
        break;
      case 'S':
        spec.argumentKind = kArgumentWideString;
        CheckModifier(m != kLengthNone && m != kLengthL, kLineWideStringModifier,
                      kUnsupportedModifier);
        break;
      default:  // '%' right after the opening one
        spec.argumentKind = kArgumentNone;
        break;
    }
    // Must follow the checks above: it clears the modifier and may change the letter, and the
    // reports name the letter as it was written.
    NormalizeCharConversion(spec);
    return Parsed::kComplete;
  }

  // Reads one specification; p is just past its opening '%'.
  Parsed Run() {
    // `continue` reads the next character at once; `break` leads to the test of `step` below,
    // which ends the loop on a fault.
    for (;;) {
      const char c = *p;
      Parsed step = Parsed::kContinue;
      switch (c) {
        case '\0':
          return Parsed::kDropped;
        case '-':
        case ' ':
        case '+':
        case '#':
          if (Given()) return Misplaced("flags", c, p + 1);
          spec.flags |= c == '-'   ? kFormatLeftJustify
                        : c == '+' ? kFormatAlwaysSign
                        : c == ' ' ? kFormatSpaceSign
                                   : kFormatAlternate;
          ++p;
          continue;
        case '0':
          // Before any width a '0' is the padding flag; afterwards it begins a number. In "%08d"
          // the 0 sets the flag and the 8 becomes the width, while in "%.05d" the width is already
          // 0 and 05 is read as the precision.
          if (spec.width == -1) {
            if (Given()) return Misplaced("flags", c, p + 1);
            spec.flags |= kFormatZeroPad;
            ++p;
            continue;
          }
          step = Number();
          break;
        case '1': case '2': case '3': case '4': case '5':
        case '6': case '7': case '8': case '9': case '*':
          step = Number();
          break;
        case '.':
          // A width of 0 pads nothing but tells Number that the next number is a precision. A '.'
          // with no number after it means precision 0.
          if (spec.width == -1) spec.width = 0;
          ++p;
          if (!IsDigit(*p) && *p != '*') spec.precision = 0;
          continue;
        case 'h':
          step = p[1] == 'h' ? Modifier(kLengthHH, p + 2) : Modifier(kLengthH, p + 1);
          break;
        case 'l':
          step = p[1] == 'l' ? Modifier(kLengthLL, p + 2) : Modifier(kLengthL, p + 1);
          break;
        case 'w':
          step = Modifier(kLengthL, p + 1);
          break;
        case 'L':
          step = Modifier(kLengthLongDouble, p + 1);
          break;
        case 'j':
          step = Modifier(kLengthJ, p + 1);
          break;
        case 'q':
          step = Modifier(kLengthQ, p + 1);
          break;
        case 't':
          step = Modifier(kLengthT, p + 1);
          break;
        case 'z':
          step = Modifier(kLengthZ, p + 1);
          break;
        case 'I': {
          if (spec.lengthModifier != kLengthNone) return Misplaced("length", c, p + 1);
          const char* digits = p + 1;
          // A bare 'I' is a modifier of its own; only digits directly after it select a fixed
          // size, and just 32 and 64 are known.
          if (!IsDigit(*digits)) {
            spec.lengthModifier = kLengthI;
            ++p;
            continue;
          }
          const int32_t n = ReadNumber(digits);
          if (n == 32 || n == 64) {
            spec.lengthModifier = n == 32 ? kLengthI32 : kLengthI64;
            p = digits;
            continue;
          }
          Report(kLineUnknownI,
                 "Encountered poorly formed format (unknown I length variant %d) in %s", n,
                 format);
          return Parsed::kStop;
        }
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        case 'a': case 'A': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        case 'c': case 's': case 'C': case 'S': case 'p':
          return Conversion();
        case '%':
          // Only "%%" is a literal percent sign. With anything in between, as in "%5%", it is
          // reported as an unexpected character.
          if (p == spec.start + 1) return Conversion();
          [[fallthrough]];
        default:
          Report(kLineUnexpected, "Unexpected character '%c' in '%s' (mangled)", c, format);
          return Abandon(c, p + 1);
        case 'n':
          // Nothing is stored through an argument, and none is taken from the list.
          Report(kLineUnsupported, "unsupported format '%c' in '%s' (mangled)", c, format);
          return Abandon(c, p + 1);
      }
      if (step != Parsed::kContinue) return step;
    }
  }
};

// The one parser, run against any sink: plain text is copied, each specification parsed,
// its width, precision and value taken from the arguments in order, and rendered.
template <class Sink, class Emit>
void FormatTo(Sink& sink, Emit emit, const char* format, va_list args) {
  if (!format) return;
  Parser parser{format, format, {}};
  // A reference, so whatever the parser consumes also moves this loop on.
  const char*& p = parser.p;
  while (*p) {
    if (*p != '%') {
      const char* run = p;
      while (*p && *p != '%') ++p;
      sink.Write(run, static_cast<size_t>(p - run));
      continue;
    }
    parser.spec = FormatSpec{};
    parser.spec.start = p++;
    const Parsed parsed = parser.Run();
    // Text already written stays: "100%" gives "100".
    if (parsed == Parsed::kDropped || parsed == Parsed::kStop) return;
    FormatSpec& spec = parser.spec;
    uint64_t value = 0;
    if (parsed == Parsed::kComplete) {
      // The order width, precision, value is the order in which a printf caller passes them;
      // fetching them otherwise would misread all that follow.
      if (spec.width == -2) spec.width = va_arg(args, int);
      if (spec.precision == -2) {
        spec.precision = va_arg(args, int);
        // A negative precision argument counts as no precision at all.
        if (spec.precision < 0) spec.precision = -1;
      }
      switch (spec.argumentKind) {
        case kArgumentNone:
          break;
        case kArgumentLong:
          value = static_cast<uint64_t>(static_cast<int64_t>(va_arg(args, long)));
          break;
        case kArgumentChar:
        case kArgumentWideChar:
        case kArgumentShort:
        case kArgumentInt:
        case kArgumentInt32:
          // char and short arguments are promoted to int when passed through '...', so int is the
          // type to fetch. Sign extension keeps negative numbers right for 'd'; the unsigned
          // conversions cut the extra high bits off again.
          value = static_cast<uint64_t>(static_cast<int64_t>(va_arg(args, int)));
          break;
        case kArgumentDouble: {
          const double d = va_arg(args, double);
          // The bits travel unchanged in the integer; the emit side copies them back into a
          // double.
          std::memcpy(&value, &d, sizeof value);
          break;
        }
        case kArgumentString:
        case kArgumentWideString:
        case kArgumentPointer:
          value = reinterpret_cast<uintptr_t>(va_arg(args, const void*));
          break;
        default:  // the 64-bit integer kinds
          value = va_arg(args, unsigned long long);
          break;
      }
    }
    // Also runs for abandoned specifications, to write their character. No sink result is looked
    // at here, so a full buffer does not end the parsing, and later faults are still reported.
    emit(spec, value, sink);
  }
}

void FormatToStream(FILE* stream, const char* format, va_list args) {
  StreamSink sink{stream};
  FormatTo(sink, EmitConversionToStream, format, args);
}

uint64_t FormatToCounter(const char* format, va_list args) {
  CounterSink sink;
  FormatTo(sink, EmitConversionToCounter, format, args);
  return sink.count;
}

// Terminates the buffer sink's text as VSNPrintf promises and answers the characters kept.
size_t Terminate(BufferSink& sink) {
  // A full buffer gives up its last character for the NUL: with size 4, "abcd" becomes "abc" and
  // answers 3. The size must be at least 1, which both callers check first.
  if (sink.Room() == 0) {
    sink.begin[sink.size - 1] = '\0';
    return sink.size - 1;
  }
  *sink.cursor = '\0';
  return static_cast<size_t>(sink.cursor - sink.begin);
}

size_t FormatToBuffer(char* buffer, size_t size, const char* format, va_list args) {
  if (!buffer || size == 0) return 0;
  BufferSink sink{buffer, buffer, size};
  FormatTo(sink, EmitConversionToBuffer, format, args);
  return Terminate(sink);
}

// Flags 26 (2 + 8 + 16) with the value 255 select 'X' and the prefix, giving "0XFF". The sign bit
// has an effect only in signed decimal, as the other conversions write no sign.
int64_t FormatNumber(char* buffer, size_t size, NumberFlags flags, uint32_t kind, bool isSigned,
                     uint64_t value) {
  if (!buffer || size == 0) return 0;
  FormatSpec spec;
  switch (flags & 3) {
    case 1:
      spec.conversion = 'o';
      break;
    case 2:
      spec.conversion = (flags & 16) ? 'X' : 'x';
      break;
    default:  // 0, and 3, which has no meaning of its own
      spec.conversion = isSigned ? 'd' : 'u';
      break;
  }
  if (flags & 4) spec.flags |= kFormatAlwaysSign;
  if (flags & 8) spec.flags |= kFormatAlternate;
  spec.argumentKind = kind;
  BufferSink sink{buffer, buffer, size};
  EmitConversionToBuffer(spec, value, sink);
  return static_cast<int64_t>(Terminate(sink));
}

}  // namespace

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VPrintf(format, args);
  va_end(args);
}

void VPrintf(const char* format, va_list args) { FormatToStream(stdout, format, args); }

int32_t VFormatLength(const char* format, va_list args) {
  return static_cast<int32_t>(FormatToCounter(format, args));
}

size_t VSNPrintf(char* buffer, size_t size, const char* format, va_list args) {
  return FormatToBuffer(buffer, size, format, args);
}

int64_t FormatInt32(char* buffer, size_t size, const NumberFlags& flags, int32_t value) {
  // The value is sign-extended for decimal; the int kind cuts it back to 32 bits in octal and
  // hexadecimal, so -1 becomes "ffffffff".
  return FormatNumber(buffer, size, flags, kArgumentInt, true,
                      static_cast<uint64_t>(static_cast<int64_t>(value)));
}

int64_t FormatUInt32(char* buffer, size_t size, const NumberFlags& flags, uint32_t value) {
  return FormatNumber(buffer, size, flags, kArgumentLong, false, value);
}

int64_t FormatUInt64(char* buffer, size_t size, const NumberFlags& flags, uint64_t value) {
  return FormatNumber(buffer, size, flags, kArgumentLongLong, false, value);
}

void FormatDiagnostic(const char* category, int32_t level, const char* file, int32_t line,
                      const char* message, ...) {
  // This fixed format has no faults to report, so a diagnostic does not set off another one here.
  Printf("[%s/%d] [%s:%d]: ", category, level, file, line);
  va_list args;
  va_start(args, message);
  VPrintf(message, args);
  va_end(args);
  Printf("\n");
}

}  // namespace kova
