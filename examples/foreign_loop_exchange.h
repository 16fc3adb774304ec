// The exchange that glib_loop.cc and libuv_loop.cc run inside their foreign loops: a
// look-up, a TCP echo by host name, a connection time-out and a SOCKS5 echo, all at
// once on this thread. Only the loop that drives it differs between the two programs,
// so the library side is written once, here; each program shows its loop's glue.
//
// Nothing here waits or drives the library: every step is an event, delivered from
// the DoPendingWork() call the foreign loop makes when EventFd() becomes readable.
#pragma once

#include <korvex/korvex.h>
#include <korvex/text.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

namespace korvex_example {

using namespace KorvexLib;

// Where the exchange goes, from the command line:
//   --dns ADDRESS:PORT   the DNS server to ask (the thread's look-ups go there)
//   --host NAME          a name it resolves to the echo server's address
//   --echo-port PORT     an echo server on that address
//   --silent-port PORT   a loopback port whose listener never accepts
//   --socks-port PORT    a SOCKS5 proxy on 127.0.0.1
struct ExchangeSettings {
  std::string dns_server;
  std::string host;
  int echo_port = 0;
  int silent_port = 0;
  int socks_port = 0;
};

inline bool ParseExchangeArguments(int argc, char** argv, ExchangeSettings* settings) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--dns") {
      settings->dns_server = value;
    } else if (flag == "--host") {
      settings->host = value;
    } else if (flag == "--echo-port") {
      settings->echo_port = std::atoi(value);
    } else if (flag == "--silent-port") {
      settings->silent_port = std::atoi(value);
    } else if (flag == "--socks-port") {
      settings->socks_port = std::atoi(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !settings->dns_server.empty() && !settings->host.empty() &&
         settings->echo_port > 0 && settings->silent_port > 0 && settings->socks_port > 0;
}

inline const char kUsage[] =
    "usage: %s --dns ADDRESS:PORT --host NAME --echo-port PORT --silent-port PORT "
    "--socks-port PORT\n";

// One line sent and read back over a connection, then closed from our side.
class EchoLeg {
 public:
  EchoLeg(std::string name, std::string line, std::function<void()> finished)
      : name_(std::move(name)), line_(std::move(line)), finished_(std::move(finished)) {
    kxSocketEvents& events = socket_->Events();
    events.Opened = [this](const std::u16string& peer, int32_t port, auto&&...) {
      peer_ = ToUtf8(peer) + ":" + std::to_string(port);
      socket_->wsSend(Variant(FromUtf8(line_)));
    };
    events.DataRead = [this](int32_t length, kxSocketReadDataEnum, intptr_t, SafeArray& data,
                             VariantBool) {
      echoed_.append(reinterpret_cast<const char*>(data.bytes().data()), length);
      // Closing from inside the socket's own event is allowed: the close runs to its
      // end here and Closed follows.
      if (echoed_.size() >= line_.size()) socket_->wsClose();
    };
    events.Error = [this](int32_t code, const std::u16string& text) {
      error_ = std::to_string(code) + " " + ToUtf8(text);
      Finish();
    };
    events.Closed = [this](auto&&...) { Finish(); };
  }

  kxSocket& socket() { return *socket_; }
  bool ok() const { return error_.empty() && echoed_ == line_; }
  std::string Report() const {
    if (!error_.empty()) return name_ + " error " + error_;
    return name_ + " " + peer_ + " echoed " + std::to_string(echoed_.size()) + " of " +
           std::to_string(line_.size()) + " bytes";
  }

 private:
  void Finish() {
    if (done_) return;  // an Error and the Closed of the same failure come both
    done_ = true;
    finished_();
  }

  Ref<kxSocket> socket_ = kxSocket::Create();
  std::string name_;
  std::string line_;
  std::function<void()> finished_;
  std::string peer_;
  std::string echoed_;
  std::string error_;
  bool done_ = false;
};

class Exchange : private _kxDNSNotify {
 public:
  // `all_done` runs, from inside an event, once every leg has its outcome: the place to
  // stop the foreign loop.
  Exchange(const ExchangeSettings& settings, const std::string& loop_name,
           std::function<void()> all_done)
      : settings_(settings),
        all_done_(std::move(all_done)),
        tcp_("tcp", "hello from " + loop_name + "\n", [this] { LegDone(); }),
        socks_("socks5", "hello through the proxy from " + loop_name + "\n",
               [this] { LegDone(); }) {}

  // Starts every leg; false when the DNS server text is not usable.
  bool Start() {
    // Every look-up of this thread, the sockets' own included, goes to that server.
    if (SetDnsServersForThread(settings_.dns_server) != 0) return false;
    const std::u16string host = FromUtf8(settings_.host);

    resolver_->TimeOut(5);
    resolver_->DNS(host, this);

    // By name: the socket looks the name up first (DNSLookUpStarted, DNSLookUpDone).
    tcp_.socket().wsOpen(host, settings_.echo_port);

    // The listener never accepts, so the connect hangs until the time-out. Time-outs
    // count ticks of the library's one-second timer; SOCKSTimeout 0 leaves no proxy
    // budget to count first, so the error comes within two ticks. Nothing but that
    // timer can wake the loop meanwhile.
    silent_->SOCKSTimeout(0);
    silent_->ConnectionTimeout(1);
    silent_->Events().Error = [this](int32_t code, const std::u16string& text) {
      if (!timeout_error_.empty()) return;
      timeout_error_ = std::to_string(code) + " " + ToUtf8(text);
      timeout_seconds_ = std::chrono::duration<double>(Clock::now() - silent_started_).count();
      LegDone();
    };
    silent_started_ = Clock::now();
    silent_->wsOpen(u"127.0.0.1", settings_.silent_port);

    kxSocket& proxied = socks_.socket();
    proxied.UseSOCKS(kTrue);
    proxied.SOCKSProtocol(SOCKS_V5);
    proxied.SOCKSHost(u"127.0.0.1");
    proxied.SOCKSPort(settings_.socks_port);
    proxied.wsOpen(u"127.0.0.1", settings_.echo_port);
    return true;
  }

  bool ok() const {
    return lookup_error_.empty() && !lookup_address_.empty() && tcp_.ok() &&
           timeout_error_ == "10060 Connection timed out" && socks_.ok();
  }

  void PrintReport() const {
    if (lookup_error_.empty()) {
      std::printf("lookup %s %s\n", settings_.host.c_str(), lookup_address_.c_str());
    } else {
      std::printf("lookup %s error %s\n", settings_.host.c_str(), lookup_error_.c_str());
    }
    std::printf("%s\n", tcp_.Report().c_str());
    std::printf("timeout %s after %.1f s\n", timeout_error_.c_str(), timeout_seconds_);
    std::printf("%s\n", socks_.Report().c_str());
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr int kLegs = 4;

  void DNSNotify(int32_t, const std::u16string&, const std::u16string& HostIP,
                 const std::u16string&, const std::u16string&, VariantBool, VariantBool Error,
                 int32_t ErrorCode, const std::u16string& ErrorCodeMessage, int32_t,
                 int32_t) override {
    if (Error != kFalse) {
      lookup_error_ = std::to_string(ErrorCode) + " " + ToUtf8(ErrorCodeMessage);
    } else {
      lookup_address_ = ToUtf8(HostIP);
    }
    LegDone();
  }

  void LegDone() {
    if (++legs_done_ == kLegs) all_done_();
  }

  ExchangeSettings settings_;
  std::function<void()> all_done_;
  Ref<kxDNS> resolver_ = kxDNS::Create();
  EchoLeg tcp_;
  EchoLeg socks_;
  Ref<kxSocket> silent_ = kxSocket::Create();
  Clock::time_point silent_started_;
  std::string lookup_address_;
  std::string lookup_error_;
  std::string timeout_error_;
  double timeout_seconds_ = 0;
  int legs_done_ = 0;
};

}  // namespace korvex_example
