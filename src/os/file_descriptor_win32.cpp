#include "os/file_descriptor.h"

#include <io.h>

namespace os {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::_close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

}  // namespace os
