// kxcat: a command-line tool over the Korvex library, one subcommand per job.
#include <cstdio>
#include <string_view>

#include "cli.h"

#ifndef KORVEX_VERSION_STRING
#define KORVEX_VERSION_STRING "unknown"
#endif

int main(int argc, char** argv) {
  using namespace kxcat;
  if (argc < 2) {
    std::fprintf(stderr, "usage: kxcat SUBCOMMAND [options] (see kxcat --help)\n");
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
  if (first == "help") {
    if (argc < 3) {
      PrintHelp();
      return kExitDone;
    }
    const Subcommand* command = FindSubcommand(argv[2]);
    if (!command) {
      std::fprintf(stderr, "kxcat: unknown subcommand '%s' (see kxcat --help)\n", argv[2]);
      return kExitUsage;
    }
    PrintHelp(*command);
    return kExitDone;
  }
  const Subcommand* command = FindSubcommand(first);
  if (!command) {
    std::fprintf(stderr, "kxcat: unknown subcommand '%s' (see kxcat --help)\n", argv[1]);
    return kExitUsage;
  }
  bool wants_help = false;
  auto arguments = Parse(*command, argc - 2, argv + 2, wants_help);
  if (wants_help) {
    PrintHelp(*command);
    return kExitDone;
  }
  if (!arguments) return kExitUsage;
  return command->run(*arguments);
}
