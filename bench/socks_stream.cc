// Receiving a 64 MiB TCP stream into a kxSocket through each real SOCKS proxy that can
// be started here (dante, microsocks, ssh -D; SOCKS4 and SOCKS5), beside the same
// stream over a direct connection in the same run. A sender thread accepts one
// connection and writes the stream with plain send calls as fast as it can, then closes;
// each figure runs from the socket's Opened to its Closed, so the proxy's own set-up and
// the negotiation are not part of it.
//
//   bench_socks_stream [MiB] [--runs N]
//
// Each figure is the best of N alternating runs (direct, every proxy, direct, ...).
#include <korvex/korvex.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/proxies.h"

namespace korvex_bench {
const char kProgram[] = "socks_stream";
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace KorvexLib;
using namespace korvex_bench;

constexpr uint64_t kDefaultStreamBytes = uint64_t{64} << 20;
constexpr std::size_t kSendChunk = 256 * 1024;
constexpr int kDefaultRuns = 3;
// A run that takes longer than this has stalled; the benchmark says so and stops.
constexpr auto kRunLimit = std::chrono::seconds(60);

// Writes `total` bytes into the one connection `listener_fd` accepts (from the proxy, or
// from the socket itself), on a thread the scheduler places.
std::thread StartStreamSender(int listener_fd, uint64_t total) {
  return StartSender(listener_fd, total, kSendChunk,
                     [](std::size_t i) { return static_cast<char>(i * 131 + 7); });
}

struct Route {
  std::string name;                   // "direct", "dante v5", ...
  std::unique_ptr<SocksProxy> proxy;  // null for the direct connection
  int32_t version = SOCKS_V5;
  std::vector<double> gib_per_s;
  double Best() const {
    return gib_per_s.empty() ? 0.0 : *std::max_element(gib_per_s.begin(), gib_per_s.end());
  }
  double Worst() const {
    return gib_per_s.empty() ? 0.0 : *std::min_element(gib_per_s.begin(), gib_per_s.end());
  }
};

// One stream into a kxSocket in direct mode (the bytes handed over in DataRead).
double Run(const Route& route, uint64_t total) {
  Listener listener = ListenOrFail();
  std::thread sender = StartStreamSender(listener.fd, total);

  // Declared before the socket: its last release may still deliver events that touch them.
  uint64_t received = 0;
  bool opened = false, closed = false, failed = false;
  Clock::time_point opened_at, closed_at;
  Ref<kxSocket> socket = kxSocket::Create();
  if (route.proxy) {
    socket->UseSOCKS(kTrue);
    socket->SOCKSHost(u"127.0.0.1");
    socket->SOCKSPort(route.proxy->port());
    socket->SOCKSProtocol(route.version);
  }
  socket->Events().Opened = [&](const std::u16string&, int32_t, const std::u16string&, int32_t,
                                VariantBool) {
    opened_at = Clock::now();
    opened = true;
  };
  socket->Events().DataRead = [&](int32_t n, kxSocketReadDataEnum, intptr_t, SafeArray&,
                                  VariantBool) { received += static_cast<uint64_t>(n); };
  socket->Events().Closed = [&](const std::u16string&, int32_t, VariantBool, VariantBool,
                                VariantBool) {
    closed_at = Clock::now();
    closed = true;
  };
  socket->Events().Error = [&](int32_t code, const std::u16string& text) {
    std::fprintf(stderr, "socks_stream: %s: error %d: %s\n", route.name.c_str(), code,
                 ToUtf8(text).c_str());
    failed = true;
  };
  if (socket->wsOpen(u"127.0.0.1", listener.port) != 1) Fail(route.name + ": wsOpen failed");
  Clock::time_point limit = Clock::now() + kRunLimit;
  while (!closed && !failed && Clock::now() < limit) PumpOnce(1000);
  if (!closed) socket->wsClose();
  // Nothing was accepted when the proxy failed before it connected onward.
  if (!opened || failed) shutdown(listener.fd, SHUT_RDWR);
  sender.join();
  close(listener.fd);
  if (!opened || !closed || received != total) {
    Fail(route.name + ": the socket got " + std::to_string(received) + " of " +
         std::to_string(total) + " bytes" + (closed ? "" : " and never closed"));
  }
  return GiBPerSecond(total, closed_at - opened_at);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t total = kDefaultStreamBytes;
  int runs = kDefaultRuns;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (argv[i][0] != '-') {
      total = std::strtoull(argv[i], nullptr, 10) << 20;
    } else {
      std::fprintf(stderr, "usage: bench_socks_stream [MiB] [--runs N]\n");
      return 1;
    }
  }
  if (total == 0) Fail("the stream must have at least 1 MiB");

  std::vector<Route> routes;
  routes.push_back({"direct", nullptr, 0, {}});
  struct Wanted {
    const char* name;
    SocksProxy::Kind kind;
    int32_t version;
  };
  const Wanted wanted[] = {
      {"dante v4", SocksProxy::Kind::kDante, SOCKS_V4},
      {"dante v5", SocksProxy::Kind::kDante, SOCKS_V5},
      {"microsocks v5", SocksProxy::Kind::kMicrosocks, SOCKS_V5},
      {"ssh -D v4", SocksProxy::Kind::kSsh, SOCKS_V4},
      {"ssh -D v5", SocksProxy::Kind::kSsh, SOCKS_V5},
  };
  for (const Wanted& w : wanted) {
    SocksProxy::Options options;
    options.kind = w.kind;
    std::string error;
    std::unique_ptr<SocksProxy> proxy = SocksProxy::Start(options, &error);
    if (!proxy) {
      std::printf("socks_stream %s unavailable: %s\n", w.name, error.c_str());
      continue;
    }
    routes.push_back({w.name, std::move(proxy), w.version, {}});
  }

  for (int run = 0; run < runs; ++run) {
    for (Route& route : routes) route.gib_per_s.push_back(Run(route, total));
  }
  const Route& direct = routes.front();
  for (std::size_t i = 1; i < routes.size(); ++i) {
    const Route& r = routes[i];
    std::printf("socks_stream %s %.2f GiB/s direct %.2f GiB/s ratio %.2f\n", r.name.c_str(),
                r.Best(), direct.Best(), Ratio(r.Best(), direct.Best()));
  }
  std::printf("socks_stream spread over %d runs of %llu MiB:", runs,
              static_cast<unsigned long long>(total >> 20));
  for (const Route& r : routes) std::printf(" %s %.2f-%.2f", r.name.c_str(), r.Worst(), r.Best());
  std::printf(" GiB/s\n");
  return 0;
}
