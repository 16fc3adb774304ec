#include "stream.h"

#include <fcntl.h>
#include <korvex/memory_block.h>
#include <korvex/message_loop.h>
#include <korvex/text.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kxcat {

using KorvexLib::kFalse;
using KorvexLib::kxSocket;

namespace {

void WriteAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader went away; what is left has nowhere to go
    done += static_cast<std::size_t>(n);
  }
}

// A socket that is gone or no longer open takes nothing more; a send that would block
// leaves it open with IsWriteable False until room comes back.
bool WouldBlock(const kxSocket& socket) {
  auto state = socket.State();
  return (state == KorvexLib::Sck_Connected || state == KorvexLib::Sck_Open) &&
         socket.IsWriteable() == kFalse;
}

}  // namespace

void WriteToStdout(std::span<const std::byte> bytes) {
  WriteAll(STDOUT_FILENO, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void PrintErrorLine(int32_t code, const std::u16string& text) {
  PrintFact("error " + std::to_string(code) + ": " + KorvexLib::ToUtf8(text));
}

void PrintFact(const std::string& line) {
  std::string whole = line + "\n";
  WriteAll(STDERR_FILENO, whole.data(), whole.size());
}

bool WaitForWork(bool watch_stdin, int timeout_ms) {
  // With only the library to wait for, its own loop waits in the poll that finds the
  // work, which saves a system call on every wake-up against a poll() of EventFd()
  // followed by the library's poll.
  if (!watch_stdin) {
    (void)KorvexLib::PumpOnce(timeout_ms);
    return false;
  }
  pollfd fds[2] = {{KorvexLib::EventFd(), POLLIN, 0}, {watch_stdin ? STDIN_FILENO : -1, POLLIN, 0}};
  int ready = poll(fds, 2, timeout_ms);
  KorvexLib::DoPendingWork();
  // A closed or failed stdin counts as readable: the read then finds its end.
  return ready > 0 && watch_stdin && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

std::vector<std::byte> StdinSource::Read(std::size_t max_bytes) {
  std::vector<std::byte> piece(max_bytes);
  while (!at_end_) {
    ssize_t n = read(STDIN_FILENO, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    if (n <= 0) {
      at_end_ = true;
      return {};
    }
    piece.resize(static_cast<std::size_t>(n));
    return piece;
  }
  return {};
}

void SendQueue::Push(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  pieces_.emplace_back(bytes.begin(), bytes.end());
  bytes_ += bytes.size();
}

void SendQueue::Flush(kxSocket& socket) {
  if (waiting_for_room_) {
    if (socket.IsWriteable() == kFalse) return;
    waiting_for_room_ = false;
  }
  while (!pieces_.empty()) {
    const std::vector<std::byte>& front = pieces_.front();
    const std::size_t left = front.size() - front_offset_;
    // The record form sends the caller's bytes as they are, without a copy into a
    // variant.
    int32_t sent = socket.wsSend(KorvexLib::Variant(), KorvexLib::SendNormal,
                                 front.data() + front_offset_, static_cast<int32_t>(left));
    if (sent <= 0) {
      waiting_for_room_ = sent < 0 && WouldBlock(socket);
      return;
    }
    bytes_ -= static_cast<std::size_t>(sent);
    front_offset_ += static_cast<std::size_t>(sent);
    if (front_offset_ == front.size()) {
      pieces_.pop_front();
      front_offset_ = 0;
    }
  }
}

FileSender::~FileSender() {
  if (block_ != 0) (void)KorvexLib::FreeMemoryBlock(block_);
  if (fd_ >= 0) close(fd_);
}

bool FileSender::Open(const std::string& path, std::string& error) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  // A directory opens for reading but gives no bytes: say so now, not after connecting.
  struct stat facts {};
  if (fstat(fd_, &facts) == 0 && S_ISDIR(facts.st_mode)) {
    error = std::strerror(EISDIR);
    return false;
  }
  return true;
}

// Tops the block up from the file to kFileBlockBytes, behind the bytes it still holds.
bool FileSender::Refill() {
  if (block_ == 0) {
    block_ = KorvexLib::CreateMemoryBlock(kFileBlockBytes);
    if (block_ == 0) {
      read_error_ = "no memory for the send block";
      return false;
    }
  } else if (!KorvexLib::ResizeMemoryBlock(block_, kFileBlockBytes)) {
    read_error_ = "no memory for the send block";
    return false;
  }
  std::span<std::byte> bytes = KorvexLib::LockMemoryBlock(block_);
  while (held_ < bytes.size() && !at_end_) {
    ssize_t n = read(fd_, bytes.data() + held_, bytes.size() - held_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error_ = std::strerror(errno);
      at_end_ = true;
    } else if (n == 0) {
      at_end_ = true;
    } else {
      held_ += static_cast<std::size_t>(n);
    }
  }
  (void)KorvexLib::UnlockMemoryBlock(block_);
  // wsSendEx sends the block's whole size, so the block is cut to what it holds.
  if (!KorvexLib::ResizeMemoryBlock(block_, held_)) {
    read_error_ = "the send block could not be resized";
    return false;
  }
  return true;
}

void FileSender::Pump(kxSocket& socket) {
  if (waiting_for_room_) {
    if (socket.IsWriteable() == kFalse) return;
    waiting_for_room_ = false;
  }
  while (read_error_.empty()) {
    if (held_ < kFileBlockBytes && !at_end_ && !Refill()) return;
    if (!read_error_.empty() || held_ == 0) return;
    int32_t sent = socket.wsSendEx(static_cast<int32_t>(block_), KorvexLib::SendNormal, kFalse);
    if (sent <= 0) {
      waiting_for_room_ = sent < 0 && WouldBlock(socket);
      return;
    }
    accepted_ += static_cast<uint64_t>(sent);
    const std::size_t rest = held_ - static_cast<std::size_t>(sent);
    if (rest > 0) {
      // The bytes not accepted move to the front, to be sent first next time.
      std::span<std::byte> bytes = KorvexLib::LockMemoryBlock(block_);
      std::memmove(bytes.data(), bytes.data() + sent, rest);
      (void)KorvexLib::UnlockMemoryBlock(block_);
    }
    held_ = rest;
    if (!KorvexLib::ResizeMemoryBlock(block_, held_)) {
      read_error_ = "the send block could not be resized";
      return;
    }
  }
}

}  // namespace kxcat
