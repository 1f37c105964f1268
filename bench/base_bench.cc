// Pixel copy against memcpy of the same bytes, the hash on a buffer-name-sized key and on
// 1 MiB against the standard library's byte hash of the same keys, and the buffer formatter
// against snprintf (the baseline only) on the system's two hot formats.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/murmur_hash.h"
#include "base/pixel_copy.h"

namespace kova {
namespace {

constexpr int32_t kFrameWidth = 1920;
constexpr int32_t kFrameHeight = 1080;
constexpr int32_t kPitch = kFrameWidth * 4;

struct Frames {
  std::vector<uint8_t> src = std::vector<uint8_t>(size_t{kPitch} * kFrameHeight, 0x5A);
  std::vector<uint8_t> dst = std::vector<uint8_t>(size_t{kPitch} * kFrameHeight, 0);
};

void BM_CopyPixelRect(benchmark::State& state) {
  Frames f;
  const auto side = static_cast<int32_t>(state.range(0));
  const int32_t width = side == 0 ? kFrameWidth : side;
  const int32_t height = side == 0 ? kFrameHeight : side;
  const scene::SceneRect rect{0, 0, height, width};
  for (auto _ : state) {
    CopyPixelRect(f.dst.data(), f.src.data(), kPitch, kPitch, 32, rect, rect);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{width} * height * 4);
}
// 0 stands for the whole 1920x1080 frame.
BENCHMARK(BM_CopyPixelRect)->Arg(0)->Arg(100);

// The same rows as the pixel copy: the whole frame in one call (its rows are contiguous), a
// smaller rectangle one memcpy per row at the frame's pitch.
void BM_Memcpy(benchmark::State& state) {
  Frames f;
  const auto side = static_cast<int32_t>(state.range(0));
  const size_t rows = side == 0 ? 1 : size_t(side);
  const size_t rowBytes = side == 0 ? size_t{kPitch} * kFrameHeight : size_t(side) * 4;
  for (auto _ : state) {
    for (size_t y = 0; y < rows; ++y) {
      std::memcpy(f.dst.data() + y * kPitch, f.src.data() + y * kPitch, rowBytes);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rows * rowBytes));
}
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(100);

void BM_MurmurHash64(benchmark::State& state) {
  std::vector<uint8_t> key(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 131 + 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(key.data());
    benchmark::DoNotOptimize(MurmurHash64(key.data(), key.size(), 0));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MurmurHash64)->Arg(31)->Arg(1 << 20);

// Baseline: the standard library's hash of the same bytes (a 64-bit hash of a byte string,
// what an unordered container of names would pay).
void BM_StdHashBytes(benchmark::State& state) {
  std::vector<uint8_t> key(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 131 + 7);
  const std::hash<std::string_view> hash;
  for (auto _ : state) {
    benchmark::DoNotOptimize(key.data());
    benchmark::DoNotOptimize(
        hash(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdHashBytes)->Arg(31)->Arg(1 << 20);

size_t Ours(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t n = VSNPrintf(buffer, size, format, args);
  va_end(args);
  return n;
}

void BM_VSNPrintf_SceneName(benchmark::State& state) {
  char buffer[64];
  uint64_t v = 0x81A5BC0383022994;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(Ours(buffer, sizeof buffer, "Scene_%0.16llX", v));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_VSNPrintf_SceneName);

void BM_Snprintf_SceneName(benchmark::State& state) {
  char buffer[64];
  unsigned long long v = 0x81A5BC0383022994;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    // The C library ignores '0' beside a precision (and warns of it): the same text.
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "Scene_%.16llX", v));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Snprintf_SceneName);

void BM_VSNPrintf_Guid(benchmark::State& state) {
  char buffer[64];
  uint32_t a = 0x1a2b3c4d;
  uint64_t b = 0x00005e6f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(Ours(buffer, sizeof buffer, "%08x-%08llx", a, b));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_VSNPrintf_Guid);

void BM_Snprintf_Guid(benchmark::State& state) {
  char buffer[64];
  unsigned a = 0x1a2b3c4d;
  unsigned long long b = 0x00005e6f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%08x-%08llx", a, b));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Snprintf_Guid);

}  // namespace
}  // namespace kova

BENCHMARK_MAIN();
