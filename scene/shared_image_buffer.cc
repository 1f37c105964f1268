#include "scene/shared_image_buffer.h"

#include <algorithm>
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
  RemoveLockFiles();
}

bool SharedImageBuffer::Allocate(uint32_t size) {
  Release();
  name_ = ImageBufferName(prefix_, windowId_, size);
  size_ = size;
  mutex_.reset(SharedMutex::Create(name_.c_str()));
  if (!openExisting_ &&
      std::find(lockNames_.begin(), lockNames_.end(), name_) == lockNames_.end()) {
    lockNames_.push_back(name_);
  }
  memory_.reset(SharedMemory::Create(name_.c_str(), size, openExisting_));
  data_ = memory_->HasError() ? nullptr : memory_->Map();
  if (!data_ && !openExisting_) {
    // A block we made but cannot use must not linger under the name.
    memory_->Unlink();
  }
  return data_ != nullptr;
}

void SharedImageBuffer::Release() {
  if (!data_) return;
  mutex_->Lock();
  // The name goes first, so that no host opens the block after this point; a host that mapped
  // it keeps its view until it opens the next buffer.
  if (!openExisting_) memory_->Unlink();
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

void SharedImageBuffer::RemoveLockFiles() {
  for (const std::string& name : lockNames_) {
    // The mutex object of the current name, when it is still open, refers to the file to
    // remove; for older names a fresh object opens the same file.
    if (mutex_ && name == name_) {
      mutex_->Unlink();
    } else {
      std::unique_ptr<SharedMutex> mutex(SharedMutex::Create(name.c_str()));
      mutex->Unlink();
    }
  }
  lockNames_.clear();
}

}  // namespace kova::scene
