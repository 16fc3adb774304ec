// Command-line plumbing shared by kxcat's subcommands: the subcommand table, flag
// parsing with --help everywhere, and the output conventions (facts on stderr, one per
// line; received data raw on stdout).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kxcat {

inline constexpr int kExitDone = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitFailed = 2;

struct Flag {
  std::string name;        // without the leading "--"
  std::string value_name;  // empty for a switch
  std::string description;
};

struct Subcommand {
  std::string name;
  std::string synopsis;  // arguments after the subcommand name
  std::string summary;
  std::vector<Flag> flags;
  std::size_t min_positional = 0;
  std::size_t max_positional = 0;
  std::function<int(const struct Arguments&)> run;
};

struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // switches map to ""
  bool Has(std::string_view flag) const { return values.count(std::string(flag)) != 0; }
  std::optional<std::string> Value(std::string_view flag) const;
};

const std::vector<Subcommand>& Subcommands();
const Subcommand* FindSubcommand(std::string_view name);

// Parses argv after the subcommand name; on a usage error prints a short usage line on
// stderr and returns nullopt. Sets `wants_help` for --help.
std::optional<Arguments> Parse(const Subcommand& command, int argc, char** argv, bool& wants_help);

void PrintHelp();
void PrintHelp(const Subcommand& command);
void PrintUsageLine(const Subcommand& command);
void PrintToolUsageLine();
// Reports a bad argument of `command` with its usage line; returns kExitUsage.
int UsageError(const char* command, const std::string& message);

// A decimal number within [min, max], or nullopt.
std::optional<long> ParseNumber(std::string_view text, long min, long max);

int RunInfo(const Arguments& arguments);
int RunResolve(const Arguments& arguments);
int RunConnect(const Arguments& arguments);
int RunListen(const Arguments& arguments);
int RunTypelib(const Arguments& arguments);

}  // namespace kxcat
