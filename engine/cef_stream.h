// Byte streams a resource handler reads its body from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/cef_base.h"

class CefStreamReader : public virtual CefBaseRefCounted {
 public:
  // A reader over a private copy of size bytes at data (the caller's buffer may go away at
  // once). Null data with a non-zero size gives null.
  static CefRefPtr<CefStreamReader> CreateForData(const void* data, size_t size);

  // Reads up to n items of size bytes into ptr; answers the number of whole items read (0 at
  // the end). Not thread-safe: one reader serves one request on TID_IO.
  virtual size_t Read(void* ptr, size_t size, size_t n) = 0;
  // whence is SEEK_SET, SEEK_CUR or SEEK_END; 0 on success, -1 (position unchanged) when the
  // new position would lie outside [0, size].
  virtual int Seek(int64_t offset, int whence) = 0;
  virtual int64_t Tell() = 0;
  // Non-zero at the end of the data.
  virtual int Eof() = 0;
  virtual bool MayBlock() = 0;
};
