// A move-only owner of one file descriptor.
//
// The descriptor (-1: none) is closed when the owner is destroyed, reset or assigned another
// owner's descriptor. release() hands it out without closing it. Closing never retries EINTR:
// on Linux the descriptor is gone once close returns, whatever it answers, and a retry could
// close a descriptor another thread has just been given. Not synchronised: one thread at a
// time, like the descriptor's other uses.
#pragma once

namespace kova {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // The descriptor, no longer owned (-1 when there was none).
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the owned descriptor (if any) and takes fd. fd must not be the one already owned.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Closes fd (nothing when negative) and answers 0 or the errno of a failed close; EINTR counts
// as closed (see above).
int CloseFd(int fd);

}  // namespace kova
