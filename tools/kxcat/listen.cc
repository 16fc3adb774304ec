// kxcat listen: a TCP listener that adopts each incoming connection into a kxSocket of
// its own, or a bound UDP socket whose first sender becomes its peer. What arrives goes
// raw to stdout (and back with --echo); stdin goes to every open connection.
#include <korvex/korvex.h>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "cli.h"
#include "events_printer.h"
#include "stream.h"

namespace kxcat {
namespace {

using Clock = std::chrono::steady_clock;
using namespace KorvexLib;

// How long a UDP peer must stay quiet after stdin's end before a --once listener ends.
constexpr auto kQuietBeforeClose = std::chrono::seconds(1);
// Echoed bytes wait here while the peer does not read them. A peer that keeps sending
// without reading would otherwise grow the program without bound (the socket reads
// whatever arrives), so past this its connection is closed.
constexpr std::size_t kEchoBacklogLimitBytes = 16 * 1024 * 1024;

// One connection: an adopted TCP connection, or the UDP socket itself.
struct Connection {
  bool opened = false;
  bool ended = false;
  Clock::time_point last_heard{};
  std::u16string peer;
  int32_t peer_port = 0;
  SendQueue queue;
  // Last, so that it goes first: its final events still find the fields above.
  Ref<kxSocket> socket;
};

void AttachConnection(Connection& c, bool echo, bool print_events) {
  kxSocketEvents& events = c.socket->Events();
  events.Opened = [&c](const std::u16string& RemotePeer, int32_t RemotePort, const std::u16string&,
                       int32_t, VariantBool) {
    c.opened = true;
    c.peer = RemotePeer;
    c.peer_port = RemotePort;
    c.last_heard = Clock::now();
  };
  events.Closed = [&c](const std::u16string&, int32_t, VariantBool, VariantBool, VariantBool) {
    c.ended = true;
  };
  events.Error = [](int32_t ErrorCode, const std::u16string& ErrorString) {
    PrintErrorLine(ErrorCode, ErrorString);
  };
  events.DataRead = [&c, echo](int32_t BufferLen, kxSocketReadDataEnum, intptr_t, SafeArray& Data,
                               VariantBool) {
    c.last_heard = Clock::now();
    std::span<const std::byte> bytes = Data.bytes().first(static_cast<std::size_t>(BufferLen));
    WriteToStdout(bytes);
    if (!echo) return;
    if (c.queue.bytes() + bytes.size() > kEchoBacklogLimitBytes) {
      PrintFact("kxcat listen: closing the connection of " + ToUtf8(c.peer) + " " +
                std::to_string(c.peer_port) + ": it does not read what is echoed");
      c.socket->wsClose();
      return;
    }
    c.queue.Push(bytes);
  };
  if (print_events) PrintEventsOf(events);
}

}  // namespace

int RunListen(const Arguments& arguments) {
  std::optional<long> port = ParseNumber(arguments.positional[0], 0, 65535);
  if (!port) {
    return UsageError("listen", "PORT wants 0 to 65535 (0: any free port), got '" +
                                    arguments.positional[0] + "'");
  }
  const bool udp = arguments.Has("udp");
  std::optional<long> backlog;
  if (auto text = arguments.Value("backlog")) {
    backlog = ParseNumber(*text, 1, 2147483647);
    if (!backlog) {
      return UsageError("listen", "--backlog wants a count of 1 or more, got '" + *text + "'");
    }
    if (udp) return UsageError("listen", "--backlog is for TCP; a UDP socket has no queue");
  }
  const bool echo = arguments.Has("echo");
  const bool once = arguments.Has("once");
  const bool print_events = arguments.Has("events");

  // Declared before the sockets: their last releases may still deliver events.
  std::list<std::unique_ptr<Connection>> connections;
  StdinSource input;
  bool accepted_one = false;
  bool listener_closed_on_purpose = false;

  // A UDP listener is itself the connection; a TCP one hands its connections on.
  auto udp_connection = std::make_unique<Connection>();
  Ref<kxSocket> listener = kxSocket::Create();
  kxSocketEvents& events = listener->Events();
  if (udp) {
    udp_connection->socket = listener;
    AttachConnection(*udp_connection, echo, false);
  } else {
    events.Error = [](int32_t ErrorCode, const std::u16string& ErrorString) {
      PrintErrorLine(ErrorCode, ErrorString);
    };
    events.AcceptConnection = [&](const std::u16string&, int32_t, int32_t SocketID) {
      // With --once, later connections are left alone: they are closed when the event
      // returns, and the listener goes once the loop runs again.
      if (once && accepted_one) return;
      auto c = std::make_unique<Connection>();
      c->socket = kxSocket::Create();
      AttachConnection(*c, echo, print_events);
      if (c->socket->wsAccept(SocketID) != 1) return;
      accepted_one = true;
      connections.push_back(std::move(c));
    };
  }
  if (print_events) PrintEventsOf(events);
  listener->Protocol(udp ? sck_UDP : sck_TCP);
  if (arguments.Has("dual-stack")) listener->DualStack(kTrue);
  if (backlog) listener->AcceptQueue(static_cast<int32_t>(*backlog));

  const int32_t bound = listener->wsBindListen(static_cast<int32_t>(*port));
  if (bound <= 0) return kExitFailed;  // the Error event has said why
  PrintFact("listening " + std::to_string(bound));
  if (udp) connections.push_back(std::move(udp_connection));

  const std::size_t piece_bytes = udp ? kMaxDatagramBytes : kStdinPieceBytes;
  std::optional<Clock::time_point> quiet_from;  // (UDP, --once) stdin ended, all sent
  while (true) {
    if (!udp && once && accepted_one && !listener_closed_on_purpose) {
      listener_closed_on_purpose = true;
      listener->wsClose();
    }
    for (auto it = connections.begin(); it != connections.end();) {
      Connection& c = **it;
      if (c.opened && !c.ended) c.queue.Flush(*c.socket);
      if (c.ended && !udp) {
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    if (udp && connections.front()->ended) return kExitDone;
    if (!udp && once && accepted_one && connections.empty()) return kExitDone;
    if (!udp && !listener_closed_on_purpose && listener->State() != Sck_Listening &&
        connections.empty()) {
      return kExitFailed;  // the listener failed (its Error said why), nothing is left
    }

    int timeout_ms = -1;
    if (udp && once) {
      Connection& c = *connections.front();
      if (c.opened && input.at_end() && c.queue.empty()) {
        if (!quiet_from) quiet_from = Clock::now();
        const Clock::time_point close_at = std::max(*quiet_from, c.last_heard) + kQuietBeforeClose;
        const Clock::time_point now = Clock::now();
        if (now >= close_at) {
          listener->wsClose();
          continue;
        }
        timeout_ms =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(close_at - now).count());
      }
    }
    // stdin waits until a connection is open, and while any open one is still full.
    bool any_open = false, all_have_room = true;
    for (const auto& c : connections) {
      if (!c->opened || c->ended) continue;
      any_open = true;
      if (c->queue.bytes() >= kSendQueueLimitBytes) all_have_room = false;
    }
    if (WaitForWork(!input.at_end() && any_open && all_have_room, timeout_ms)) {
      std::vector<std::byte> piece = input.Read(piece_bytes);
      for (const auto& c : connections) {
        if (c->opened && !c->ended) c->queue.Push(piece);
      }
    }
  }
}

}  // namespace kxcat
