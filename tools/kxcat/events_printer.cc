/*
 * Turns socket events into single stderr lines by wrapping the handlers in a kxSocketEvents.
 * PrintEventsOf gives Wrap one small lambda per event, which builds an EventLine from that event's
 * arguments. Wrap then installs a new handler that prints the line and passes the same arguments
 * to the handler it displaced. Texts go through QuotedText, so control bytes inside them cannot
 * split a line. A handler assigned after PrintEventsOf replaces the wrapper, and its event then
 * goes unprinted.
 */
#include "events_printer.h"

#include <korvex/text.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kxcat {

using KorvexLib::kxSocketEvents;
using KorvexLib::kxSocketReadDataEnum;
using KorvexLib::kxSocketState;
using KorvexLib::SafeArray;
using KorvexLib::VariantBool;

std::string QuotedText(std::u16string_view text) {
  std::string utf8 = KorvexLib::ToUtf8(text);
  std::string out = "\"";
  // Reading bytes as unsigned char matters: UTF-8 bytes of 0x80 and above would be negative as
  // signed char and pass the test for control bytes. Here they reach the last branch and are
  // copied unchanged.
  for (unsigned char c : utf8) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // Three octal digits always: unlike \x, the escape cannot swallow a digit
          // that follows it.
          out += '\\';
          // The byte is split into three octal digits, high bits first: 0x1B gives 0, 3, 3 and
          // prints as \033, and 0x7F gives \177.
          out += static_cast<char>('0' + ((c >> 6) & 7));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

EventLine::EventLine(std::string_view name) : line_("event ") { line_ += name; }

// Each appender puts its own space first and returns the same object for chaining: Error with 5
// and the text no becomes: event Error 5 "no".
EventLine& EventLine::Text(std::u16string_view text) {
  line_ += ' ';
  line_ += QuotedText(text);
  return *this;
}

EventLine& EventLine::Number(int64_t value) {
  line_ += ' ';
  line_ += std::to_string(value);
  return *this;
}

EventLine& EventLine::Boolean(VariantBool value) {
  // Any non-zero value is true, as the library reads its own switches.
  line_ += value != 0 ? " True" : " False";
  return *this;
}

EventLine& EventLine::Bytes(std::size_t count) {
  line_ += " [" + std::to_string(count) + "]";
  return *this;
}

void EventLine::Print() const {
  std::string whole = line_ + "\n";
  std::size_t done = 0;
  // A short write resumes at `done`, and an interrupted one is retried from the same place.
  while (done < whole.size()) {
    ssize_t n = write(STDERR_FILENO, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report that stderr is gone
    done += static_cast<std::size_t>(n);
  }
}

namespace {

// Wraps `handler` so that it prints the line `make_line(arguments...)` first.
template <typename... Args, typename MakeLine>
void Wrap(std::function<void(Args...)>& handler, MakeLine make_line) {
  // The old handler is moved into the capture before the assignment overwrites it. Reference
  // parameters stay references, so both the line and the old handler see the caller's own objects.
  handler = [previous = std::move(handler), make_line](Args... arguments) {
    make_line(arguments...).Print();
    // Calling an empty std::function would throw, so an event nobody handles stops after its line.
    if (previous) previous(arguments...);
  };
}

}  // namespace

// Calling this twice on the same events would wrap the wrappers and print each line twice.
void PrintEventsOf(kxSocketEvents& events) {
  Wrap(events.Opened,
       [](const std::u16string& RemotePeer, int32_t RemotePort, const std::u16string& LocalPeer,
          int32_t LocalPort, VariantBool bFromListen) {
         // The chain returns a reference to a temporary, but the lambda returns by value, so the
         // line is copied out before the temporary dies.
         return EventLine("Opened")
             .Text(RemotePeer)
             .Number(RemotePort)
             .Text(LocalPeer)
             .Number(LocalPort)
             .Boolean(bFromListen);
       });
  Wrap(events.Closed, [](const std::u16string& RemotePeer, int32_t RemotePort,
                         VariantBool bRemoteClosure, VariantBool bGrace, VariantBool bKeptData) {
    return EventLine("Closed")
        .Text(RemotePeer)
        .Number(RemotePort)
        .Boolean(bRemoteClosure)
        .Boolean(bGrace)
        .Boolean(bKeptData);
  });
  Wrap(events.Error, [](int32_t ErrorCode, const std::u16string& ErrorString) {
    return EventLine("Error").Number(ErrorCode).Text(ErrorString);
  });
  Wrap(events.AcceptConnection,
       [](const std::u16string& RemotePeer, int32_t RemotePort, int32_t SocketID) {
         return EventLine("AcceptConnection").Text(RemotePeer).Number(RemotePort).Number(SocketID);
       });
  Wrap(events.DNSLookUpStarted, [](const std::u16string& Host, VariantBool bIsHost) {
    return EventLine("DNSLookUpStarted").Text(Host).Boolean(bIsHost);
  });
  Wrap(events.DNSLookUpDone,
       [](const std::u16string& Host, VariantBool bIsHost, const std::u16string& PassedHost,
          VariantBool bError, int32_t ErrorCode, const std::u16string& ErrorCodeMessage) {
         return EventLine("DNSLookUpDone")
             .Text(Host)
             .Boolean(bIsHost)
             .Text(PassedHost)
             .Boolean(bError)
             .Number(ErrorCode)
             .Text(ErrorCodeMessage);
       });
  Wrap(events.StateChanged,
       [](kxSocketState NewState) { return EventLine("StateChanged").Number(NewState); });
  Wrap(events.SocketChanged, [](int32_t NewHandle, int32_t SelfPtr) {
    return EventLine("SocketChanged").Number(NewHandle).Number(SelfPtr);
  });
  Wrap(events.DataRead, [](int32_t BufferLen, kxSocketReadDataEnum Buffered, intptr_t DataPtr,
                           SafeArray& Data, VariantBool IsOOB) {
    // The line is built before the program's handler runs, so the size shown is the array's size
    // on arrival.
    return EventLine("DataRead")
        .Number(BufferLen)
        .Number(Buffered)
        .Number(DataPtr)
        .Bytes(Data.size())
        .Boolean(IsOOB);
  });
  Wrap(events.Binded, [](int32_t Port, VariantBool bRemote) {
    return EventLine("Binded").Number(Port).Boolean(bRemote);
  });
}

}  // namespace kxcat
