// A move-only owner of one Linux file descriptor: closed exactly once, when the owner
// goes away or is reset, and never by two owners. Used by the platform layer only.
#pragma once

#include <utility>

namespace KorvexLib {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it; the caller now owns it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any), ignoring the close's error, and takes `fd`.
  // Code that must know whether the close failed releases the descriptor and closes it
  // itself (CloseFile).
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace KorvexLib
