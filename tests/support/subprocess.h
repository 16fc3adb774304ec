// Runs a program of ours as a user would, with arguments, input and environment, and
// collects its exit status and both output streams. Bounded in time.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace KorvexLib {

struct ProcessResult {
  int exit_code = -1;  // -1 when it was killed or could not start
  std::string out;
  std::string err;
  bool timed_out = false;
};

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input = {},
                         const std::map<std::string, std::string>& extra_environment = {},
                         int time_limit_ms = 20000);

}  // namespace KorvexLib
