#pragma once

// Rendering of one parsed conversion of the formatter (base/format.h) into one of its three
// sinks. The parser in format.cc fetches the argument and calls exactly one rendering per
// specification; FormatInt32/FormatUInt32/FormatUInt64 call the buffer rendering directly.
// Nothing here allocates, keeps state between calls or reports anything.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kova {

// FormatSpec::flags bits.
enum FormatFlags : uint8_t {
  kFormatLeftJustify = 1,  // '-'
  kFormatAlwaysSign = 2,   // '+'
  kFormatZeroPad = 4,      // '0'
  kFormatSpaceSign = 8,    // ' ': a space where a sign is missing
  kFormatAlternate = 16,   // '#'
};

// How an argument is fetched and how o, u, x, X, p and P cut it to width
// (TruncateIntegerArgument).
enum ArgumentKind : uint32_t {
  kArgumentNone = 0,  // no argument is taken
  kArgumentChar = 1,
  kArgumentWideChar = 2,
  kArgumentShort = 3,
  kArgumentInt = 4,
  kArgumentLong = 5,  // the platform's long
  kArgumentLongLong = 6,
  kArgumentInt32 = 7,
  kArgumentInt64 = 8,
  kArgumentIntMax = 9,
  kArgumentDouble = 10,
  kArgumentString = 11,
  kArgumentWideString = 12,
  kArgumentPointer = 13,
  kArgumentPtrDiff = 14,
  kArgumentSize = 15,
};

// Length modifier codes as the parser records them. There is no code 5.
enum LengthModifier : uint32_t {
  kLengthNone = 0,
  kLengthH = 1,          // h
  kLengthL = 2,          // l, w
  kLengthLL = 3,         // ll
  kLengthLongDouble = 4, // L: reported and ignored on every conversion but floating point
  kLengthI = 6,          // I
  kLengthI32 = 7,        // I32
  kLengthI64 = 8,        // I64
  kLengthQ = 9,          // q
  kLengthHH = 10,        // hh
  kLengthZ = 11,         // z
  kLengthJ = 12,         // j
  kLengthT = 13,         // t
};

// One conversion specification. The parser resets and reuses one record per format.
struct FormatSpec {
  const char* start = nullptr;  // the '%' that opened it
  int32_t width = -1;           // -1 none; -2 still to be taken from the next argument
  int32_t precision = -1;       // -1 none; -2 still to be taken from the next argument
  char conversion = 0;          // for an abandoned specification, where parsing gave up
  uint32_t argumentKind = kArgumentNone;
  uint32_t lengthModifier = kLengthNone;
  uint8_t flags = 0;
};

// Standard output stream of the runtime; one put-character call per character, so the
// runtime's own stream lock orders concurrent writers character by character.
struct StreamSink {
  FILE* stream;
  bool Put(char c) {
    std::fputc(static_cast<unsigned char>(c), stream);
    return true;
  }
  bool Write(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) std::fputc(static_cast<unsigned char>(text[i]), stream);
    return true;
  }
  bool Repeat(char c, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) std::fputc(static_cast<unsigned char>(c), stream);
    return true;
  }
};

// Counts what the other sinks would write.
struct CounterSink {
  uint64_t count = 0;
  bool Put(char) {
    ++count;
    return true;
  }
  bool Write(const char*, size_t n) {
    count += n;
    return true;
  }
  bool Repeat(char, uint64_t n) {
    count += n;
    return true;
  }
};

// Keeps the first `size` characters of the output; a write that does not fit stores what
// fits and answers false, which ends the current conversion. Terminating is the caller's.
struct BufferSink {
  char* begin;
  char* cursor;
  size_t size;
  size_t Room() const { return size - static_cast<size_t>(cursor - begin); }
  bool Put(char c) {
    if (Room() == 0) return false;
    *cursor++ = c;
    return true;
  }
  bool Write(const char* text, size_t n) {
    const size_t room = Room();
    const size_t take = n < room ? n : room;
    std::memcpy(cursor, text, take);
    cursor += take;
    return take == n;
  }
  bool Repeat(char c, uint64_t n) {
    const size_t room = Room();
    const size_t take = n < room ? static_cast<size_t>(n) : room;
    std::memset(cursor, c, take);
    cursor += take;
    return take == n;
  }
};

// `value` masked to the width of `kind`: 8 bits for char, 16 for wide char and short, 32 for
// int and 32-bit integers, the platform's long width for long, 64 for the 64-bit, pointer and
// size kinds; 0 for none, double and the string kinds.
uint64_t TruncateIntegerArgument(ArgumentKind kind, uint64_t value);

// ClassifyDouble results.
enum DoubleClass : int32_t {
  kDoubleNormal = -1,
  kDoubleSubnormal = -2,
  kDoubleZero = 0,
  kDoubleInfinity = 1,
  kDoubleQuietNaN = 2,
  kDoubleSignallingNaN = 3,
  kDoubleIndeterminateNaN = 4,  // sign bit and only the top fraction bit set
};
int32_t ClassifyDouble(double value);

// Switches character and string conversions by the width their modifier asks for: 'c' with
// l/w becomes 'C', 'C' with h becomes 'c', likewise 's'/'S'; then clears the modifier of
// those four conversions.
void NormalizeCharConversion(FormatSpec& spec);

// Render `spec` with its argument: the sign-extended or full integer, the pointer, or the
// bits of the double. Width and precision must be final (no -2). The three write the same
// characters; the counter counts exactly them.
void EmitConversionToStream(const FormatSpec& spec, uint64_t value, StreamSink& sink);
void EmitConversionToCounter(const FormatSpec& spec, uint64_t value, CounterSink& sink);
void EmitConversionToBuffer(const FormatSpec& spec, uint64_t value, BufferSink& sink);

}  // namespace kova
