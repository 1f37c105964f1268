#pragma once

namespace kova::ipc::shared_memory {

// A named mutex of this user, shared between processes: an open-file-description lock on the
// lock file R/mutex/"Harrowen_" + name in the runtime directory (ipc/runtime_directory.h).
//
// Ownership belongs to the thread, as with a Windows mutex: the holding thread may lock again,
// and every Lock needs its own Unlock. All objects of one process that name the same mutex share
// one recursion count; each object releases only its own holds. When a holder dies, its holds
// are released and the next waiter acquires the mutex (abandoned = acquired). A child made by
// fork holds nothing; its objects open their lock file again by name when first used there.
//
// The process keeps one descriptor per lock file, shared by all its objects of that file, for
// as long as any of them lives: Lock and Unlock open nothing, and Lock does not fail for lack
// of descriptors. An object stays with the file it opened; once that name has been unlinked
// and made again, objects created afterwards lock the new file and are a separate mutex from
// the objects of the old one.
//
// One object is used by one thread at a time.
class SharedMutex {
 public:
  // Creates the lock file, or opens it when it exists, without taking the mutex. A lock file
  // not owned by us, a symlink, or one with group/other permission bits is refused. Failures
  // show only in HasError. Owned by the caller; never null.
  static SharedMutex* Create(const char* name);

  // Releases the holds of this object (only those); the last object of a lock file in this
  // process closes it.
  virtual ~SharedMutex() = default;

  // Waits without limit for the mutex. Nothing on error.
  virtual void Lock() = 0;
  // Releases one hold of this object. Nothing on error or when this object holds nothing.
  virtual void Unlock() = 0;
  // True when this object holds the mutex, or when another thread or process holds it (probed
  // without waiting). A mutex that is free, or held only by this thread through other objects,
  // answers false and is left as it was.
  virtual bool IsLocked() { return false; }
  // True when the lock file could not be opened or created (in a forked child: opened again).
  virtual bool HasError() { return false; }
  // Removes the lock file's name. Only for the owner of a mutex whose users are all done with
  // it: a process that opens the name afterwards gets a new, separate mutex. Only when the
  // name still refers to this object's lock file. True when the name was removed.
  virtual bool Unlink() { return false; }
};

}  // namespace kova::ipc::shared_memory
