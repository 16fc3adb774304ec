// The bed itself: torn down, or left behind by a process that died, it leaves no
// namespace and no process of its own behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net/net_fixture.h"

namespace KorvexLib {
namespace {

// Whether `pid` is a process that still runs (a zombie waiting for its parent is not).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
}

// Whether `pid` stops running within `ms`: a helper already killed by the death of the
// process that started it may still be on its way out when the clean-up looks.
bool StopsWithin(pid_t pid, int ms) {
  for (int waited = 0; Running(pid); waited += 10) {
    if (waited >= ms) return false;
    usleep(10 * 1000);
  }
  return true;
}

// Every process in every namespace of `owner`'s beds.
std::vector<pid_t> ProcessesOf(pid_t owner) {
  std::vector<pid_t> pids;
  for (const std::string& ns : NetBed::NamespacesOf(owner)) {
    for (pid_t pid : NetBed::ProcessesIn(ns)) pids.push_back(pid);
  }
  return pids;
}

class Bed : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = NetBed::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(Bed, TornDownLeavesNoNamespaceOrProcess) {
  ASSERT_EQ(NetBed::NamespacesOf(getpid()), std::vector<std::string>{});
  std::string error;
  std::unique_ptr<NetBed> bed = NetBed::Create({{5, 0}, {}, {}}, &error);
  ASSERT_TRUE(bed) << error;
  EXPECT_EQ(NetBed::NamespacesOf(getpid()).size(), 4u);
  // The hub, and the filter's shell, sleep and wirefilter.
  const std::vector<pid_t> helpers = NetBed::ProcessesIn(bed->BridgeNamespace());
  EXPECT_EQ(helpers.size(), 4u) << bed->LogText();
  bed.reset();
  EXPECT_EQ(NetBed::NamespacesOf(getpid()), std::vector<std::string>{});
  for (pid_t pid : helpers) EXPECT_FALSE(Running(pid)) << "process " << pid;
}

// A test process that dies with its bed up (no destructor runs) leaves it behind; the
// next one's clean-up removes the namespaces and stops the helpers in them.
TEST_F(Bed, LeftBehindByADeadProcessIsRemovedByTheNext) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    std::string error;
    std::unique_ptr<NetBed> bed = NetBed::Create({{5, 0}, {}}, &error);
    const char made = bed ? 1 : 0;
    [[maybe_unused]] ssize_t ignored = write(report[1], &made, 1);
    bed.release();  // as a crash would leave it
    _exit(0);
  }
  close(report[1]);
  char made = 0;
  ASSERT_EQ(read(report[0], &made, 1), 1);
  close(report[0]);
  ASSERT_EQ(made, 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::vector<pid_t> helpers = ProcessesOf(child);

  NetBed::RemoveLeftovers();
  EXPECT_EQ(NetBed::NamespacesOf(child), std::vector<std::string>{});
  for (pid_t pid : helpers) EXPECT_TRUE(StopsWithin(pid, 5000)) << "process " << pid;
  std::error_code ignored;
  const std::string folder_prefix = "kxnb" + std::to_string(child) + "-";
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
    EXPECT_NE(entry.path().filename().string().rfind(folder_prefix, 0), 0u) << entry.path();
  }
}

}  // namespace
}  // namespace KorvexLib
