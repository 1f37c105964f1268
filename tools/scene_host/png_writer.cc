#include "tools/scene_host/png_writer.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kova::scene_host {
namespace {

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Premultiplied BGRA to straight RGBA bytes for one row.
void ConvertRow(const uint32_t* in, uint32_t width, uint8_t* out) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t p = in[x];
    const uint32_t a = p >> 24;
    uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    if (a != 0 && a != 255) {
      // Round to nearest; a premultiplied channel above alpha is clamped.
      r = r >= a ? 255 : (r * 255 + a / 2) / a;
      g = g >= a ? 255 : (g * 255 + a / 2) / a;
      b = b >= a ? 255 : (b * 255 + a / 2) / a;
    } else if (a == 0) {
      r = g = b = 0;
    }
    out[4 * x + 0] = static_cast<uint8_t>(r);
    out[4 * x + 1] = static_cast<uint8_t>(g);
    out[4 * x + 2] = static_cast<uint8_t>(b);
    out[4 * x + 3] = static_cast<uint8_t>(a);
  }
}

// libpng reports fatal errors by longjmp; no C++ object with a destructor may live between the
// setjmp and the calls that can jump, so the writer works on plain state prepared beforehand.
bool WriteRows(FILE* file, uint32_t width, uint32_t height, const uint32_t* pixels, uint8_t* row) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    ConvertRow(pixels + static_cast<uint64_t>(y) * width, width, row);
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool WritePng(const std::string& path, uint32_t width, uint32_t height, const uint32_t* pixels,
              std::string* error) {
  if (width == 0 || height == 0 || !pixels) {
    SetError(error, "empty image");
    return false;
  }
  // PNG limits rows to 2^31 - 1 pixels; our buffers stay far below.
  if (width > 0x7FFFFFFFu / 4 || height > 0x7FFFFFFFu) {
    SetError(error, "image too large");
    return false;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetError(error, "cannot create " + path + ": " + std::strerror(errno));
    return false;
  }
  FILE* file = fdopen(fd, "wb");
  if (!file) {
    close(fd);
    SetError(error, "cannot open stream for " + path);
    return false;
  }
  std::vector<uint8_t> row(static_cast<size_t>(width) * 4);
  const bool written = WriteRows(file, width, height, pixels, row.data());
  const bool closed = fclose(file) == 0;
  if (!written || !closed) {
    SetError(error, "cannot write " + path);
    return false;
  }
  return true;
}

}  // namespace kova::scene_host
