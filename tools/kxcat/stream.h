// The plumbing that `kxcat connect` and `kxcat listen` share between the program's
// streams and a kxSocket: stdin read a piece at a time without blocking the library's
// loop, a send queue that pauses at a full send buffer, raw writes to stdout, and a file
// pushed through wsSendEx from one memory block of bounded size. Single-threaded, like
// the library.
#pragma once

#include <korvex/kx_socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace kxcat {

// A piece of stdin sent in one call (for UDP one datagram, capped at the largest one).
inline constexpr std::size_t kStdinPieceBytes = 64 * 1024;
inline constexpr std::size_t kMaxDatagramBytes = 65507;
// stdin is read only while less than this waits to be sent, so a peer that does not
// read keeps the program's memory bounded.
inline constexpr std::size_t kSendQueueLimitBytes = 256 * 1024;
// The memory block a file is sent from.
inline constexpr std::size_t kFileBlockBytes = 256 * 1024;

// Writes all of `bytes` to stdout as they are.
void WriteToStdout(std::span<const std::byte> bytes);
// The `error <code>: <text>` line of an Error event.
void PrintErrorLine(int32_t code, const std::u16string& text);
// A fact of kxcat's own (not an event), as one stderr line.
void PrintFact(const std::string& line);

// Waits until the library has work or, with `watch_stdin`, stdin is readable, for at
// most `timeout_ms` (-1: no limit), then does the library's pending work. Returns
// whether stdin was found readable.
bool WaitForWork(bool watch_stdin, int timeout_ms);

// stdin, read only after WaitForWork found it readable, so that no read blocks.
class StdinSource {
 public:
  bool at_end() const { return at_end_; }
  // At most `max_bytes`; empty once the input ended (a read error counts as its end).
  std::vector<std::byte> Read(std::size_t max_bytes);

 private:
  bool at_end_ = false;
};

// What the program still has to send on one socket, in the pieces it was given, so that
// each piece of a UDP socket goes out as one datagram.
class SendQueue {
 public:
  void Push(std::span<const std::byte> bytes);
  std::size_t bytes() const { return bytes_; }
  bool empty() const { return bytes_ == 0; }
  // Sends while the socket takes bytes. After a send that would block, nothing more is
  // tried until the socket reports itself writeable again; a partial send is followed
  // at once by the rest.
  void Flush(KorvexLib::kxSocket& socket);

 private:
  std::deque<std::vector<std::byte>> pieces_;
  std::size_t front_offset_ = 0;  // bytes of the first piece already sent
  std::size_t bytes_ = 0;
  bool waiting_for_room_ = false;
};

// A file sent with wsSendEx from one memory block: the block holds at most
// kFileBlockBytes, is filled straight from the file, and after a partial send keeps only
// the bytes not yet accepted (topped up from the file) for the next send.
class FileSender {
 public:
  FileSender() = default;
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;
  ~FileSender();

  // Opens the file for reading; on failure `error` says why.
  bool Open(const std::string& path, std::string& error);
  // Sends while the socket takes bytes (see SendQueue::Flush for the pauses).
  void Pump(KorvexLib::kxSocket& socket);
  // Every byte of the file has been accepted by the socket.
  bool done() const { return at_end_ && held_ == 0; }
  uint64_t accepted() const { return accepted_; }
  // Why reading stopped early, or "".
  const std::string& read_error() const { return read_error_; }

 private:
  bool Refill();

  int fd_ = -1;
  uint32_t block_ = 0;
  std::size_t held_ = 0;  // bytes in the block, all of them still to be sent
  bool at_end_ = false;
  bool waiting_for_room_ = false;
  uint64_t accepted_ = 0;
  std::string read_error_;
};

}  // namespace kxcat
