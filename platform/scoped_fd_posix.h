// Internal to the POSIX backend: owners of a file descriptor and of a directory
// stream, closed on every way out of the scope that opened them, an exception
// (std::bad_alloc from a text or a list) included. Not copyable.
#ifndef TARVO_PLATFORM_SCOPED_FD_POSIX_H_
#define TARVO_PLATFORM_SCOPED_FD_POSIX_H_

#include <dirent.h>
#include <unistd.h>

namespace tarvo::platform::posix_internal {

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it from now on.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

class ScopedDir {
 public:
  explicit ScopedDir(DIR* dir) : dir_(dir) {}
  ~ScopedDir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;

  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace tarvo::platform::posix_internal

#endif  // TARVO_PLATFORM_SCOPED_FD_POSIX_H_
