#include "scene/shared_image_buffer.h"

#include <utility>

#include "ipc/shared_memory/shared_memory.h"
#include "ipc/shared_memory/shared_mutex.h"

namespace kova::scene {

using ipc::shared_memory::SharedMemory;
using ipc::shared_memory::SharedMutex;

SharedImageBuffer::SharedImageBuffer(uint32_t windowId, std::string prefix, bool openExisting)
    : windowId_(windowId), prefix_(std::move(prefix)), openExisting_(openExisting) {}

SharedImageBuffer::~SharedImageBuffer() {
  Release();
  memory_.reset();
  mutex_.reset();
}

bool SharedImageBuffer::Allocate(uint32_t size) {
  Release();
  name_ = ImageBufferName(prefix_, windowId_, size);
  size_ = size;
  mutex_.reset(SharedMutex::Create(name_.c_str()));
  memory_.reset(SharedMemory::Create(name_.c_str(), size, openExisting_));
  data_ = memory_->HasError() ? nullptr : memory_->Map();
  if (!data_) {
    // A block we made but cannot use must not linger under the name, nor its lock file.
    if (!openExisting_) {
      memory_->Unlink();
      mutex_->Unlink();
    }
    memory_.reset();
    mutex_.reset();
  }
  return data_ != nullptr;
}

void SharedImageBuffer::Release() {
  if (!data_) return;
  mutex_->Lock();
  // The names go first, so that no host opens the block after this point; a host that mapped
  // it keeps its view, and one that opened the mutex its lock file, until it opens the next
  // buffer. A host that opens the name later gets a new, separate mutex of no use to it, just
  // as it finds no memory under the name.
  if (!openExisting_) {
    memory_->Unlink();
    mutex_->Unlink();
  }
  memory_.reset();
  mutex_->Unlock();
  mutex_.reset();
  data_ = nullptr;
}

void* SharedImageBuffer::Lock() {
  if (!data_) return nullptr;
  mutex_->Lock();
  return data_;
}

void SharedImageBuffer::Unlock() {
  if (data_) mutex_->Unlock();
}

uint64_t SharedImageBuffer::ComputeNameHash(uint32_t size) const {
  return ComputeImageBufferNameHash(prefix_, windowId_, size);
}

}  // namespace kova::scene
