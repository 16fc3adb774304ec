// Host look-ups per second: 1,000 distinct names against a local dnsmasq, 100 in flight
// on one thread through the library's asynchronous look-ups, beside the same work done
// by getaddrinfo in a pool of 100 threads, in the same run.
//
// Both sides must ask the same server the same way, so neither gets a private server
// setting: the benchmark makes a network namespace whose resolver configuration names
// 127.0.0.1, runs dnsmasq on port 53 there and re-executes itself inside it, where the
// library and the C library both follow the machine's configuration (hosts file first,
// then that DNS server). Needs root and `ip`; the namespace and its /etc/netns folder
// are removed at the end.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dns.h"
#include "platform/message_window.h"
#include "support/dnsmasq_server.h"

namespace {

using KorvexLib::MessageWindow;

constexpr int kLookups = 1000;
constexpr int kInFlight = 100;
constexpr int kRounds = 3;
constexpr uint32_t kLookupMsg = KorvexLib::WM_USER + 10;
constexpr auto kRoundLimit = std::chrono::seconds(60);
constexpr const char* kInsideFlag = "--inside-namespace";

std::string Name(char side, int round, int i) {
  char text[64];
  std::snprintf(text, sizeof text, "%c%d-%d.bench.test", side, round, i);
  return text;
}

std::string Address(char side, int round, int i) {
  // 10.<side and round>.<i / 250>.<i % 250 + 1>: distinct, and not an address in use here.
  char text[32];
  std::snprintf(text, sizeof text, "10.%d.%d.%d", (side == 'k' ? 100 : 200) + round, i / 250,
                i % 250 + 1);
  return text;
}

// ---- The library: one thread, 100 in flight -----------------------------------------

struct KorvexRun {
  int round = 0;
  int started = 0;
  int completed = 0;
  int failed = 0;
  struct Slot {
    alignas(KorvexLib::HostEntry) std::byte buffer[1040];
    uint32_t task = 0;
  };
  std::vector<Slot> slots = std::vector<Slot>(kInFlight);
};
KorvexRun* g_run = nullptr;

void StartNext(KorvexRun::Slot& slot) {
  if (g_run->started >= kLookups) return;
  MessageWindow* window = MessageWindow::Current();
  std::string name = Name('k', g_run->round, g_run->started++);
  slot.task = KorvexLib::AsyncGetHostByName(window->handle(), kLookupMsg, name, slot.buffer,
                                            sizeof slot.buffer);
  if (slot.task == 0) {
    ++g_run->failed;
    ++g_run->completed;
  }
}

int32_t LookupProc(uint32_t /*hwnd*/, uint32_t msg, int32_t wparam, int32_t lparam) {
  if (msg != kLookupMsg || !g_run) return 0;
  for (KorvexRun::Slot& slot : g_run->slots) {
    if (slot.task != static_cast<uint32_t>(wparam)) continue;
    ++g_run->completed;
    if ((static_cast<uint32_t>(lparam) >> 16) != 0) ++g_run->failed;
    slot.task = 0;
    StartNext(slot);
    break;
  }
  return 0;
}

// Look-ups per second, or 0 when any failed or the round ran out of time.
double KorvexRound(int round, int* failed) {
  KorvexRun run;
  run.round = round;
  g_run = &run;
  auto started = std::chrono::steady_clock::now();
  for (KorvexRun::Slot& slot : run.slots) StartNext(slot);
  MessageWindow* window = MessageWindow::Current();
  while (run.completed < kLookups && std::chrono::steady_clock::now() - started < kRoundLimit) {
    window->PumpOnce(100);
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  g_run = nullptr;
  *failed = run.failed + (kLookups - run.completed);
  return run.completed == kLookups ? kLookups / elapsed.count() : 0;
}

// ---- The peer: getaddrinfo in a pool of 100 threads ---------------------------------

double PeerRound(int round, int* failed) {
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::latch ready(kInFlight + 1);
  std::latch go(1);
  std::vector<std::thread> pool;
  for (int t = 0; t < kInFlight; ++t) {
    pool.emplace_back([&] {
      ready.count_down();
      go.wait();
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      for (int i = next++; i < kLookups; i = next++) {
        addrinfo* result = nullptr;
        if (getaddrinfo(Name('p', round, i).c_str(), nullptr, &hints, &result) != 0) {
          ++failures;
        } else {
          freeaddrinfo(result);
        }
      }
    });
  }
  ready.arrive_and_wait();
  auto started = std::chrono::steady_clock::now();
  go.count_down();
  for (std::thread& t : pool) t.join();
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  *failed = failures;
  return kLookups / elapsed.count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int RunInside() {
  KorvexLib::DnsmasqConfig config;
  config.port = 53;
  for (int round = 0; round <= kRounds; ++round) {  // round 0 warms both sides up
    for (int i = 0; i < kLookups; ++i) {
      for (char side : {'k', 'p'}) {
        config.hosts_lines.push_back(Address(side, round, i) + " " + Name(side, round, i));
      }
    }
  }
  config.local_domain = "bench.test";
  std::string error;
  std::unique_ptr<KorvexLib::DnsmasqServer> server =
      KorvexLib::DnsmasqServer::Start(config, &error);
  if (!server) {
    std::fprintf(stderr, "dns_lookup: %s\n", error.c_str());
    return 1;
  }
  if (!MessageWindow::Create(&LookupProc)) {
    std::fprintf(stderr, "dns_lookup: no message window\n");
    return 1;
  }
  std::vector<double> korvex, peer;
  int korvex_failed = 0, peer_failed = 0;
  for (int round = 0; round <= kRounds; ++round) {
    int k_failed = 0, p_failed = 0;
    double k = KorvexRound(round, &k_failed);
    double p = PeerRound(round, &p_failed);
    if (round == 0) continue;
    korvex.push_back(k);
    peer.push_back(p);
    korvex_failed += k_failed;
    peer_failed += p_failed;
  }
  KorvexLib::ShutdownLookupsForThread();
  MessageWindow::DestroyCurrent();
  if (korvex_failed || peer_failed) {
    std::fprintf(stderr, "dns_lookup: failed look-ups: korvex %d, peer %d\n", korvex_failed,
                 peer_failed);
    return 1;
  }
  double k = Median(korvex), p = Median(peer);
  std::printf("dns_lookup korvex %.0f/s peer %.0f/s ratio %.2f\n", k, p, k / p);
  return 0;
}

// ---- The namespace around it --------------------------------------------------------

int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunInNamespace(const char* self) {
  const std::string ns = "korvex-dns-bench-" + std::to_string(getpid());
  const std::string etc = "/etc/netns/" + ns;
  if (Run({"ip", "netns", "add", ns}) != 0) {
    std::fprintf(stderr, "dns_lookup: cannot make network namespace %s (needs root and ip)\n",
                 ns.c_str());
    return 1;
  }
  int result = 1;
  std::error_code ignored;
  const bool netns_folder_existed = std::filesystem::exists("/etc/netns");
  std::filesystem::create_directories(etc, ignored);
  {
    // `ip netns exec` mounts this over /etc/resolv.conf for both sides.
    std::ofstream resolv(etc + "/resolv.conf");
    resolv << "nameserver 127.0.0.1\n";
  }
  // With loopback's 127.0.0.1 alone, getaddrinfo's AI_ADDRCONFIG finds no IPv4 address
  // configured and answers nothing; a second loopback address mends that.
  if (Run({"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"}) == 0 &&
      Run({"ip", "netns", "exec", ns, "ip", "addr", "add", "127.0.0.2/8", "dev", "lo"}) == 0) {
    result = Run({"ip", "netns", "exec", ns, self, kInsideFlag});
  } else {
    std::fprintf(stderr, "dns_lookup: cannot set up loopback in %s\n", ns.c_str());
  }
  Run({"ip", "netns", "del", ns});
  std::filesystem::remove_all(etc, ignored);
  if (!netns_folder_existed) std::filesystem::remove("/etc/netns", ignored);  // only if empty
  return result == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kInsideFlag) == 0) return RunInside();
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "dns_lookup: cannot find its own program\n");
    return 1;
  }
  self[n] = '\0';
  return RunInNamespace(self);
}
