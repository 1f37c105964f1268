#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "scene/image_buffer.h"

namespace kova::ipc::shared_memory {
class SharedMemory;
class SharedMutex;
}  // namespace kova::ipc::shared_memory

namespace kova::scene {

// One window's image buffer: the named shared memory and the named mutex of the buffer name
// (scene/image_buffer.h). The creator (openExisting false) removes both names, the memory's and
// the lock file's, when it releases the buffer or fails to make it, so that a window leaves
// nothing of a replaced buffer behind; a host that mapped the block or opened the mutex keeps
// its view and its descriptor. One thread.
class SharedImageBuffer {
 public:
  // `prefix` is the connection guid the names are made from.
  SharedImageBuffer(uint32_t windowId, std::string prefix, bool openExisting);
  // Release.
  virtual ~SharedImageBuffer();

  SharedImageBuffer(const SharedImageBuffer&) = delete;
  SharedImageBuffer& operator=(const SharedImageBuffer&) = delete;

  // Releases the current buffer, then makes (or, with openExisting, opens) the buffer of `size`
  // bytes under its name and maps it. Answers whether something is mapped now.
  bool Allocate(uint32_t size);
  // Gives up the current buffer under its mutex: unmaps it and, for the creator, removes the
  // names of the memory and of the lock file. Nothing when nothing is mapped.
  void Release();
  // Waits (without limit) for the named mutex and answers the mapped address; null, without
  // locking, when nothing is mapped.
  void* Lock();
  // Releases one hold of the named mutex when something is mapped.
  void Unlock();
  // MurmurHash64 of the name key for `size` (scene/image_buffer.h).
  uint64_t ComputeNameHash(uint32_t size) const;

  void* data() const { return data_; }
  uint32_t size() const { return size_; }
  // The last computed buffer name; empty before the first Allocate.
  const std::string& name() const { return name_; }
  const std::string& prefix() const { return prefix_; }

 private:
  uint32_t windowId_;
  std::string prefix_;
  bool openExisting_;
  void* data_ = nullptr;
  uint32_t size_ = 0;
  std::string name_;
  std::unique_ptr<ipc::shared_memory::SharedMutex> mutex_;
  std::unique_ptr<ipc::shared_memory::SharedMemory> memory_;
};

}  // namespace kova::scene
