/*
 * Turns the words of a command line into flag values and positional arguments, driven by one
 * constant table of subcommands. FindSubcommand picks a row, Parse checks the words against that
 * row's flags and argument limits, and the row also carries the function that runs the subcommand.
 * Help and usage lines are printed from the same table, so a flag added there is accepted and
 * documented at once. Parse checks only the form of a command line; ParseNumber and UsageError
 * serve the checks on values. Requested help goes to stdout, while complaints go to stderr.
 */
#include "cli.h"

#include <charconv>
#include <cstdio>

namespace kxcat {

// Keys are flag names without the dashes. A flag that was not given yields nullopt, while a given
// flag that takes no value yields an empty string, so callers must test for presence and not for
// emptiness.
std::optional<std::string> Arguments::Value(std::string_view flag) const {
  auto it = values.find(std::string(flag));
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// Built on the first call and kept until the program ends, which is what makes the pointers handed
// out by FindSubcommand lasting. In a flag's entry an empty second string means that the flag
// takes no value. The two numbers after the flags limit the positional arguments, and the last
// item is the function to run.
const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> kSubcommands = {
      {"info",
       "",
       "Print the facts of this thread's socket layer, one `Name value` per line.",
       {},
       0,
       0,
       RunInfo},
      {"resolve",
       "HOST",
       "Look HOST up through kxDNS. Prints `ip=... name=... alias=... ms=...` on success, "
       "`error <code>: <text>` on stderr otherwise.",
       {{"reverse", "", "Look an address up to its name (reverse look-up)."},
        {"ipv6", "",
         "Look HOST up for its IPv6 addresses (AAAA records) and print one `ip=` line for "
         "each, in the order given."},
        {"timeout", "SECONDS", "Give up after SECONDS (ticks of the one-second timer)."},
        {"server", "IP[:PORT]",
         "Ask this DNS server instead of the machine's configuration (like dig @server); "
         "[::1]:PORT for IPv6."}},
       1,
       1,
       RunResolve},
      {"connect",
       "HOST PORT",
       "Connect to HOST PORT (a dotted address, an IPv6 address such as ::1 or [::1], or a "
       "name). stdin is sent as it arrives and "
       "what comes back goes raw to stdout; at stdin's end the connection closes once the "
       "peer has been quiet for a second, or when the peer closes first. Exit 0 when a "
       "connection was opened and ended, 2 when it could not be opened.",
       {{"udp", "", "Send datagrams (one per piece of stdin) instead of a TCP stream."},
        {"local-port", "N", "Bind to local port N before connecting."},
        {"prefer-ipv6", "",
         "Reach a name at its first IPv6 address, and at its first IPv4 address only when "
         "it has none (without it: IPv4 first, IPv6 when the name has no IPv4 address)."},
        {"server", "IP[:PORT]",
         "Look names up (the destination's, the proxy's) by asking this DNS server instead "
         "of the machine's configuration (like dig @server); [::1]:PORT for IPv6."},
        {"connect-timeout", "TICKS",
         "Give up on a connection not made in TICKS ticks of the one-second timer: error "
         "10060 within TICKS+1 seconds (0, the default: only the system's own connect "
         "time-out of about two minutes). With --socks the two add up: a proxy that never "
         "takes the connection is given up (error 10366) on the tick after the "
         "--socks-timeout ticks and then TICKS more; without --connect-timeout only the "
         "system's time-out ends that wait."},
        {"buffer", "", "Receive through the socket's receive buffer (wsGet)."},
        {"events", "", "Print every socket event on stderr: `event <Name> <arguments>`."},
        {"keepalive", "", "Switch on TCP keep-alive probes (SO_KEEPALIVE)."},
        {"nodelay", "", "Send small pieces at once, without Nagle's delay (TCP_NODELAY)."},
        {"rcvbuf", "N", "Ask for a receive buffer of N bytes (SO_RCVBUF)."},
        {"sndbuf", "N", "Ask for a send buffer of N bytes (SO_SNDBUF)."},
        {"send-file", "PATH",
         "Send the file at PATH instead of stdin, at full speed with bounded memory, and "
         "close as soon as its last byte is accepted. Exit 2 if the connection ends "
         "before that."},
        {"socks", "HOST:PORT",
         "Go through the SOCKS proxy listening there (its host a dotted address, a "
         "bracketed IPv6 address such as [::1], or a name). The destination is looked up here and the proxy only sees its address, "
         "unless --socks-remote-dns is given."},
        {"socks-version", "4|5", "Speak SOCKS4 (the default) or SOCKS5 to the proxy."},
        {"socks-user", "NAME",
         "The SOCKS4 user id, or with --socks-password-env the SOCKS5 user name."},
        {"socks-password-env", "VAR",
         "Take the SOCKS5 password from the environment variable VAR (never from the "
         "command line). It is never printed, and kxcat blanks it in its own copy of the "
         "environment once read."},
        {"socks-timeout", "TICKS",
         "Give a SOCKS5 proxy TICKS ticks of the one-second timer, counted from the start "
         "of the connection to it, to finish the negotiation (default 50; 0: no limit). A "
         "SOCKS4 exchange has no such limit once the proxy has taken the connection. "
         "--connect-timeout counts only after these ticks."},
        {"socks-remote-dns", "",
         "Let the proxy look up a destination given by name: the name itself goes to "
         "the proxy (SOCKS4a, or a SOCKS5 domain name) and is never looked up here. The "
         "proxy's own name is still looked up here."},
        {"bind", "",
         "Ask the proxy to listen instead (SOCKS BIND) for HOST, the host expected to "
         "connect (PORT as the request names it). Prints `bound <ip> <port>` on stderr "
         "once the proxy has bound; the connection opens when HOST connects there."}},
       2,
       2,
       RunConnect},
      {"listen",
       "PORT",
       "Listen on PORT (0: any free port) and print `listening <port>` on stderr once "
       "bound. Each TCP connection is adopted into a socket of its own; over UDP the first "
       "sender becomes the peer. What arrives goes raw to stdout; stdin goes to every open "
       "connection.",
       {{"udp", "", "Receive datagrams instead of TCP connections."},
        {"dual-stack", "",
         "Listen on [::] for IPv4 and IPv6 clients alike (an IPv4 client shows as dotted "
         "IPv4); without it only IPv4 clients arrive."},
        {"echo", "", "Send back everything that arrives (over UDP, to the first sender)."},
        {"once", "",
         "Take only the first connection and exit when it ends (over UDP: once stdin has "
         "ended and the peer has been quiet for a second)."},
        {"backlog", "N",
         "Let up to N connections wait to be accepted (AcceptQueue; the default is the "
         "system's largest queue, SOMAXCONN). Not for --udp."},
        {"events", "", "Print every socket event on stderr: `event <Name> <arguments>`."}},
       1,
       1,
       RunListen},
      {"typelib",
       "",
       "Print the library's type information as IDL-like text on stdout: the library, its "
       "enumerations, every interface with each member's DISPID and parameters, and the "
       "classes with their interfaces.",
       {},
       0,
       0,
       RunTypelib},
  };
  return kSubcommands;
}

// Accepts decimal text only when all of it is a number within min and max, both included. With
// limits 1 and 65535, "80" gives 80, while "", "80x", " 80", "+80" and "65536" all give nullopt.
std::optional<long> ParseNumber(std::string_view text, long min, long max) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character that does not fit, so comparing `end` with the
  // end of the text is what rejects "80x". A number too large for a long is reported through
  // `error`.
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

// Needs the exact name and returns nullptr for an unknown one. The result points into the static
// table, so it must not be freed.
const Subcommand* FindSubcommand(std::string_view name) {
  // The loop variable has to be a reference: the address of a copy would dangle after the return.
  for (const Subcommand& command : Subcommands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// The space before the synopsis is printed only when there is one. For connect the line reads
// "usage: kxcat connect [options] HOST PORT (see kxcat help connect)", and for info nothing stands
// between "[options]" and the bracket.
void PrintUsageLine(const Subcommand& command) {
  std::fprintf(stderr, "usage: kxcat %s [options]%s%s (see kxcat help %s)\n", command.name.c_str(),
               command.synopsis.empty() ? "" : " ", command.synopsis.c_str(), command.name.c_str());
}

void PrintToolUsageLine() {
  std::fprintf(stderr, "usage: kxcat SUBCOMMAND [options] [arguments] (see kxcat --help)\n");
}

// Returns the exit status so that a caller can report a mistake and leave in one statement.
// `command` must not be null; if it names no subcommand, only the message is printed.
int UsageError(const char* command, const std::string& message) {
  std::fprintf(stderr, "kxcat %s: %s\n", command, message.c_str());
  if (const Subcommand* found = FindSubcommand(command)) PrintUsageLine(*found);
  return kExitUsage;
}

// Has three outcomes. nullopt means that the mistake has already been printed, so the caller
// should add nothing. If wants_help is true, the returned arguments are incomplete and unchecked,
// so it has to be tested before they are used. Otherwise they are complete. argv must start after
// the subcommand's name, since reading begins at index 0.
std::optional<Arguments> Parse(const Subcommand& command, int argc, char** argv, bool& wants_help) {
  Arguments arguments;
  wants_help = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view word = argv[i];
    // Help ends the parsing at once, before the number of arguments is checked, so "connect
    // --help" works without a host. An unknown flag standing before it is still reported first.
    if (word == "--help" || word == "-h") {
      wants_help = true;
      return arguments;
    }
    // A bare "--" and words with a single dash, such as "-1", are not flags here and count as
    // positional arguments.
    if (word.size() > 2 && word.substr(0, 2) == "--") {
      std::string_view name = word.substr(2);
      std::optional<std::string> inline_value;
      // Split at the first '=' only, so "--name=a=b" gives the value "a=b", and "--name=" gives an
      // empty value, which still counts as given.
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        inline_value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
      const Flag* flag = nullptr;
      for (const Flag& f : command.flags) {
        if (f.name == name) flag = &f;
      }
      if (!flag) {
        // The name is a view into the word and may not end in a zero byte, hence the explicit
        // length: for "--nope=1" only "nope" is printed.
        std::fprintf(stderr, "kxcat %s: unknown flag --%.*s\n", command.name.c_str(),
                     static_cast<int>(name.size()), name.data());
        PrintUsageLine(command);
        return std::nullopt;
      }
      if (flag->value_name.empty()) {
        if (inline_value) {
          std::fprintf(stderr, "kxcat %s: --%s takes no value\n", command.name.c_str(),
                       flag->name.c_str());
          PrintUsageLine(command);
          return std::nullopt;
        }
        // The empty string only records that the flag was given; Value then returns it instead of
        // nullopt.
        arguments.values[flag->name] = "";
      } else if (inline_value) {
        // Assignment overwrites, so the last use of a repeated flag wins.
        arguments.values[flag->name] = *inline_value;
      } else if (i + 1 < argc) {
        // The next word is taken as the value whatever it looks like. "--socks-timeout -1"
        // therefore stores "-1" for a later range check, and a "--help" in this place would be a
        // value too. The increment keeps the loop from reading the word again.
        arguments.values[flag->name] = argv[++i];
      } else {
        std::fprintf(stderr, "kxcat %s: --%s needs %s\n", command.name.c_str(), flag->name.c_str(),
                     flag->value_name.c_str());
        PrintUsageLine(command);
        return std::nullopt;
      }
      continue;
    }
    // Flags and positional arguments may be mixed in any order; only the order among the
    // positional ones is kept.
    arguments.positional.emplace_back(word);
  }
  // Checked after the loop, when all words have been counted; too few and too many get the same
  // message.
  if (arguments.positional.size() < command.min_positional ||
      arguments.positional.size() > command.max_positional) {
    std::fprintf(stderr, "kxcat %s: wrong number of arguments\n", command.name.c_str());
    PrintUsageLine(command);
    return std::nullopt;
  }
  return arguments;
}

void PrintHelp() {
  std::printf(
      "kxcat: talk to the network through the Korvex library.\n\n"
      "usage: kxcat SUBCOMMAND [options] [arguments]\n"
      "       kxcat help SUBCOMMAND\n"
      "       kxcat --version\n\n"
      "Subcommands:\n");
  // Listed in table order, with names padded to 10 columns so that the summaries line up.
  for (const Subcommand& command : Subcommands()) {
    std::printf("  %-10s %s\n", command.name.c_str(), command.summary.c_str());
  }
  std::printf(
      "\nReceived data goes raw to stdout; every other fact goes to stderr, one per line.\n"
      "Exit status: 0 done, 1 bad usage, 2 the operation failed.\n");
}

void PrintHelp(const Subcommand& command) {
  std::printf("usage: kxcat %s [options]%s%s\n\n%s\n", command.name.c_str(),
              command.synopsis.empty() ? "" : " ", command.synopsis.c_str(),
              command.summary.c_str());
  std::printf("\nOptions:\n");
  for (const Flag& flag : command.flags) {
    // The left column is 24 wide, exactly filled by "--socks-password-env VAR". A longer entry
    // would not be cut, but would push its description to the right.
    std::string left = "--" + flag.name + (flag.value_name.empty() ? "" : " " + flag.value_name);
    std::printf("  %-24s %s\n", left.c_str(), flag.description.c_str());
  }
  // Printed separately because --help is in no subcommand's flag list: Parse recognizes it before
  // looking there.
  std::printf("  %-24s %s\n", "--help", "Show this help.");
}

}  // namespace kxcat
