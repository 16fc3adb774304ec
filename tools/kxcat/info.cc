// kxcat info: every member of kxWinsockInfo as `Name value`, in the interface's order.
#include <korvex/korvex.h>
#include <korvex/text.h>

#include <cstdio>
#include <string>

#include "cli.h"

namespace kxcat {

// All values are collected before the first line is printed, and the result is kExitDone whatever
// they hold.
int RunInfo(const Arguments&) {
  using namespace KorvexLib;
  Ref<kxWinsockInfo> info = kxWinsockInfo::Create();
  auto text = [](const std::u16string& s) { return ToUtf8(s); };
  // Any non-zero value reads as True, so -1 and 1 print alike.
  auto boolean = [](VariantBool b) { return std::string(b ? "True" : "False"); };
  // A braced list is evaluated left to right, so the getters run in the order printed.
  const std::pair<const char*, std::string> kLines[] = {
      {"WinsockStarted", boolean(info->WinsockStarted())},
      {"WinsockDescription", text(info->WinsockDescription())},
      {"WinsockSystemStatus", text(info->WinsockSystemStatus())},
      {"WinsockLibrary", text(info->WinsockLibrary())},
      {"MessageHandle", std::to_string(info->MessageHandle())},
      {"VersionMajor", std::to_string(info->VersionMajor())},
      {"VersionMinor", std::to_string(info->VersionMinor())},
      {"MaximumSockets", std::to_string(info->MaximumSockets())},
      {"MaximumUDPData", std::to_string(info->MaximumUDPData())},
      {"GetLocalIP", text(info->GetLocalIP())},
      {"GetLocalMachineName", text(info->GetLocalMachineName())},
  };
  // Values are printed unquoted and unescaped; an empty one leaves just the name and a trailing
  // space.
  for (const auto& [name, value] : kLines) std::printf("%s %s\n", name, value.c_str());
  return kExitDone;
}

}  // namespace kxcat
