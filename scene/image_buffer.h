#pragma once

// The shared image buffer of one scene window: its layout and its name. Both sides of the scene
// protocol compute the same name from the connection's guid, the window id and the buffer size,
// so a host opens the source's buffer without ever being told its name.
//
// Layout (named shared memory and a named mutex of the same name; little-endian):
//
//   offset 0   u32 width    pixels per row
//   offset 4   u32 height   rows
//   offset 8   u32 pitch    bytes from the start of one row to the start of the next
//   offset 12  pixels       height rows of pitch bytes, top row first; 32-bit BGRA,
//                           premultiplied alpha, the first width * 4 bytes of a row used
//
//   size = 12 + pitch * height, always below 2^31 (it travels as an int32).
//
// Name: key = guid + "_%04d_%0.8X" (window id printed as a signed 32-bit number, size as
// unsigned), hash = MurmurHash64(key, seed 0), name = "Scene_%0.16llX" of hash. The mutex and the
// memory are the named objects of kova::ipc::shared_memory under that name. The writer holds the
// mutex for every write; a reader takes it to read.

#include <cstdint>
#include <string>
#include <string_view>

namespace kova::scene {

// The first 12 bytes of every image buffer, and the argument of SourceWindow::CreateBuffer.
struct ImageBufferHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;

  friend bool operator==(const ImageBufferHeader&, const ImageBufferHeader&) = default;
};

inline constexpr uint32_t kImageBufferHeaderSize = 12;
inline constexpr uint32_t kImageBufferBytesPerPixel = 4;
// A buffer size must stay below this (it travels as an int32 in SceneBufferCreated).
inline constexpr uint64_t kImageBufferSizeLimit = uint64_t{1} << 31;

// 12 + pitch * height computed in 64 bits. Answers false (and leaves *size alone) when the
// size reaches 2^31 or the pitch is shorter than width * 4: such a header describes no buffer
// that can be made safely. Any thread.
bool ComputeImageBufferSize(const ImageBufferHeader& header, uint32_t* size);

// guid + "_%04d_%0.8X" of (int32 window id, size): the text the name hash is taken over.
std::string ImageBufferNameKey(std::string_view guid, uint32_t windowId, uint32_t size);

// MurmurHash64 with seed 0 over ImageBufferNameKey.
uint64_t ComputeImageBufferNameHash(std::string_view guid, uint32_t windowId, uint32_t size);

// "Scene_" followed by the 16 upper-case hexadecimal digits of the name hash; the name of the
// buffer's shared memory and of its mutex. Any thread.
std::string ImageBufferName(std::string_view guid, uint32_t windowId, uint32_t size);

}  // namespace kova::scene
