// TCP send throughput over loopback: a kxSocket sending with wsSendEx (a memory block),
// wsSend of a byte array and wsSend of a caller's record, each offering the same number
// of bytes per call, beside a plain non-blocking send loop of that size in the same run.
// A reader thread drains the connection with plain recv calls and throws the bytes away.
// Every sender offers its whole size again on each call and counts what was accepted; when
// nothing fits it waits for room (FD_WRITE through the message loop, or poll for the plain
// loop) and goes on.
//
//   bench_tcp_send [MiB per run] [--sizes 65536,16384,1024] [--runs N]
//                  [--only plain|wsSendEx|wsSend_bytes|wsSend_record] [--unpinned]
//
// --only runs one sender alone (for profiling it) and prints its range.
// Each figure is the best of N alternating runs; the spread is printed below.
#include <korvex/korvex.h>
#include <korvex/memory_block.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"

namespace korvex_bench {
const char kProgram[] = "tcp_send";
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace KorvexLib;
using namespace korvex_bench;

constexpr uint64_t kDefaultBytesPerRun = uint64_t{512} << 20;
constexpr int kDefaultRuns = 5;
constexpr size_t kReadChunk = 256 * 1024;
// A run that takes longer than this has stalled; the benchmark says so and stops.
constexpr auto kRunLimit = std::chrono::seconds(60);

// --- The plain loop -------------------------------------------------------------------

double PlainRun(uint64_t total, size_t size) {
  Reader reader(0, kReadChunk);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(reader.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    Fail("plain connect failed");
  }
  std::vector<char> data(size, 'p');
  uint64_t sent = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point limit = start + kRunLimit;
  while (sent < total) {
    ssize_t n = send(fd, data.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      if (Clock::now() > limit) Fail("the plain loop stalled");
      continue;
    }
    Fail("plain send failed");
  }
  const Clock::time_point end = Clock::now();
  close(fd);
  if (reader.Finish() != sent) Fail("the plain loop's reader missed bytes");
  return GiBPerSecond(sent, end - start);
}

// --- The socket -----------------------------------------------------------------------

enum class Form { kSendEx, kByteArray, kRecord };

const char* FormName(Form form) {
  switch (form) {
    case Form::kSendEx:
      return "wsSendEx";
    case Form::kByteArray:
      return "wsSend_bytes";
    case Form::kRecord:
      return "wsSend_record";
  }
  return "";
}

double SocketRun(uint64_t total, size_t size, Form form) {
  Reader reader(0, kReadChunk);
  bool failed = false;
  Ref<kxSocket> socket = kxSocket::Create();
  socket->Events().Error = [&](int32_t code, const std::u16string& text) {
    std::fprintf(stderr, "tcp_send: socket error %d: %s\n", code, ToUtf8(text).c_str());
    failed = true;
  };
  if (socket->wsOpen(u"127.0.0.1", reader.port()) != 1) Fail("wsOpen failed");
  Clock::time_point limit = Clock::now() + kRunLimit;
  while (!failed && socket->IsWriteable() != kTrue && Clock::now() < limit) PumpOnce(100);
  if (socket->State() != Sck_Connected) Fail("the socket did not connect");

  // The data of each form is made once, outside the timed loop.
  std::vector<char> record(size, 'r');
  const uint32_t block = CreateMemoryBlock(std::as_bytes(std::span<const char>(record)));
  Variant bytes{SafeArray::FromBytes(std::vector<std::byte>(size, std::byte{'b'}))};
  if (block == 0) Fail("no memory block");

  uint64_t sent = 0;
  const Clock::time_point start = Clock::now();
  limit = start + kRunLimit;
  while (sent < total && !failed) {
    int32_t n = 0;
    switch (form) {
      case Form::kSendEx:
        n = socket->wsSendEx(static_cast<int32_t>(block));
        break;
      case Form::kByteArray:
        n = socket->wsSend(bytes);
        break;
      case Form::kRecord:
        n = socket->wsSend(Variant(), SendNormal, record.data(), static_cast<int32_t>(size));
        break;
    }
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      continue;
    }
    if (n == -1 && socket->IsWriteable() == kFalse) {
      // Nothing fitted: FD_WRITE says when there is room again.
      while (socket->IsWriteable() == kFalse && !failed && Clock::now() < limit) PumpOnce(1000);
      if (Clock::now() > limit) Fail("the socket stalled");
      continue;
    }
    Fail("a send failed");
  }
  const Clock::time_point end = Clock::now();
  if (failed) Fail("the socket reported an error");
  socket->wsClose();
  (void)FreeMemoryBlock(block);
  if (reader.Finish() != sent) Fail("the socket's reader missed bytes");
  return GiBPerSecond(sent, end - start);
}

struct Series {
  std::vector<double> runs;
  double Best() const { return runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end()); }
  double Worst() const { return runs.empty() ? 0 : *std::min_element(runs.begin(), runs.end()); }
};

std::vector<size_t> ParseSizes(const char* text) {
  std::vector<size_t> sizes;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(p, &end, 10);
    if (end == p || value == 0 || value > 0x7FFFFFFF) Fail("--sizes takes positive byte counts");
    sizes.push_back(static_cast<size_t>(value));
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') Fail("--sizes takes numbers separated by commas");
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t total = kDefaultBytesPerRun;
  int runs = kDefaultRuns;
  std::vector<size_t> sizes = {65536, 16384, 1024};
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--unpinned") == 0) {
      g_pinned = false;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
      sizes = ParseSizes(argv[++i]);
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (argv[i][0] != '-') {
      total = std::strtoull(argv[i], nullptr, 10) << 20;
    } else {
      std::fprintf(stderr,
                   "usage: bench_tcp_send [MiB per run] [--sizes 65536,16384,1024] [--runs N] "
                   "[--only plain|wsSendEx|wsSend_bytes|wsSend_record] [--unpinned]\n");
      return 1;
    }
  }
  if (total == 0) Fail("a run must send at least 1 MiB");
  // Sender and reader share one core unless asked otherwise, so that each figure counts
  // every cycle spent on either side and the scheduler's placement does not decide it.
  PinToCpu(0);
  const Form kForms[] = {Form::kSendEx, Form::kByteArray, Form::kRecord};
  int only_form = -2;  // -2: everything, -1: the plain loop
  if (only == "plain") only_form = -1;
  for (int f = 0; f < 3; ++f) {
    if (only == FormName(kForms[f])) only_form = f;
  }
  if (!only.empty() && only_form == -2) Fail("--only takes plain or the name of a form");
  for (size_t size : sizes) {
    if (only_form != -2) {
      Series alone;
      for (int run = 0; run < runs; ++run) {
        alone.runs.push_back(only_form == -1 ? PlainRun(total, size)
                                             : SocketRun(total, size, kForms[only_form]));
      }
      std::printf("tcp_send %s %zu B alone %.2f-%.2f GiB/s over %d runs\n", only.c_str(), size,
                  alone.Worst(), alone.Best(), runs);
      continue;
    }
    Series plain;
    Series forms[3];
    for (int run = 0; run < runs; ++run) {
      plain.runs.push_back(PlainRun(total, size));
      for (int f = 0; f < 3; ++f) forms[f].runs.push_back(SocketRun(total, size, kForms[f]));
    }
    for (int f = 0; f < 3; ++f) {
      std::printf("tcp_send %s %zu B %.2f GiB/s peer send %.2f GiB/s ratio %.2f\n",
                  FormName(kForms[f]), size, forms[f].Best(), plain.Best(),
                  Ratio(forms[f].Best(), plain.Best()));
    }
    std::printf(
        "tcp_send spread %zu B over %d runs of %llu MiB (%s): wsSendEx %.2f-%.2f "
        "wsSend_bytes %.2f-%.2f wsSend_record %.2f-%.2f peer %.2f-%.2f GiB/s\n",
        size, runs, static_cast<unsigned long long>(total >> 20),
        g_pinned ? "sender and reader on cpu 0" : "unpinned", forms[0].Worst(), forms[0].Best(),
        forms[1].Worst(), forms[1].Best(), forms[2].Worst(), forms[2].Best(), plain.Worst(),
        plain.Best());
    std::fflush(stdout);
  }
  return 0;
}
