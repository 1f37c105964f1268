#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace kova {

// The flag word of FormatInt32/FormatUInt32/FormatUInt64: bits 0-1 radix (0 decimal, 1 octal,
// 2 hexadecimal), bit 2 always a sign, bit 3 the "0x" prefix in hexadecimal, bit 4 upper-case
// hexadecimal digits.
using NumberFlags = uint32_t;

// The system's printf-style formatter (our own rendering, never the C library's). Arguments
// are taken strictly in order (a positional reference is reported and refused); malformed
// formats are reported as "[format/1] [..\..\src\format.cc:LINE]: ..." lines on standard
// output and formatted as far as they go. Exponents have three digits, a null string is
// "(null)". 'l' and 'w' integers are the platform's long. Never allocates; any thread.

// Formats to standard output.
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void VPrintf(const char* format, va_list args);

// The number of characters the format produces (exactly what VSNPrintf would store with
// unlimited room).
int32_t VFormatLength(const char* format, va_list args);

// Stores at most size - 1 characters and a terminating NUL; answers the characters stored.
// A null buffer or a size of 0 stores nothing and answers 0.
size_t VSNPrintf(char* buffer, size_t size, const char* format, va_list args);

// One conversion without parsing ('d'/'u', 'o', 'x' or 'X' by `flags`), NUL-terminated as by
// VSNPrintf. `size` should be at least 1; a null buffer or a size of 0 stores nothing and
// answers 0. Answers the characters stored.
int64_t FormatInt32(char* buffer, size_t size, const NumberFlags& flags, int32_t value);
int64_t FormatUInt32(char* buffer, size_t size, const NumberFlags& flags, uint32_t value);
int64_t FormatUInt64(char* buffer, size_t size, const NumberFlags& flags, uint64_t value);

// Writes "[category/level] [file:line]: " + the formatted message + "\n" to standard output.
void FormatDiagnostic(const char* category, int32_t level, const char* file, int32_t line,
                      const char* message, ...);

}  // namespace kova
