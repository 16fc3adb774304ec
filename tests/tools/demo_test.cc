// The demo that `make demo` runs, run against this build: it must get to its end, with
// each step it promises, and leave nothing running behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace KorvexLib {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The repository's folder, from this file's place in it (tests/tools/).
std::string SourceRoot() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind("/tests/tools/"));
}

// The build folder that holds the kxcat under test (BUILD/tools/kxcat/kxcat).
std::string BuildRoot() {
  std::string kxcat = KXCAT_PATH;
  return kxcat.substr(0, kxcat.rfind("/tools/kxcat/"));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(Demo, ShowsEveryStepAndEndsWithExitZero) {
  ProcessResult r =
      RunProcess("/bin/bash", {SourceRoot() + "/scripts/demo.sh", BuildRoot()}, "", {}, 60000);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_THAT(lines, testing::Contains("    WinsockStarted True"));
  EXPECT_THAT(lines, testing::Contains(MatchesRegex("    ip=127\\.[0-9.]+ name=localhost .*")));
  // Each line came back, through the listener, over TCP, UDP and the proxy.
  for (const char* line : {"hello over TCP", "hello over UDP", "hello through microsocks"}) {
    EXPECT_THAT(lines, testing::Contains("    " + std::string(line))) << line;
  }
  // microsocks is one of the packages the set-up installs, so the proxy step runs here.
  EXPECT_THAT(r.out, HasSubstr("(started microsocks on 127.0.0.1:"));
  EXPECT_THAT(lines, testing::Contains("    event StateChanged 11"));
  EXPECT_EQ(lines.back(), "demo: done");
}

// A kxcat whose `connect` fails, in a build folder of its own: every other subcommand is
// the real one, and each run writes its process id to `pids` first.
class BrokenConnectBuild {
 public:
  BrokenConnectBuild() {
    root_ = testing::TempDir() + "demo_broken_build_" + std::to_string(getpid());
    std::string folder = root_ + "/tools/kxcat";
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "/tools").c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    std::ofstream script(folder + "/kxcat");
    script
        << "#!/bin/bash\n"
        << "echo $$ >>" << pids_path() << "\n"
        << "if [[ $1 == connect ]]; then echo 'error 10061: Connection refused' >&2; exit 2; fi\n"
        << "exec " << KXCAT_PATH << " \"$@\"\n";
    script.close();
    chmod((folder + "/kxcat").c_str(), 0755);
  }
  ~BrokenConnectBuild() {
    unlink((root_ + "/tools/kxcat/kxcat").c_str());
    unlink(pids_path().c_str());
    rmdir((root_ + "/tools/kxcat").c_str());
    rmdir((root_ + "/tools").c_str());
    rmdir(root_.c_str());
  }
  const std::string& root() const { return root_; }
  std::string pids_path() const { return root_ + "/pids"; }

 private:
  std::string root_;
};

TEST(Demo, AFailingStepEndsItNonZeroWithNothingLeftRunning) {
  BrokenConnectBuild build;
  ProcessResult r =
      RunProcess("/bin/bash", {SourceRoot() + "/scripts/demo.sh", build.root()}, "", {}, 30000);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("demo: kxcat connect exited with 2"));
  EXPECT_THAT(r.out, Not(HasSubstr("demo: done")));
  // info, resolve, the listener and the failed connect ran; the listener was stopped.
  std::ifstream pids(build.pids_path());
  std::vector<pid_t> started;
  for (pid_t pid; pids >> pid;) started.push_back(pid);
  EXPECT_EQ(started.size(), 4u);
  for (pid_t pid : started) {
    EXPECT_NE(kill(pid, 0), 0) << "process " << pid << " of the demo is still there";
  }
}

}  // namespace
}  // namespace KorvexLib
