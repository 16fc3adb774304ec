// The cost of the late-bound path: a kxSocket sending a 64 KiB byte array over loopback
// with wsSend called through Invoke (by DISPID, the array passed by reference, as a
// scripting host passes its variable), beside the same socket call made directly in C++,
// in the same run. A reader thread drains the connection with plain recv calls.
//
//   bench_late_bound_send [MiB per run] [--size bytes] [--runs N] [--unpinned]
//
// Each figure is the best of N alternating runs; the spread is printed below.
#include <korvex/automation.h>
#include <korvex/korvex.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.h"

namespace korvex_bench {
const char kProgram[] = "late_bound_send";
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace KorvexLib;
using namespace korvex_bench;

constexpr uint64_t kDefaultBytesPerRun = uint64_t{512} << 20;
constexpr size_t kDefaultSize = 64 * 1024;
constexpr int kDefaultRuns = 5;
constexpr size_t kReadChunk = 256 * 1024;
constexpr auto kRunLimit = std::chrono::seconds(60);

enum class Path { kDirect, kLateBound };

double Run(uint64_t total, size_t size, Path path) {
  Reader reader(0, kReadChunk);
  bool failed = false;
  Ref<kxSocket> socket = kxSocket::Create();
  socket->Events().Error = [&](int32_t code, const std::u16string& text) {
    std::fprintf(stderr, "late_bound_send: socket error %d: %s\n", code, ToUtf8(text).c_str());
    failed = true;
  };
  if (socket->wsOpen(u"127.0.0.1", reader.port()) != 1) Fail("wsOpen failed");
  Clock::time_point limit = Clock::now() + kRunLimit;
  while (!failed && socket->IsWriteable() != kTrue && Clock::now() < limit) PumpOnce(100);
  if (socket->State() != Sck_Connected) Fail("the socket did not connect");

  // Made once, outside the timed loop: the data, and for the late-bound path the
  // member's DISPID (a host asks for it once) and the argument list.
  Variant bytes{SafeArray::FromBytes(std::vector<std::byte>(size, std::byte{'b'}))};
  int32_t wssend = 0;
  if (GetIDsOfNames(*socket, u"wsSend", &wssend) != S_OK) Fail("no wsSend by name");
  const Variant arguments[] = {Variant::ByRef(&bytes)};
  Variant result;

  uint64_t sent = 0;
  const Clock::time_point start = Clock::now();
  limit = start + kRunLimit;
  while (sent < total && !failed) {
    int32_t n = 0;
    if (path == Path::kDirect) {
      n = socket->wsSend(bytes);
    } else {
      if (Invoke(*socket, wssend, kInvokeMethod, arguments, {}, &result).code != S_OK) {
        Fail("Invoke refused wsSend");
      }
      n = result.i4();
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
  if (reader.Finish() != sent) Fail("the reader missed bytes");
  return GiBPerSecond(sent, end - start);
}

struct Series {
  std::vector<double> runs;
  double Best() const { return runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end()); }
  double Worst() const { return runs.empty() ? 0 : *std::min_element(runs.begin(), runs.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t total = kDefaultBytesPerRun;
  size_t size = kDefaultSize;
  int runs = kDefaultRuns;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--unpinned") == 0) {
      g_pinned = false;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      unsigned long long value = std::strtoull(argv[++i], nullptr, 10);
      if (value == 0 || value > 0x7FFFFFFF) Fail("--size takes a positive byte count");
      size = static_cast<size_t>(value);
    } else if (argv[i][0] != '-') {
      total = std::strtoull(argv[i], nullptr, 10) << 20;
    } else {
      std::fprintf(stderr,
                   "usage: bench_late_bound_send [MiB per run] [--size bytes] [--runs N] "
                   "[--unpinned]\n");
      return 1;
    }
  }
  if (total == 0) Fail("a run must send at least 1 MiB");
  // Sender and reader share one core unless asked otherwise, so that each figure counts
  // every cycle spent on either side.
  PinToCpu(0);
  Series direct, late;
  for (int run = 0; run < runs; ++run) {
    direct.runs.push_back(Run(total, size, Path::kDirect));
    late.runs.push_back(Run(total, size, Path::kLateBound));
  }
  std::printf("late_bound_send %zu B late-bound %.2f GiB/s direct %.2f GiB/s ratio %.2f\n", size,
              late.Best(), direct.Best(), Ratio(late.Best(), direct.Best()));
  std::printf(
      "late_bound_send spread over %d runs of %llu MiB (%s): late-bound %.2f-%.2f direct "
      "%.2f-%.2f GiB/s\n",
      runs, static_cast<unsigned long long>(total >> 20),
      g_pinned ? "sender and reader on cpu 0" : "unpinned", late.Worst(), late.Best(),
      direct.Worst(), direct.Best());
  return 0;
}
