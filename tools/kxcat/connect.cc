// kxcat connect: one TCP connection (or UDP association) to HOST PORT. stdin goes out as
// it arrives, what comes back goes raw to stdout; at stdin's end the connection closes
// once the peer has been quiet for a second. With --send-file a file goes out instead,
// at full speed from one memory block, and the connection closes as soon as the socket
// has accepted its last byte. With --socks the connection goes through a SOCKS4 or
// SOCKS5 proxy, for CONNECT or (with --bind) BIND, and with --socks-remote-dns the proxy
// looks the destination's name up.
#include <korvex/korvex.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "cli.h"
#include "events_printer.h"
#include "stream.h"

namespace kxcat {
namespace {

using Clock = std::chrono::steady_clock;
using namespace KorvexLib;

// How long the peer must stay quiet after stdin's end before the connection closes.
constexpr auto kQuietBeforeClose = std::chrono::seconds(1);

struct ConnectOptions {
  std::string host;
  int32_t port = 0;
  bool udp = false;
  int32_t local_port = 0;
  std::optional<int32_t> connect_timeout;
  bool buffer = false;
  bool events = false;
  bool keepalive = false;
  bool nodelay = false;
  int32_t rcvbuf = 0;
  int32_t sndbuf = 0;
  std::optional<std::string> send_file;
  // The proxy, when one is used.
  std::optional<std::string> socks_host;
  int32_t socks_port = 0;
  int32_t socks_version = 4;
  std::optional<std::string> socks_user;
  std::optional<std::string> socks_password;  // from the environment; never printed
  std::optional<int32_t> socks_timeout;
  bool bind = false;
  bool socks_remote_dns = false;  // the proxy looks the destination's name up
  bool prefer_ipv6 = false;
  std::optional<std::string> dns_server;  // asked for every look-up instead of the system's
};

// Takes the password out of the variable `name` and blanks the variable's text where it
// stands: the process's environment is readable from outside it (/proc/PID/environ) for
// as long as it runs, and a copy there serves nobody once the socket holds it.
std::optional<std::string> TakePasswordFromEnvironment(const std::string& name) {
  char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string password = value;
  std::memset(value, '*', std::strlen(value));
  return password;
}

// Reads the --socks... flags into `o`; false after the usage line has been printed. No
// message names the password, only its variable.
bool ReadSocksOptions(const Arguments& arguments, ConnectOptions& o) {
  const char* const kNeedSocks[] = {"socks-version", "socks-user",       "socks-password-env",
                                    "socks-timeout", "socks-remote-dns", "bind"};
  std::optional<std::string> proxy = arguments.Value("socks");
  if (!proxy) {
    for (const char* flag : kNeedSocks) {
      if (arguments.Has(flag)) {
        UsageError("connect", std::string("--") + flag + " needs --socks HOST:PORT");
        return false;
      }
    }
    return true;
  }
  if (o.udp) {
    UsageError("connect", "--socks carries TCP only");
    return false;
  }
  const std::size_t colon = proxy->rfind(':');
  std::optional<long> proxy_port;
  if (colon != std::string::npos && colon > 0) {
    proxy_port = ParseNumber(std::string_view(*proxy).substr(colon + 1), 1, 65535);
  }
  if (!proxy_port) {
    UsageError("connect",
               "--socks wants HOST:PORT with a port of 1 to 65535, got '" + *proxy + "'");
    return false;
  }
  o.socks_host = proxy->substr(0, colon);
  o.socks_port = static_cast<int32_t>(*proxy_port);
  if (auto version = arguments.Value("socks-version")) {
    if (*version != "4" && *version != "5") {
      UsageError("connect", "--socks-version wants 4 or 5, got '" + *version + "'");
      return false;
    }
    o.socks_version = *version == "4" ? 4 : 5;
  }
  o.socks_user = arguments.Value("socks-user");
  if (auto variable = arguments.Value("socks-password-env")) {
    if (o.socks_version != 5) {
      UsageError("connect",
                 "--socks-password-env wants --socks-version 5 (SOCKS4 carries a "
                 "user id only)");
      return false;
    }
    if (!o.socks_user || o.socks_user->empty()) {
      UsageError("connect", "--socks-password-env wants --socks-user NAME");
      return false;
    }
    o.socks_password = TakePasswordFromEnvironment(*variable);
    if (!o.socks_password || o.socks_password->empty()) {
      UsageError("connect", "the environment variable " + *variable +
                                (o.socks_password ? " is empty" : " is not set"));
      return false;
    }
  }
  if (o.socks_version == 5 && o.socks_user && !o.socks_password) {
    // SOCKS5 sends a user name only together with a password.
    UsageError("connect", "--socks-user with --socks-version 5 wants --socks-password-env VAR");
    return false;
  }
  if (auto text = arguments.Value("socks-timeout")) {
    std::optional<long> ticks = ParseNumber(*text, 0, 2147483647);
    if (!ticks) {
      UsageError("connect", "--socks-timeout wants whole ticks, 0 or more, got '" + *text + "'");
      return false;
    }
    o.socks_timeout = static_cast<int32_t>(*ticks);
  }
  o.bind = arguments.Has("bind");
  o.socks_remote_dns = arguments.Has("socks-remote-dns");
  return true;
}

// Reads the arguments; nullopt after the usage line has been printed.
std::optional<ConnectOptions> ReadOptions(const Arguments& arguments) {
  ConnectOptions o;
  o.host = arguments.positional[0];
  std::optional<long> port = ParseNumber(arguments.positional[1], 1, 65535);
  if (!port) {
    UsageError("connect", "PORT wants 1 to 65535, got '" + arguments.positional[1] + "'");
    return std::nullopt;
  }
  o.port = static_cast<int32_t>(*port);
  struct NumberFlag {
    const char* name;
    long min;
    long max;
    const char* wants;
  };
  const NumberFlag kNumbers[] = {
      {"local-port", 0, 65535, "0 to 65535"},
      {"connect-timeout", 0, 2147483647, "whole ticks, 0 or more"},
      {"rcvbuf", 1, 2147483647, "a positive byte count"},
      {"sndbuf", 1, 2147483647, "a positive byte count"},
  };
  std::optional<long> numbers[std::size(kNumbers)];
  for (std::size_t i = 0; i < std::size(kNumbers); ++i) {
    auto text = arguments.Value(kNumbers[i].name);
    if (!text) continue;
    numbers[i] = ParseNumber(*text, kNumbers[i].min, kNumbers[i].max);
    if (!numbers[i]) {
      UsageError("connect", std::string("--") + kNumbers[i].name + " wants " + kNumbers[i].wants +
                                ", got '" + *text + "'");
      return std::nullopt;
    }
  }
  o.local_port = static_cast<int32_t>(numbers[0].value_or(0));
  if (numbers[1]) o.connect_timeout = static_cast<int32_t>(*numbers[1]);
  o.rcvbuf = static_cast<int32_t>(numbers[2].value_or(0));
  o.sndbuf = static_cast<int32_t>(numbers[3].value_or(0));
  o.udp = arguments.Has("udp");
  o.buffer = arguments.Has("buffer");
  o.events = arguments.Has("events");
  o.keepalive = arguments.Has("keepalive");
  o.nodelay = arguments.Has("nodelay");
  o.send_file = arguments.Value("send-file");
  o.prefer_ipv6 = arguments.Has("prefer-ipv6");
  o.dns_server = arguments.Value("server");
  if (o.send_file && o.udp) {
    // A file does not fit datagrams: its pieces would be cut or refused.
    UsageError("connect", "--send-file sends over TCP only");
    return std::nullopt;
  }
  if (!ReadSocksOptions(arguments, o)) return std::nullopt;
  return o;
}

// What the socket's events have told the program so far.
struct Progress {
  bool opened = false;
  bool ended = false;
  bool failed_before_open = false;
  Clock::time_point last_heard{};
};

// Takes everything the receive buffer holds and writes it to stdout.
void DrainBuffer(kxSocket& socket) {
  Variant bytes = Variant::Array(VT_UI1);
  while (socket.BufferExists() > 0 && socket.wsGet(bytes) == kTrue) {
    WriteToStdout(bytes.array().bytes());
    bytes = Variant::Array(VT_UI1);
  }
}

}  // namespace

int RunConnect(const Arguments& arguments) {
  std::optional<ConnectOptions> options = ReadOptions(arguments);
  if (!options) return kExitUsage;
  const ConnectOptions& o = *options;
  if (o.dns_server && SetDnsServersForThread(*o.dns_server) != 0) {
    return UsageError("connect", "--server wants IP[:PORT], got '" + *o.dns_server + "'");
  }

  // Declared before the socket: its last release may still deliver events to these.
  Progress progress;
  SendQueue queue;
  StdinSource input;
  FileSender file;
  if (o.send_file) {
    std::string why;
    if (!file.Open(*o.send_file, why)) {
      return UsageError("connect", "cannot read '" + *o.send_file + "': " + why);
    }
  }

  Ref<kxSocket> socket = kxSocket::Create();
  kxSocket* raw = socket.get();  // handlers must not own the socket that owns them
  kxSocketEvents& events = socket->Events();
  events.Opened = [&](const std::u16string&, int32_t, const std::u16string&, int32_t, VariantBool) {
    progress.opened = true;
    progress.last_heard = Clock::now();
  };
  events.Closed = [&](const std::u16string&, int32_t, VariantBool, VariantBool,
                      VariantBool bKeptData) {
    if (bKeptData) DrainBuffer(*raw);
    progress.ended = true;
  };
  events.Error = [&](int32_t ErrorCode, const std::u16string& ErrorString) {
    PrintErrorLine(ErrorCode, ErrorString);
    if (!progress.opened) progress.failed_before_open = true;
  };
  events.DataRead = [&](int32_t BufferLen, kxSocketReadDataEnum Buffered, intptr_t, SafeArray& Data,
                        VariantBool) {
    progress.last_heard = Clock::now();
    if (Buffered == DataBufferStream) {
      DrainBuffer(*raw);
    } else {
      WriteToStdout(Data.bytes().first(static_cast<std::size_t>(BufferLen)));
    }
  };
  events.Binded = [&](int32_t Port, VariantBool bRemote) {
    // The proxy listens for the remote host now; that host needs to know where.
    if (bRemote) PrintFact("bound " + ToUtf8(raw->SOCKSBindedIP()) + " " + std::to_string(Port));
  };
  if (o.events) PrintEventsOf(events);

  socket->Protocol(o.udp ? sck_UDP : sck_TCP);
  socket->LocalPort(o.local_port);
  if (o.prefer_ipv6) socket->PreferIPv6(kTrue);
  if (o.connect_timeout) socket->ConnectionTimeout(*o.connect_timeout);
  socket->UseBuffer(o.buffer ? kTrue : kFalse);
  // Remembered now and put on the socket wsOpen creates, before it connects.
  if (o.keepalive) socket->KeepAlive(kTrue);
  if (o.nodelay) socket->TcpNoDelay(kTrue);
  if (o.rcvbuf) socket->ReceiveBufferLength(o.rcvbuf);
  if (o.sndbuf) socket->SendBufferLength(o.sndbuf);
  socket->UseSocketOptionInheritance(kTrue);
  if (o.socks_host) {
    socket->SOCKSHost(FromUtf8(*o.socks_host));
    socket->SOCKSPort(o.socks_port);
    socket->SOCKSProtocol(o.socks_version == 4 ? SOCKS_V4 : SOCKS_V5);
    socket->SOCKSMethod(o.bind ? SOCKSBind : SOCKSConnect);
    if (o.socks_user) socket->SOCKSUserName(FromUtf8(*o.socks_user));
    if (o.socks_password) socket->SOCKSPassWord(FromUtf8(*o.socks_password));
    if (o.socks_timeout) socket->SOCKSTimeout(*o.socks_timeout);
    if (o.socks_remote_dns) socket->SOCKSRemoteDNS(kTrue);
    socket->UseSOCKS(kTrue);
  } else {
    // The library counts its negotiation allowance on every socket, proxy or not, before
    // the connection time-out; without a proxy that would only add 50 silent seconds to
    // --connect-timeout.
    socket->SOCKSTimeout(0);
  }

  if (socket->wsOpen(FromUtf8(o.host), o.port) == 0) {
    if (progress.failed_before_open) return kExitFailed;  // the Error event has said why
    // Nothing under way either: no name look-up of the destination or of the proxy.
    const bool proxy_name_pending = socket->UseSOCKS() == kTrue && socket->SOCKSHostIP().empty();
    if (!progress.opened && socket->State() == Sck_Closed && !proxy_name_pending) {
      PrintFact("kxcat connect: the connection could not be started");
      return kExitFailed;
    }
  }

  const std::size_t piece_bytes = o.udp ? kMaxDatagramBytes : kStdinPieceBytes;
  std::optional<Clock::time_point> quiet_from;  // stdin ended and all of it was sent
  while (true) {
    if (progress.failed_before_open) return kExitFailed;
    if (progress.ended) {
      if (o.send_file && !file.done()) {
        PrintFact("kxcat connect: the connection ended after " + std::to_string(file.accepted()) +
                  " bytes of '" + *o.send_file + "'");
        return kExitFailed;
      }
      return kExitDone;
    }
    int timeout_ms = -1;
    if (progress.opened) {
      if (o.send_file) {
        file.Pump(*socket);
        if (!file.read_error().empty()) {
          PrintFact("kxcat connect: cannot read '" + *o.send_file + "': " + file.read_error());
          socket->wsClose();
          return kExitFailed;
        }
        if (file.done()) {
          socket->wsClose();
          continue;
        }
      } else {
        queue.Flush(*socket);
        if (input.at_end() && queue.empty() && !progress.ended) {
          if (!quiet_from) quiet_from = Clock::now();
          const Clock::time_point close_at =
              std::max(*quiet_from, progress.last_heard) + kQuietBeforeClose;
          const Clock::time_point now = Clock::now();
          if (now >= close_at) {
            socket->wsClose();
            continue;
          }
          timeout_ms = static_cast<int>(
              std::chrono::ceil<std::chrono::milliseconds>(close_at - now).count());
        }
      }
    }
    if (progress.ended || progress.failed_before_open) continue;
    const bool watch_stdin =
        !o.send_file && !input.at_end() && queue.bytes() < kSendQueueLimitBytes;
    if (WaitForWork(watch_stdin, timeout_ms)) {
      std::vector<std::byte> piece = input.Read(piece_bytes);
      queue.Push(piece);
    }
  }
}

}  // namespace kxcat
