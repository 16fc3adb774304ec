// kxcat's --events output: every event of a kxSocket as one stderr line, `event <Name>
// <arguments in the event's order>`, in a form a script can split on spaces.
#pragma once

#include <korvex/kx_socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kxcat {

// A text as the event lines show it: UTF-8 in double quotes, with C-style escapes for the
// quote, the backslash and every control byte, so an empty string reads "" and a text can
// neither break the line nor end the quotes early.
std::string QuotedText(std::u16string_view text);

// One event line, built argument by argument in the event's order.
class EventLine {
 public:
  explicit EventLine(std::string_view name);
  EventLine& Text(std::u16string_view text);
  EventLine& Number(int64_t value);
  EventLine& Boolean(KorvexLib::VariantBool value);
  // A byte array shows as its length in brackets: `[5]`.
  EventLine& Bytes(std::size_t count);
  const std::string& str() const { return line_; }
  // Writes the line and its newline to stderr in one call, so lines of several sockets
  // never interleave.
  void Print() const;

 private:
  std::string line_;
};

// Makes every event of `events` print its line before the handler already set there (if
// any) runs; events without a handler print and do nothing else. Call it after the
// program's own handlers are set.
void PrintEventsOf(KorvexLib::kxSocketEvents& events);

}  // namespace kxcat
