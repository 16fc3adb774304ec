#include "platform/reactor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace KorvexLib {
namespace {

using ::testing::ElementsAre;

constexpr uint32_t kInterestBits = EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLRDHUP;

// The interest the kernel holds for `fd` in the epoll set `epoll_fd`, as /proc shows it:
// what the reactor really asked for, whatever its own bookkeeping says.
std::optional<uint32_t> KernelInterest(int epoll_fd, int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(epoll_fd));
  std::string line;
  while (std::getline(info, line)) {
    int watched = -1;
    unsigned events = 0;
    if (std::sscanf(line.c_str(), "tfd: %d events: %x", &watched, &events) == 2 && watched == fd) {
      return events & kInterestBits;
    }
  }
  return std::nullopt;
}

struct Recorder : Reactor::IoHandler {
  void OnIoReady(int, uint32_t events) override { calls.push_back(events); }
  std::vector<uint32_t> calls;
};

// A reactor with both ends of a pipe: the read end readable (one byte waits), the write
// end writable.
class ReactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reactor_.ok());
    ASSERT_EQ(pipe2(pipe_, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(write(pipe_[1], "x", 1), 1);
    epoll_fd_ = reactor_.ExternalFd();
    ASSERT_GE(epoll_fd_, 0);
  }
  void TearDown() override {
    reactor_.Unwatch(pipe_[0]);
    reactor_.Unwatch(pipe_[1]);
    close(pipe_[0]);
    close(pipe_[1]);
  }
  int read_end() const { return pipe_[0]; }
  int write_end() const { return pipe_[1]; }
  std::optional<uint32_t> Kernel(int fd) const { return KernelInterest(epoll_fd_, fd); }

  Reactor reactor_;
  Recorder handler_;
  int pipe_[2] = {-1, -1};
  int epoll_fd_ = -1;
};

TEST_F(ReactorTest, NarrowedInterestIsNeverReportedAndReachesTheKernelWhenItWouldBe) {
  ASSERT_EQ(reactor_.Watch(read_end(), EPOLLIN, &handler_), 0);
  ASSERT_EQ(reactor_.Modify(read_end(), 0), 0);
  EXPECT_EQ(reactor_.InterestOf(read_end()), 0u);
  EXPECT_EQ(Kernel(read_end()), uint32_t{EPOLLIN});  // no system call for the narrowing
  reactor_.Poll(0);
  EXPECT_THAT(handler_.calls, ElementsAre());  // readable, but no longer asked for
  EXPECT_EQ(Kernel(read_end()), 0u);           // so it does not come back in every poll
}

TEST_F(ReactorTest, InterestNarrowedAndWidenedAgainWithinAPassCostsNothing) {
  ASSERT_EQ(reactor_.Watch(read_end(), EPOLLIN, &handler_), 0);
  ASSERT_EQ(reactor_.Modify(read_end(), 0), 0);
  ASSERT_EQ(reactor_.Modify(read_end(), EPOLLIN), 0);
  reactor_.Settle();
  EXPECT_EQ(Kernel(read_end()), uint32_t{EPOLLIN});
  reactor_.Poll(0);
  EXPECT_THAT(handler_.calls, ElementsAre(uint32_t{EPOLLIN}));
}

// Bits watched ahead of their interest: asked for within the pass they cost no second
// call, and until then they are neither reported nor allowed into a wait.
TEST_F(ReactorTest, BitsWatchedAheadCostNothingWhenAskedForWithinThePass) {
  ASSERT_EQ(reactor_.Watch(read_end(), 0, &handler_, EPOLLIN), 0);
  EXPECT_EQ(reactor_.InterestOf(read_end()), 0u);
  EXPECT_EQ(Kernel(read_end()), uint32_t{EPOLLIN});
  reactor_.Poll(0);  // readable, not yet asked for: kept in the kernel's set
  EXPECT_THAT(handler_.calls, ElementsAre());
  EXPECT_EQ(Kernel(read_end()), uint32_t{EPOLLIN});
  ASSERT_EQ(reactor_.Modify(read_end(), EPOLLIN), 0);
  reactor_.Poll(0);
  EXPECT_THAT(handler_.calls, ElementsAre(uint32_t{EPOLLIN}));
  EXPECT_EQ(Kernel(read_end()), uint32_t{EPOLLIN});
}

TEST_F(ReactorTest, BitsWatchedAheadAndNeverAskedForNeverReachAWait) {
  ASSERT_EQ(reactor_.Watch(read_end(), 0, &handler_, EPOLLIN), 0);
  reactor_.Poll(0);
  EXPECT_EQ(Kernel(read_end()), uint32_t{EPOLLIN});
  reactor_.Poll(1);
  EXPECT_EQ(Kernel(read_end()), 0u);
  EXPECT_THAT(handler_.calls, ElementsAre());
}

TEST_F(ReactorTest, NarrowingAfterBitsWatchedAheadIsAnOrdinaryNarrowing) {
  // Once the interest was changed, what the kernel holds beyond it is a narrowing like
  // any other: a poll that reports only that narrows it at once.
  ASSERT_EQ(reactor_.Watch(read_end(), EPOLLPRI, &handler_, EPOLLIN), 0);
  ASSERT_EQ(reactor_.Modify(read_end(), 0), 0);
  reactor_.Poll(0);
  EXPECT_THAT(handler_.calls, ElementsAre());
  EXPECT_EQ(Kernel(read_end()), 0u);
}

TEST_F(ReactorTest, WideningReachesTheKernelAtOnce) {
  ASSERT_EQ(reactor_.Watch(write_end(), 0, &handler_), 0);
  ASSERT_EQ(reactor_.Modify(write_end(), EPOLLOUT), 0);
  EXPECT_EQ(Kernel(write_end()), uint32_t{EPOLLOUT});
  reactor_.Poll(0);
  EXPECT_THAT(handler_.calls, ElementsAre(uint32_t{EPOLLOUT}));
}

TEST_F(ReactorTest, AWaitNeverStartsWithAnInterestWiderThanAsked) {
  // The write end never becomes readable, so no poll reports it: only the wait itself can
  // narrow it. Left wide, what it no longer asks for would wake the waiting thread.
  ASSERT_EQ(reactor_.Watch(write_end(), EPOLLIN, &handler_), 0);
  ASSERT_EQ(reactor_.Modify(write_end(), 0), 0);
  EXPECT_EQ(Kernel(write_end()), uint32_t{EPOLLIN});
  reactor_.Poll(0);
  EXPECT_EQ(Kernel(write_end()), uint32_t{EPOLLIN});  // a poll without waiting leaves it
  reactor_.Poll(1);
  EXPECT_EQ(Kernel(write_end()), 0u);
  EXPECT_THAT(handler_.calls, ElementsAre());
}

TEST_F(ReactorTest, ADescriptorWatchedAgainStartsFromItsNewInterest) {
  ASSERT_EQ(reactor_.Watch(read_end(), EPOLLIN, &handler_), 0);
  ASSERT_EQ(reactor_.Modify(read_end(), 0), 0);  // listed for narrowing
  reactor_.Unwatch(read_end());
  ASSERT_EQ(reactor_.Watch(read_end(), EPOLLIN, &handler_), 0);
  reactor_.Settle();  // the old listing must not narrow the new watch
  EXPECT_EQ(Kernel(read_end()), uint32_t{EPOLLIN});
  reactor_.Poll(0);
  EXPECT_THAT(handler_.calls, ElementsAre(uint32_t{EPOLLIN}));
}

// Two pipes whose read ends are both readable and watched in one reactor. Whichever is
// reported first replaces the other, within the same batch, by a new empty pipe under the
// same descriptor number, watched by a new handler: the batch still holds the old
// descriptor's event, and only its generation tells that it is not the new one's.
class ReplacedInBatch final : public Reactor::IoHandler {
 public:
  explicit ReplacedInBatch(Reactor& reactor) : reactor_(reactor) {
    for (Pipe& p : pipes_) {
      EXPECT_EQ(pipe2(p.ends, O_NONBLOCK | O_CLOEXEC), 0);
      EXPECT_EQ(write(p.ends[1], "x", 1), 1);
    }
  }
  ~ReplacedInBatch() {
    for (Pipe& p : pipes_) {
      reactor_.Unwatch(p.ends[0]);
      close(p.ends[0]);
      close(p.ends[1]);
    }
  }

  void WatchBoth() {
    for (Pipe& p : pipes_) ASSERT_EQ(reactor_.Watch(p.ends[0], EPOLLIN, this), 0);
  }

  void OnIoReady(int fd, uint32_t) override {
    ++calls_;
    if (replaced_ >= 0) return;
    Pipe& other = pipes_[fd == pipes_[0].ends[0] ? 1 : 0];
    const int number = other.ends[0];
    reactor_.Unwatch(number);
    close(other.ends[0]);
    close(other.ends[1]);
    int fresh[2];
    ASSERT_EQ(pipe2(fresh, O_NONBLOCK | O_CLOEXEC), 0);
    if (fresh[0] != number) {  // the lowest free number is usually the one just closed
      ASSERT_EQ(dup3(fresh[0], number, O_CLOEXEC), number);
      close(fresh[0]);
    }
    other.ends[1] = fresh[1];
    ASSERT_EQ(reactor_.Watch(number, EPOLLIN, &newcomer_), 0);
    replaced_ = number;
  }

  int calls() const { return calls_; }
  int replaced() const { return replaced_; }
  int replaced_write_end() const { return pipes_[replaced_ == pipes_[0].ends[0] ? 0 : 1].ends[1]; }
  const Recorder& newcomer() const { return newcomer_; }

 private:
  struct Pipe {
    int ends[2] = {-1, -1};
  };
  Reactor& reactor_;
  Pipe pipes_[2];
  Recorder newcomer_;
  int calls_ = 0;
  int replaced_ = -1;
};

TEST(ReactorGenerationTest, AnEventForAReplacedDescriptorNeverReachesItsSuccessor) {
  Reactor reactor;
  ASSERT_TRUE(reactor.ok());
  ReplacedInBatch pipes(reactor);
  pipes.WatchBoth();
  reactor.Poll(0);
  ASSERT_GE(pipes.replaced(), 0) << "neither readable pipe was reported";
  EXPECT_EQ(pipes.calls(), 1);  // nor is the old handler told of it
  // The new pipe is empty: a readiness reported to its handler would be the old one's.
  EXPECT_THAT(pipes.newcomer().calls, ElementsAre());
  reactor.Poll(0);
  EXPECT_THAT(pipes.newcomer().calls, ElementsAre());

  // The successor's own readiness does reach it.
  ASSERT_EQ(write(pipes.replaced_write_end(), "y", 1), 1);
  reactor.Poll(0);
  EXPECT_THAT(pipes.newcomer().calls, ElementsAre(uint32_t{EPOLLIN}));
}

}  // namespace
}  // namespace KorvexLib
