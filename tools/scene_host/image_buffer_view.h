#pragma once

// The host's read-only view of one window's image buffer (layout in scene/image_buffer.h).
// Opened by name at a SceneBufferCreated; the mapping is kept for the view's life, so it stays
// readable after the source unlinked the memory file or replaced the buffer. Pixels are read
// under the buffer's named mutex, the one the source holds while it paints. Every size the
// source or the shared header states is checked against the mapping before a byte is read.
//
// Threads: one thread at a time (the host's pumping thread).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scene/image_buffer.h"

namespace kova::scene_host {

class ImageBufferView {
 public:
  // Opens buffer `name` read-only and maps `size` bytes. Null when `size` is below the header
  // size, the object does not exist, is not ours, or is smaller than `size`.
  static std::unique_ptr<ImageBufferView> Open(const std::string& name, uint32_t size);
  virtual ~ImageBufferView() = default;

  virtual const std::string& name() const = 0;
  virtual uint32_t size() const = 0;

  // Under the buffer's mutex: reads the header and copies the pixels into `pixels` as
  // height rows of width 32-bit BGRA values (tightly packed, top row first). False, copying
  // nothing, when the header does not fit the mapping (pitch below width * 4, or 12 + pitch *
  // height beyond the mapped size). Waits for the mutex as long as the source holds it.
  virtual bool ReadPixels(kova::scene::ImageBufferHeader* header,
                          std::vector<uint32_t>* pixels) const = 0;
};

}  // namespace kova::scene_host
