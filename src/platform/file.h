// Writing a file in one go, for saving a receive buffer: create (exclusively or by
// truncating), write every byte, close with the close's own verdict. Errors are errno
// values (0 = success), read and returned here so that code above never sees errno.
// Stateless apart from the per-thread test switches.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "platform/unique_fd.h"

namespace KorvexLib {

enum class FileCreation {
  // Fails with EEXIST when anything exists under the name, a symbolic link included
  // (even one pointing nowhere); what exists is never touched.
  kCreateNew,
  // Creates the file or empties the existing one (following a symbolic link, as a shell
  // redirection would).
  kCreateAlways,
};

// Opens `utf8_name` (the name's UTF-8 bytes, used as they are) for writing only, with
// mode 0666 under the umask, close-on-exec. A name holding a NUL byte is refused with
// EINVAL before anything is created, since the system would see only the part before
// it. Opening never blocks: a FIFO without a reader fails with ENXIO instead of waiting.
// On success `file` holds the descriptor; on failure it is left empty.
[[nodiscard]] int OpenFileForWrite(const std::string& utf8_name, FileCreation creation,
                                   UniqueFd& file);

// Writes all of `bytes`, retrying short writes and EINTR. 0 only when every byte was
// written; otherwise the errno of the write that failed (EIO when the system wrote
// nothing without saying why).
[[nodiscard]] int WriteAll(const UniqueFd& file, std::span<const std::byte> bytes);

// Closes the file and reports the close's error: on some file systems (quota, network)
// that is where a failed write first shows. The descriptor is released either way.
[[nodiscard]] int CloseFile(UniqueFd& file);

// Test switches, per thread; `nth` counts calls from now, 1 = the very next; 0 or less
// cancels. The faults sit at the system calls themselves, so each retry counts.
//
// The nth open fails with `error` without creating anything.
void FailFileOpenForTesting(int nth, int error);
// The nth write system call fails with `error` without writing.
void FailFileWriteForTesting(int nth, int error);
// The nth write system call writes at most `max_bytes` bytes.
void ShortFileWriteForTesting(int nth, std::size_t max_bytes);
// The nth close releases the descriptor as usual but reports `error`.
void FailFileCloseForTesting(int nth, int error);
// Cancels every file switch of this thread.
void ResetFileFaultsForTesting();

}  // namespace KorvexLib
