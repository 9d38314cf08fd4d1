// An owned file descriptor: closed when the handle goes, moved rather than
// copied, so exactly one owner closes it exactly once.
//
//   fnd::FileHandle fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return Failure{...};        // errno still tells why
//   ::read(fd.get(), ...);
//   return fd;                           // the caller owns it now
//
// release() hands the descriptor to another owner (the kernel, a type that
// keeps it in a bare int for a reason it states) without closing it.
//
// Thread safety: a value type; one instance per thread. The descriptor it
// holds may be used from any thread while the handle lives.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korv::foundation {

class FileHandle {
 public:
  FileHandle() = default;
  // Takes `fd` (-1, or any negative value, for none).
  explicit FileHandle(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  ~FileHandle() { reset(); }
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // The descriptor, or -1; still owned by the handle.
  int get() const noexcept { return fd_; }
  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`. errno is kept as it
  // was, so a failure's errno survives its descriptor's cleanup.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0) {
      const int saved = errno;
      ::close(old);
      errno = saved;
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace korv::foundation
