// The per-frame work of the paint path on a 1280x720 screencast-like frame: base64 and PNG
// decoding, and the tile diff with no change, a small changed area, a turning square and a
// change over the whole frame. Each kernel has a baseline over the same bytes (memcpy for
// decoding, memcmp for the diff), so the figures read as ratios. PNG decoding also runs through
// libspng alone on the same frames (the decoder the fast path replaces) and as a bare inflate of
// the same image data (the floor of the fast path). The pipeline itself runs with a UI thread
// that keeps up and with one that falls behind (how long its Take waits for the decoder).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/devtools/json/base64.h"
#include "engine/devtools/paint/png_encode_for_test.h"
#include "engine/devtools/paint/paint_pipeline.h"
#include "engine/devtools/paint/png_decoder.h"
#include "engine/devtools/paint/screencast_message_for_test.h"
#include "engine/devtools/paint/tile_diff.h"

namespace kova::engine {
namespace {

constexpr int32_t kWidth = 1280, kHeight = 720;

// A page-like RGBA frame: white background, a header bar, rows of "text" (words of glyph-like
// strokes with antialiased edges) and, with `photo`, a noisy gradient over a third of it.
std::vector<uint8_t> PageLikeRgba(bool photo) {
  std::vector<uint8_t> px(size_t(kWidth) * kHeight * 4, 255);
  uint32_t seed = 1;
  auto rnd = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  auto put = [&px](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &px[(size_t(y) * kWidth + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < kWidth; ++x) put(x, y, 30, 60, 120);
  for (int line = 0; line < 24; ++line) {
    const int top = 100 + line * 24;
    for (int x = 40; x < 700;) {
      const int word = 10 + static_cast<int>(rnd() % 60);
      // Glyph-like strokes: dark stems with a grey antialiased edge and a baseline bar.
      const int glyph = static_cast<int>(rnd() % 4);
      for (int y = top; y < top + 14; ++y)
        for (int i = 0; i < word && x + i < 700; ++i) {
          const int col = (i + glyph) % 6, row = y - top;
          if (col < 2 && row > glyph) put(x + i, y, 40, 40, 40);
          else if (col == 2 && row > glyph) put(x + i, y, 170, 170, 170);
          else if (row == 10 && col < 5) put(x + i, y, 60, 60, 60);
        }
      x += word + 8;
    }
  }
  for (int y = 100; y < (photo ? 660 : 100); ++y)
    for (int x = 760; x < 1240; ++x) {
      put(x, y, static_cast<uint8_t>(x / 5 + rnd() % 8), static_cast<uint8_t>(y / 3 + rnd() % 8),
          static_cast<uint8_t>((x + y) / 8 + rnd() % 8));
    }
  return px;
}

// High-entropy full-frame motion (video, a moving photo): a noisy gradient everywhere.
std::vector<uint8_t> BusyRgba() {
  std::vector<uint8_t> px(size_t(kWidth) * kHeight * 4);
  uint32_t seed = 7;
  for (size_t i = 0; i < px.size(); i += 4) {
    seed = seed * 1664525u + 1013904223u;
    const int x = static_cast<int>(i / 4 % kWidth), y = static_cast<int>(i / 4 / kWidth);
    px[i] = static_cast<uint8_t>(x / 5 + (seed >> 26));
    px[i + 1] = static_cast<uint8_t>(y / 3 + ((seed >> 20) & 31));
    px[i + 2] = static_cast<uint8_t>((x + y) / 8 + ((seed >> 14) & 31));
    px[i + 3] = 255;
  }
  return px;
}

std::vector<uint8_t> EncodePng(const std::vector<uint8_t>& rgba, const PngEncodeOptions& options) {
  return EncodePngForTest(kWidth, kHeight, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, rgba, options);
}

// An opaque view's screencast frame comes without an alpha channel.
std::vector<uint8_t> EncodeRgbPng(const std::vector<uint8_t>& rgba, const PngEncodeOptions& options) {
  std::vector<uint8_t> rgb;
  rgb.reserve(rgba.size() / 4 * 3);
  for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i + 3]);
  return EncodePngForTest(kWidth, kHeight, SPNG_COLOR_TYPE_TRUECOLOR, 8, rgb, options);
}

// Frames 0-2 are encoded as the browser's screencast does (Up filter, zlib level 1; real
// 1280x720 text frames are 200-230 kB): 0 a text page with alpha (a transparent view), 1 the
// same with a photo over a third of the frame, 2 the text page without alpha (an opaque view).
// Frames 3-5 are the same pages at libspng's default encoding (adaptive filters, level 6),
// much smaller and slower to inflate per output byte. Frame 6 is high-entropy motion over the
// whole opaque frame, screencast-encoded (about 2 MB, like the browser's frames of video).
// Frame 7 is a frame the browser really sent for a transparent view of a text page with a
// gradient box (bench/data, 226 kB: real antialiased text leaves more to inflate).
const std::vector<uint8_t>& Png(int kind = 0) {
  static const auto* frames = [] {
    auto* v = new std::vector<std::vector<uint8_t>>;
    for (const PngEncodeOptions& options : {kScreencastLikeEncoding, PngEncodeOptions{}}) {
      v->push_back(EncodePng(PageLikeRgba(false), options));
      v->push_back(EncodePng(PageLikeRgba(true), options));
      v->push_back(EncodeRgbPng(PageLikeRgba(false), options));
    }
    v->push_back(EncodeRgbPng(BusyRgba(), kScreencastLikeEncoding));
    std::ifstream file(KOVA_BENCH_DATA_DIR "/screencast_text_1280x720.png", std::ios::binary);
    v->emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return v;
  }();
  return (*frames)[kind];
}

// The captured frame (its base64 text is the size the protocol really carries), or a generated
// one when the file is missing.
const std::vector<uint8_t>& RealFrameOr(int kind) { return Png(7).empty() ? Png(kind) : Png(7); }

FrameImage Frame() {
  FrameImage img;
  DecodePngToBgra(Png().data(), Png().size(), &img);
  return img;
}

// The argument picks the frame of Png().
void BM_DecodePngToBgra(benchmark::State& state) {
  const auto& png = Png(static_cast<int>(state.range(0)));
  if (png.empty()) return state.SkipWithError("frame file missing");
  FrameImage img;
  for (auto _ : state) {
    if (!DecodePngToBgra(png.data(), png.size(), &img)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(img.bgra.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_DecodePngToBgra)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

// Baseline: libspng alone (what every frame cost before the fast path), same frames.
void BM_DecodePngWithSpng(benchmark::State& state) {
  const auto& png = Png(static_cast<int>(state.range(0)));
  if (png.empty()) return state.SkipWithError("frame file missing");
  FrameImage img;
  for (auto _ : state) {
    if (!DecodePngToBgraWithSpng(png.data(), png.size(), &img)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(img.bgra.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_DecodePngWithSpng)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

// Floor: inflating the frame's image data alone (one libdeflate call, no unfiltering).
void BM_InflateOnly(benchmark::State& state) {
  const auto& png = Png(static_cast<int>(state.range(0)));
  if (png.empty()) return state.SkipWithError("frame file missing");
  std::vector<uint8_t> zlib;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t len = (uint32_t{png[pos]} << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
    if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0) zlib.insert(zlib.end(), &png[pos + 8], &png[pos + 8] + len);
    pos += len + 12;
  }
  const size_t bpp = png[25] == SPNG_COLOR_TYPE_TRUECOLOR ? 3 : 4;
  std::vector<uint8_t> raw(kHeight * (kWidth * bpp + 1));
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    if (libdeflate_zlib_decompress(d, zlib.data(), zlib.size(), raw.data(), raw.size(), nullptr)) {
      state.SkipWithError("inflate failed");
    }
    benchmark::DoNotOptimize(raw.data());
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_InflateOnly)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

// Baseline: copying the decoded frame's bytes once.
void BM_MemcpyFrame(benchmark::State& state) {
  const FrameImage src = Frame();
  std::vector<uint8_t> dst(src.bgra.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.bgra.data(), dst.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

void BM_DecodeBase64Png(benchmark::State& state) {
  const auto& png = RealFrameOr(0);
  const std::string text = EncodeBase64(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    if (!DecodeBase64(text, &out)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_DecodeBase64Png)->Unit(benchmark::kMicrosecond);

// Baseline for the base64 decode: copying the same number of text bytes.
void BM_MemcpyBase64Text(benchmark::State& state) {
  const auto& png = RealFrameOr(0);
  const std::string text = EncodeBase64(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  std::vector<char> dst(text.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), text.data(), text.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_MemcpyBase64Text)->Unit(benchmark::kMicrosecond);

// Runs the diff of two frames; answers the area of the rectangles, in pixels.
int64_t RunDiff(benchmark::State& state, const FrameImage& a, const FrameImage& b) {
  std::vector<PixelRect> rects;
  for (auto _ : state) {
    DiffTiles(a, b, &rects);
    benchmark::DoNotOptimize(rects.data());
  }
  int64_t dirty = 0;
  for (const auto& r : rects) dirty += int64_t(r.width) * r.height;
  state.counters["rects"] = static_cast<double>(rects.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.bgra.size()));
  return dirty;
}

void BM_DiffTilesNoChange(benchmark::State& state) { RunDiff(state, Frame(), Frame()); }
BENCHMARK(BM_DiffTilesNoChange)->Unit(benchmark::kMicrosecond);

// A 100x40 animated element (a spinner, a blinking caret area) changed between frames.
void BM_DiffTilesSmallChange(benchmark::State& state) {
  FrameImage b = Frame();
  for (int y = 300; y < 340; ++y)
    for (int x = 500; x < 600; ++x) b.bgra[(size_t(y) * kWidth + x) * 4 + 1] ^= 0x33;
  const int64_t dirty = RunDiff(state, Frame(), b);
  state.counters["dirty_share"] = static_cast<double>(dirty) / (kWidth * kHeight);
}
BENCHMARK(BM_DiffTilesSmallChange)->Unit(benchmark::kMicrosecond);

// Draws a 60x60 square of #08f centred at (630, 330), turned by `degrees`, over `img` with
// antialiased edges (4x4 samples per pixel), the way a compositor draws a rotating element.
void DrawTurnedSquare(FrameImage* img, double degrees) {
  const double c = std::cos(degrees * M_PI / 180), s = std::sin(degrees * M_PI / 180);
  for (int y = 280; y < 380; ++y)
    for (int x = 580; x < 680; ++x) {
      int inside = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          const double px = x + (sx + 0.5) / 4 - 630, py = y + (sy + 0.5) / 4 - 330;
          const double u = px * c + py * s, v = -px * s + py * c;
          inside += std::abs(u) <= 30 && std::abs(v) <= 30;
        }
      if (!inside) continue;
      uint8_t* p = &img->bgra[(size_t(y) * img->width + x) * 4];
      const uint8_t square[4] = {0xFF, 0x88, 0x00, 0xFF};  // B, G, R, A
      for (int ch = 0; ch < 3; ++ch) {
        p[ch] = uint8_t((p[ch] * (16 - inside) + square[ch] * inside) / 16);
      }
    }
}

// Two frames of a square turning at one turn per second, 60 frames per second (6 degrees a
// frame) over the page-like frame. copied_per_changed: pixels inside the rectangles per pixel
// that differs (1 = only changed pixels are copied).
void BM_DiffTilesTurningSquare(benchmark::State& state) {
  FrameImage a = Frame(), b = Frame();
  const double angle = static_cast<double>(state.range(0));
  DrawTurnedSquare(&a, angle);
  DrawTurnedSquare(&b, angle + 6);
  int64_t changed = 0;
  for (size_t i = 0; i < a.bgra.size(); i += 4) {
    changed += std::memcmp(&a.bgra[i], &b.bgra[i], 4) != 0;
  }
  const int64_t copied = RunDiff(state, a, b);
  state.counters["copied_per_changed"] = changed ? static_cast<double>(copied) / changed : 0;
}
BENCHMARK(BM_DiffTilesTurningSquare)->Arg(0)->Arg(20)->Arg(45)->Unit(benchmark::kMicrosecond);

// A change over the whole frame (scrolling, a video): every row differs.
void BM_DiffTilesFullChange(benchmark::State& state) {
  FrameImage b = Frame();
  for (size_t i = 0; i < b.bgra.size(); i += 4) b.bgra[i] ^= 0x10;
  RunDiff(state, Frame(), b);
}
BENCHMARK(BM_DiffTilesFullChange)->Unit(benchmark::kMicrosecond);

// Baseline: one memcmp over the same two frames (equal, so it reads every byte).
void BM_MemcmpFrame(benchmark::State& state) {
  const FrameImage a = Frame(), b = Frame();
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(a.bgra.data(), b.bgra.data(), a.bgra.size()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.bgra.size()));
}
BENCHMARK(BM_MemcmpFrame)->Unit(benchmark::kMicrosecond);


// Frame `step` of a page with 40 small sprites (a grid of 8x5 over the frame) moving 5 px right
// and 3 px down a frame, screencast-encoded, as the protocol carries it (base64 in the event).
MessagePtr SpritesFrame(int step) {
  std::vector<uint8_t> rgba = PageLikeRgba(false);
  for (int row = 0; row < 5; ++row)
    for (int col = 0; col < 8; ++col) {
      const int left = 40 + col * 150 + step * 5, top = 60 + row * 120 + step * 3;
      for (int y = top; y < top + 14; ++y)
        for (int x = left; x < left + 14; ++x) {
          uint8_t* p = &rgba[(size_t(y) * kWidth + x) * 4];
          p[0] = static_cast<uint8_t>(40 * col), p[1] = static_cast<uint8_t>(50 * row), p[2] = 200;
        }
    }
  return ScreencastFrameMessage(EncodeRgbPng(rgba, kScreencastLikeEncoding));
}

// A browser painting moving sprites while the UI thread takes its deliveries only every
// `range(0)` milliseconds (0: as soon as one is pending), so the rectangles of frames it has
// not taken yet pile up. Time per iteration: one frame through the decode thread (base64, PNG,
// diff, rectangles of the undelivered frames). take_max_us / take_mean_us: how long the UI
// thread's Take waited for the channel (the decode thread holding its lock).
void BM_PaintPipelineUiBehind(benchmark::State& state) {
  static const auto* frames = [] {
    auto* v = new std::vector<MessagePtr>;
    for (int step = 0; step < 8; ++step) v->push_back(SpritesFrame(step));
    return v;
  }();
  const auto period = std::chrono::milliseconds(state.range(0));
  PaintPipeline pipeline;
  pipeline.Start();
  std::atomic<bool> pending{false}, done{false};
  auto channel = std::make_shared<PaintChannel>([&pending] { pending.store(true); });
  std::atomic<int64_t> takes{0}, take_ns{0}, take_max_ns{0}, rects{0};
  std::thread ui([&] {
    while (!done.load()) {
      if (period.count() > 0) std::this_thread::sleep_for(period);
      if (!pending.exchange(false)) {
        std::this_thread::yield();
        continue;
      }
      const auto start = std::chrono::steady_clock::now();
      PaintChannel::Delivery delivery = channel->Take();
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - start).count();
      takes.fetch_add(1);
      take_ns.fetch_add(ns);
      if (ns > take_max_ns.load()) take_max_ns.store(ns);
      rects.fetch_add(static_cast<int64_t>(delivery.rects.size()));
    }
  });
  size_t next = 0;
  for (auto _ : state) {
    const uint64_t decoded = pipeline.frames_decoded();
    pipeline.Submit(channel, (*frames)[next++ % frames->size()]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pipeline.frames_decoded() == decoded) {
      if (std::chrono::steady_clock::now() > until) {
        state.SkipWithError("a frame was not decoded in 10 s");
        break;
      }
      std::this_thread::yield();
    }
  }
  done.store(true);
  ui.join();
  channel->Stop();
  pipeline.Stop();
  const double n = static_cast<double>(std::max<int64_t>(takes.load(), 1));
  state.counters["take_mean_us"] = static_cast<double>(take_ns.load()) / n / 1000;
  state.counters["take_max_us"] = static_cast<double>(take_max_ns.load()) / 1000;
  state.counters["rects_per_take"] = static_cast<double>(rects.load()) / n;
}
BENCHMARK(BM_PaintPipelineUiBehind)->Arg(0)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kova::engine

BENCHMARK_MAIN();
