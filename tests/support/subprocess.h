// Runs a program of ours as a user would, with arguments, input and environment, and
// collects its exit status and both output streams. Bounded in time.
#pragma once

#include <sys/types.h>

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

// Starts `program` with `arguments` (argv[0] included) and `environment`, the three
// descriptors as its stdin, stdout and stderr, in a child that the kernel kills when the
// calling thread ends (PR_SET_PDEATHSIG), so a crashed test leaves none of our programs
// running. Fit for programs of ours and shells, which keep that setting; peers that
// change their user need HelperProcess. -1 when it could not start.
pid_t SpawnTiedToTest(const std::string& program, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment, int in_fd, int out_fd,
                      int err_fd);

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input = {},
                         const std::map<std::string, std::string>& extra_environment = {},
                         int time_limit_ms = 20000);

}  // namespace KorvexLib
