// Checks of programmer errors: a broken invariant, a call on the wrong thread.
//
// KOVA_CHECK(condition) and KOVA_CHECK_MSG(condition, "what the contract says") are active in
// debug builds (NDEBUG not defined) and in builds that define KOVA_ENABLE_CHECKS (the sanitizer
// and fuzz builds do). When the condition is false the check writes
// "file:line: check failed: condition (what)" to stderr and aborts the process. In other builds
// the condition is still compiled (so it cannot rot) but never evaluated.
//
// Checks state contracts between our own components. Input from a peer, a page or the command
// line is never checked this way: it is validated and answered with a result.
#pragma once

#if !defined(NDEBUG) || defined(KOVA_ENABLE_CHECKS)
#define KOVA_CHECKS_ACTIVE 1
#else
#define KOVA_CHECKS_ACTIVE 0
#endif

namespace kova::check_internal {
// Writes the report and aborts. what may be null.
[[noreturn]] void Fail(const char* file, int line, const char* condition, const char* what);
}  // namespace kova::check_internal

#if KOVA_CHECKS_ACTIVE
#define KOVA_CHECK_MSG(condition, what)                                                     \
  (static_cast<bool>(condition)                                                             \
       ? static_cast<void>(0)                                                               \
       : ::kova::check_internal::Fail(__FILE__, __LINE__, #condition, what))
#else
#define KOVA_CHECK_MSG(condition, what) \
  (static_cast<void>(false && static_cast<bool>(condition)), static_cast<void>(what))
#endif

#define KOVA_CHECK(condition) KOVA_CHECK_MSG(condition, nullptr)
