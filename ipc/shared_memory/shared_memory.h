#pragma once

#include <cstdint>
#include <string>

namespace kova::ipc::shared_memory {

// A named block of shared memory of this user, the file R/shm/"Harrowen_" + name + ".shmem" in
// the runtime directory (ipc/runtime_directory.h). One object is used by one thread at a time;
// the wrapper holds no lock of its own (see SharedMutex).
class SharedMemory {
 public:
  // The descriptor type GetHandle answers (-1 when there is none).
  using Handle = int;

  // With `openExisting`, opens the existing block of that name for reading only; a missing
  // block is an error. Otherwise opens the block when it exists (never resizing it) or creates
  // it atomically with `size` zero bytes, read-write. A block not owned by us, a symlink, or one
  // with group/other permission bits is refused. Failures show only in HasError. Owned by the
  // caller; never null.
  static SharedMemory* Create(const char* name, uint32_t size, bool openExisting);

  // Unmaps the view and closes the descriptor; the block itself stays (see Unlink).
  virtual ~SharedMemory() = default;

  // The view of the whole size given at creation: mapped on first use, then cached. Read-only
  // when opened existing. Null when mapping fails (also when the block is smaller than the
  // size); a later call tries again.
  virtual void* Map() = 0;
  // Unmaps the view when there is one.
  virtual void Unmap() = 0;
  // The size given at creation.
  virtual uint32_t GetSize() = 0;
  // True when the block could not be opened or created.
  virtual bool HasError() { return false; }
  // The OS object name, "Harrowen_" + name + ".shmem".
  virtual std::string GetName() { return std::string(); }
  // The descriptor of the block, -1 on error. Owned by this object.
  virtual Handle GetHandle() = 0;
  // Removes the block's name, so that later opens find nothing (or create a new block); views
  // already mapped, here or in other processes, stay valid. Only when the name still refers to
  // this object's block. True when the name was removed.
  virtual bool Unlink() { return false; }
};

}  // namespace kova::ipc::shared_memory
