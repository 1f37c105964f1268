/*
 * Opens a window's image buffer by name and copies its pixels out under the mutex of the same
 * name. Open maps the memory, then opens the mutex, and builds a view only when both succeeded;
 * otherwise it answers null. ReadPixels reads the header anew on each call and checks it against
 * the mapped size before it copies a row.
 */
#include "tools/scene_host/image_buffer_view.h"

#include <cstring>

#include "ipc/shared_memory/shared_memory.h"
#include "ipc/shared_memory/shared_mutex.h"

namespace kova::scene_host {
namespace {

using kova::ipc::shared_memory::SharedMemory;
using kova::ipc::shared_memory::SharedMutex;
using kova::scene::ImageBufferHeader;
using kova::scene::kImageBufferBytesPerPixel;
using kova::scene::kImageBufferHeaderSize;

// Assembles a little-endian value byte by byte, so neither alignment nor the machine's byte order
// matters. Widening first keeps the shift by 24 out of signed arithmetic.
uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Holds the buffer's mutex for one scope.
class ScopedLock {
 public:
  // The destructor unlocks on every way out of ReadPixels, including the early false returns.
  explicit ScopedLock(SharedMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~ScopedLock() { mutex_.Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  SharedMutex& mutex_;
};

class ImageBufferViewImpl final : public ImageBufferView {
 public:
  ImageBufferViewImpl(std::string name, uint32_t size, std::unique_ptr<SharedMemory> memory,
                      std::unique_ptr<SharedMutex> mutex, const uint8_t* data)
      : name_(std::move(name)),
        size_(size),
        memory_(std::move(memory)),
        mutex_(std::move(mutex)),
        data_(data) {}

  const std::string& name() const override { return name_; }
  uint32_t size() const override { return size_; }

  bool ReadPixels(ImageBufferHeader* header, std::vector<uint32_t>* pixels) const override {
    ScopedLock lock(*mutex_);
    // One local copy, so the values checked are the values used for copying.
    ImageBufferHeader h{ReadU32(data_), ReadU32(data_ + 4), ReadU32(data_ + 8)};
    // The header is the source's to write and may say anything: every size is checked in 64
    // bits against what we mapped.
    const uint64_t rowBytes = uint64_t{h.width} * kImageBufferBytesPerPixel;
    // In 32 bits a width of 1073741825 would wrap to a 4-byte row and pass.
    if (h.pitch < rowBytes) return false;
    // A 4 x 4 image with pitch 16 needs 12 + 64 = 76 bytes; with pitch 20 it needs 92 and fails in
    // a 76-byte mapping.
    if (uint64_t{kImageBufferHeaderSize} + uint64_t{h.pitch} * h.height > size_) return false;
    if (header) *header = h;
    if (pixels) {
      pixels->resize(static_cast<size_t>(h.width) * h.height);
      const uint8_t* src = data_ + kImageBufferHeaderSize;
      // Drops row padding: with width 3 and pitch 16, row 1 is read 16 bytes in but written at
      // pixel 3.
      for (uint32_t y = 0; y < h.height; ++y) {
        std::memcpy(pixels->data() + static_cast<size_t>(y) * h.width,
                    src + static_cast<uint64_t>(y) * h.pitch, rowBytes);
      }
    }
    return true;
  }

 private:
  std::string name_;
  uint32_t size_;
  std::unique_ptr<SharedMemory> memory_;
  std::unique_ptr<SharedMutex> mutex_;
  // Points into the mapping owned by memory_, so it is valid only as long as that is.
  const uint8_t* data_;
};

}  // namespace

std::unique_ptr<ImageBufferView> ImageBufferView::Open(const std::string& name, uint32_t size) {
  // Guarantees that ReadPixels can read the 12 header bytes unchecked.
  if (size < kImageBufferHeaderSize) return nullptr;
  std::unique_ptr<SharedMemory> memory(SharedMemory::Create(name.c_str(), size, true));
  if (!memory || memory->HasError()) return nullptr;
  // The mapping answers null when the object is smaller than the size we were told.
  const auto* data = static_cast<const uint8_t*>(memory->Map());
  if (!data) return nullptr;
  std::unique_ptr<SharedMutex> mutex(SharedMutex::Create(name.c_str()));
  if (!mutex || mutex->HasError()) return nullptr;
  // Moving the pointers leaves the mapping in place, so `data` stays valid.
  return std::make_unique<ImageBufferViewImpl>(name, size, std::move(memory), std::move(mutex),
                                               data);
}

}  // namespace kova::scene_host
