// kxcat: a command-line tool over the Korvex library, one subcommand per job.
#include <cstdio>
#include <string_view>

#include "cli.h"

#ifndef KORVEX_VERSION_STRING
#define KORVEX_VERSION_STRING "unknown"
#endif

namespace {

// Returns the exit code so that callers can report and leave in one statement.
int UnknownSubcommand(const char* name) {
  std::fprintf(stderr, "kxcat: unknown subcommand '%s'\n", name);
  kxcat::PrintToolUsageLine();
  return kxcat::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kxcat;
  if (argc < 2) {
    PrintToolUsageLine();
    return kExitUsage;
  }
  std::string_view first = argv[1];
  if (first == "--help" || first == "-h") {
    PrintHelp();
    return kExitDone;
  }
  if (first == "--version") {
    std::printf("kxcat %s\n", KORVEX_VERSION_STRING);
    return kExitDone;
  }
  // Tested before the table lookup, so a subcommand named help could never be reached.
  if (first == "help") {
    if (argc < 3) {
      PrintHelp();
      return kExitDone;
    }
    const Subcommand* command = FindSubcommand(argv[2]);
    if (!command) return UnknownSubcommand(argv[2]);
    PrintHelp(*command);
    return kExitDone;
  }
  const Subcommand* command = FindSubcommand(first);
  if (!command) return UnknownSubcommand(argv[1]);
  bool wants_help = false;
  // Skips the program and subcommand names: for `kxcat listen 80`, argc is 3 and Parse gets one
  // argument, 80.
  auto arguments = Parse(*command, argc - 2, argv + 2, wants_help);
  // Checked before the parse result, so a help request succeeds even when Parse returned nothing.
  if (wants_help) {
    PrintHelp(*command);
    return kExitDone;
  }
  if (!arguments) return kExitUsage;
  // The subcommand's return value becomes the exit status of the process.
  return command->run(*arguments);
}
