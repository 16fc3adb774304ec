#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/fault_injection.h"

namespace KorvexLib {
namespace {

// Each write asks for at most this much; Linux caps one call a little below 2 GiB and
// the loop carries on from wherever a call stopped anyway.
constexpr std::size_t kMaxWriteChunk = std::size_t{1} << 30;

// What one write system call did: bytes written, or -1 with the errno in `error`.
ssize_t WriteOnce(int fd, const std::byte* data, std::size_t length, int& error) {
  if (int injected = InjectedFailure(FaultPoint::kFileWrite)) {
    error = injected;
    return -1;
  }
  length = InjectedLimit(FaultPoint::kFileWrite, length);
  if (length == 0) return 0;
  const ssize_t written = ::write(fd, data, length);
  if (written < 0) error = errno;
  return written;
}

}  // namespace

int OpenFileForWrite(const std::string& utf8_name, FileCreation creation, UniqueFd& file) {
  file.reset();
  if (utf8_name.find('\0') != std::string::npos) return EINVAL;
  if (int injected = InjectedFailure(FaultPoint::kFileOpen)) return injected;

  // O_NONBLOCK only for the open itself: opening a FIFO that has no reader would
  // otherwise wait for one forever. O_NOCTTY keeps a terminal device from becoming the
  // process's controlling terminal.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (creation == FileCreation::kCreateNew) {
    // O_EXCL alone already refuses an existing name, a link included; O_NOFOLLOW says
    // so once more, should the exclusive flag ever be dropped.
    flags |= O_EXCL | O_NOFOLLOW;
  } else {
    flags |= O_TRUNC;
  }

  int fd;
  do {
    fd = ::open(utf8_name.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  UniqueFd opened(fd);

  // Back to blocking, so that one write call of the library writes everything, as a
  // save is expected to.
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) return errno;
  file = std::move(opened);
  return 0;
}

int WriteAll(const UniqueFd& file, std::span<const std::byte> bytes) {
  if (!file) return EBADF;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min(bytes.size() - done, kMaxWriteChunk);
    int error = 0;
    const ssize_t written = WriteOnce(file.get(), bytes.data() + done, chunk, error);
    if (written < 0) {
      if (error == EINTR) continue;
      return error;
    }
    // A regular file or device that takes nothing and reports no error would make this
    // loop spin; count it as a failed write instead.
    if (written == 0) return EIO;
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

int CloseFile(UniqueFd& file) {
  const int fd = file.release();
  if (fd < 0) return EBADF;
  int result = 0;
  // Not retried: the descriptor is gone whatever close returns. An EINTR here counts as
  // a failure, since the file system may not have had its chance to report a late
  // write error.
  if (::close(fd) != 0) result = errno;
  if (int injected = InjectedFailure(FaultPoint::kFileClose)) result = injected;
  return result;
}

void FailFileOpenForTesting(int nth, int error) {
  FailCallForTesting(FaultPoint::kFileOpen, nth, error);
}

void FailFileWriteForTesting(int nth, int error) {
  FailCallForTesting(FaultPoint::kFileWrite, nth, error);
}

void ShortFileWriteForTesting(int nth, std::size_t max_bytes) {
  ShortenCallForTesting(FaultPoint::kFileWrite, nth, max_bytes);
}

void FailFileCloseForTesting(int nth, int error) {
  FailCallForTesting(FaultPoint::kFileClose, nth, error);
}

void ResetFileFaultsForTesting() {
  for (FaultPoint point : {FaultPoint::kFileOpen, FaultPoint::kFileWrite, FaultPoint::kFileClose}) {
    FailCallForTesting(point, 0, 0);
    ShortenCallForTesting(point, 0, 0);
  }
}

}  // namespace KorvexLib
