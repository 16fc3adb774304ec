/*
 * Runs the file calls against a real directory: open for writing, write everything, close, plus
 * the owning descriptor they pass along. The calls report errors as errno values with 0 for
 * success, and a UniqueFd carries the descriptor from open through WriteAll to CloseFile.
 * Table-driven cases check what is left on disk as well as the returned code. Faults that a disk
 * rarely produces are armed through switches that count calls from the moment of arming, so a test
 * arms them just before the call it wants to hit.
 */
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace KorvexLib {
namespace {

namespace fs = std::filesystem;

// The span borrows the string's memory. A temporary may be passed straight to WriteAll, since it
// lives until the end of that full expression, but the span must not be stored.
std::span<const std::byte> AsBytes(const std::string& text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// F_GETFD fails on a closed number. The answer is about the number alone, so ask before anything
// else opens a file: the kernel hands out the lowest free number again.
bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Each test works in a directory of its own, made here and removed afterwards.
class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the path has to sit in a writable string, and dir_
    // takes it after the call.
    std::string pattern = (fs::temp_directory_path() / "korvex-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    // Disarms the switches even when a test ended early, so a fault that has not fired cannot hit
    // the next test.
    ResetFileFaultsForTesting();
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteRaw(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Creates, writes and closes in the way a save does; returns the first error or 0.
  static int Save(const std::string& path, FileCreation creation, const std::string& text) {
    // On an early return the destructor closes the descriptor, so a failed write leaks nothing.
    // The close error is dropped in that case because the write error came first.
    UniqueFd file;
    if (int error = OpenFileForWrite(path, creation, file)) return error;
    if (int error = WriteAll(file, AsBytes(text))) return error;
    return CloseFile(file);
  }

  fs::path dir_;
};

// ---- Creating ----

TEST_F(FileTest, NewFileGetsMode0666UnderTheUmask) {
  // The expected mode is 0666 with the umask bits removed: 0666 & ~022 is 0644. With 0222 the new
  // file is read-only at 0444, yet the write still succeeds, since permissions are checked at open
  // and not on the descriptor of a file just created.
  struct UmaskCase {
    mode_t umask;
    mode_t mode;
  };
  const UmaskCase cases[] = {{022, 0644}, {077, 0600}, {0, 0666}, {0222, 0444}};
  const mode_t saved = ::umask(0);
  for (const UmaskCase& c : cases) {
    ::umask(c.umask);
    // Each case needs a name of its own, because kCreateNew fails on an existing one. The number
    // is printed in decimal, so 022 gives "mode-18".
    const std::string path = PathOf("mode-" + std::to_string(c.umask));
    EXPECT_EQ(Save(path, FileCreation::kCreateNew, "x"), 0);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds and keeps the permission, setuid,
    // setgid and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, c.mode) << "umask " << std::oct << c.umask;
  }
  ::umask(saved);
}

TEST_F(FileTest, DescriptorIsWriteOnlyBlockingAndCloseOnExec) {
  for (FileCreation creation : {FileCreation::kCreateNew, FileCreation::kCreateAlways}) {
    UniqueFd file;
    ASSERT_EQ(OpenFileForWrite(PathOf("flags-" + std::to_string(int(creation))), creation, file),
              0);
    ASSERT_TRUE(file.valid());
    // Without this flag a program started through exec would inherit the open file.
    EXPECT_TRUE(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC);
    const int status = ::fcntl(file.get(), F_GETFL);
    // The access mode is a small field rather than single bits, so it is masked out and compared
    // as a whole.
    EXPECT_EQ(status & O_ACCMODE, O_WRONLY);
    // The FIFO test further down needs an open that does not wait. The descriptor handed out must
    // still block, or a later write could stop with EAGAIN.
    EXPECT_FALSE(status & O_NONBLOCK);
    EXPECT_EQ(CloseFile(file), 0);
  }
}

struct ExistingCase {
  const char* kind;
  // Makes something under `name` inside `dir`.
  std::function<void(const fs::path& dir, const fs::path& name)> make;
};

// GoogleTest uses this operator to print the parameter of a failing case. Without it the output
// would be a dump of the object's bytes.
std::ostream& operator<<(std::ostream& out, const ExistingCase& c) { return out << c.kind; }

const ExistingCase kExistingCases[] = {
    {"regular_file",
     [](const fs::path&, const fs::path& name) {
       // The temporary stream is destroyed at the end of the statement, which flushes and closes
       // the file before the snapshot reads it.
       std::ofstream(name, std::ios::binary) << "precious";
     }},
    {"link_to_file",
     [](const fs::path& dir, const fs::path& name) {
       std::ofstream(dir / "target", std::ios::binary) << "precious";
       fs::create_symlink(dir / "target", name);
     }},
    // Following the link would create the file it names.
    {"dangling_link", [](const fs::path& dir,
                         const fs::path& name) { fs::create_symlink(dir / "not-there", name); }},
    {"directory", [](const fs::path&, const fs::path& name) { fs::create_directory(name); }},
};

class CreateNewTest : public FileTest, public testing::WithParamInterface<ExistingCase> {};

// Everything under the directory: name, kind, link target and content.
std::vector<std::string> Snapshot(const fs::path& dir) {
  std::vector<std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    std::string line = entry.path().filename().string();
    // The link test has to come first, because is_regular_file follows links and would report a
    // link to a file as the file. The link_to_file case gives "name -> target" and "target =
    // precious".
    if (entry.is_symlink()) {
      line += " -> " + fs::read_symlink(entry.path()).filename().string();
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      line += " = " + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      line += " (dir)";
    }
    entries.push_back(line);
  }
  // Directory iteration has no fixed order, so two snapshots are comparable only after sorting.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A link counts as an existing name whether or not its target exists. The snapshots would show a
// truncated file, a replaced link or a newly created target.
TEST_P(CreateNewTest, FailsWithEexistAndTouchesNothing) {
  const fs::path name = dir_ / "name";
  GetParam().make(dir_, name);
  const std::vector<std::string> before = Snapshot(dir_);

  UniqueFd file;
  EXPECT_EQ(OpenFileForWrite(name.string(), FileCreation::kCreateNew, file), EEXIST);
  EXPECT_FALSE(file.valid());
  EXPECT_EQ(Snapshot(dir_), before);
}

// The kind becomes part of the test name, which may hold letters, digits and underscores, and has
// to be unique within the table.
INSTANTIATE_TEST_SUITE_P(Kinds, CreateNewTest, testing::ValuesIn(kExistingCases),
                         [](const auto& info) { return std::string(info.param.kind); });

// The old content is longer than the new one on purpose: without truncation, 97 of the 100 old
// bytes would remain after "abc".
TEST_F(FileTest, CreateAlwaysReplacesTheContentExactly) {
  const std::string path = PathOf("replaced");
  WriteRaw(path, std::string(100, 'z'));
  EXPECT_EQ(Save(path, FileCreation::kCreateAlways, "abc"), 0);
  EXPECT_EQ(ReadAll(path), "abc");

  const std::string fresh = PathOf("fresh");
  EXPECT_EQ(Save(fresh, FileCreation::kCreateAlways, "new"), 0);
  EXPECT_EQ(ReadAll(fresh), "new");
}

// A plain blocking open for writing would wait here for a reader and hang the test. ENXIO is the
// system's answer to a non-blocking one.
TEST_F(FileTest, CreateAlwaysOnAFifoWithoutReaderFailsAtOnce) {
  const std::string path = PathOf("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  UniqueFd file;
  EXPECT_EQ(OpenFileForWrite(path, FileCreation::kCreateAlways, file), ENXIO);
  EXPECT_FALSE(file.valid());
}

TEST_F(FileTest, NameIsUsedAsItsUtf8Bytes) {
  // A hex escape runs on through any hex digits after it, so the character following one must not
  // be 0-9 or a-f when this literal is edited.
  const std::string name = "na\xC3\xAFve-\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB-\xF0\x9F\x98\x80.bin";
  EXPECT_EQ(Save(PathOf(name), FileCreation::kCreateNew, "data"), 0);
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  // Comparing the whole listing catches a converted name as well as a second, stray entry.
  EXPECT_EQ(names, std::vector<std::string>{name});
}

// The name is built by a function because the test directory does not exist until SetUp has run.
struct BadNameCase {
  const char* kind;
  std::function<std::string(const fs::path& dir)> name;
  FileCreation creation;
  int error;
};

std::ostream& operator<<(std::ostream& out, const BadNameCase& c) { return out << c.kind; }

// The NUL is appended as a char, since a C string literal would end at it and add nothing. These
// names must be refused before they reach a system call, which is why EINVAL is expected.
const BadNameCase kBadNames[] = {
    // The system would see only "part" and create that.
    {"nul_inside", [](const fs::path& dir) { return (dir / "part").string() + '\0' + "rest"; },
     FileCreation::kCreateAlways, EINVAL},
    {"nul_at_end", [](const fs::path& dir) { return (dir / "part").string() + '\0'; },
     FileCreation::kCreateNew, EINVAL},
    {"empty", [](const fs::path&) { return std::string(); }, FileCreation::kCreateAlways, ENOENT},
    {"missing_directory", [](const fs::path& dir) { return (dir / "missing" / "file").string(); },
     FileCreation::kCreateNew, ENOENT},
    {"is_directory", [](const fs::path& dir) { return dir.string(); }, FileCreation::kCreateAlways,
     EISDIR},
};

class BadNameTest : public FileTest, public testing::WithParamInterface<BadNameCase> {};

TEST_P(BadNameTest, FailsAndCreatesNothing) {
  UniqueFd file;
  EXPECT_EQ(OpenFileForWrite(GetParam().name(dir_), GetParam().creation, file), GetParam().error);
  EXPECT_FALSE(file.valid());
  EXPECT_TRUE(fs::is_empty(dir_));
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadNameTest, testing::ValuesIn(kBadNames),
                         [](const auto& info) { return std::string(info.param.kind); });

// The count starts at arming: open 1 works, open 2 fails before the file appears, and open 3 works
// again because the switch fires once.
TEST_F(FileTest, InjectedOpenFailureCreatesNothing) {
  FailFileOpenForTesting(2, EACCES);
  EXPECT_EQ(Save(PathOf("first"), FileCreation::kCreateNew, "1"), 0);
  UniqueFd file;
  EXPECT_EQ(OpenFileForWrite(PathOf("second"), FileCreation::kCreateNew, file), EACCES);
  EXPECT_FALSE(fs::exists(PathOf("second")));
  EXPECT_EQ(Save(PathOf("third"), FileCreation::kCreateNew, "3"), 0);
}

// ---- Writing ----

std::string LargeText(std::size_t size) {
  std::string text(size, '\0');
  // A period of 23 does not divide the usual block sizes, so a lost or repeated block shows.
  // Repeating 4096 bytes, for example, shifts the letters by 4096 % 23 = 2.
  for (std::size_t i = 0; i < size; ++i) text[i] = char('a' + i % 23);
  return text;
}

TEST_F(FileTest, WritesEveryByteOfALargeBuffer) {
  const std::string text = LargeText(8 << 20);
  const std::string path = PathOf("large");
  EXPECT_EQ(Save(path, FileCreation::kCreateNew, text), 0);
  EXPECT_EQ(ReadAll(path), text);
}

struct WriteFaultCase {
  const char* kind;
  std::function<void()> arm;
  int error;  // what WriteAll returns; 0 = every byte written
};

std::ostream& operator<<(std::ostream& out, const WriteFaultCase& c) { return out << c.kind; }

// Call numbers count writes after arming. In short_then_eintr, call 1 takes 10 bytes, call 2 is
// interrupted, and the next call must go on at byte 10. In eio_after_short, 5 bytes reach the file
// before the error is returned.
const WriteFaultCase kWriteFaults[] = {
    {"eintr_first", [] { FailFileWriteForTesting(1, EINTR); }, 0},
    {"short_then_eintr",
     [] {
       ShortFileWriteForTesting(1, 10);
       FailFileWriteForTesting(2, EINTR);
     },
     0},
    {"short_first", [] { ShortFileWriteForTesting(1, 1); }, 0},
    {"eintr_then_short",
     [] {
       FailFileWriteForTesting(1, EINTR);
       ShortFileWriteForTesting(2, 1000);
     },
     0},
    {"enospc_first", [] { FailFileWriteForTesting(1, ENOSPC); }, ENOSPC},
    {"eio_after_short",
     [] {
       ShortFileWriteForTesting(1, 5);
       FailFileWriteForTesting(2, EIO);
     },
     EIO},
    // A call that takes nothing and names no error must end the loop, not spin.
    {"zero_progress", [] { ShortFileWriteForTesting(1, 0); }, EIO},
};

class WriteFaultTest : public FileTest, public testing::WithParamInterface<WriteFaultCase> {};

TEST_P(WriteFaultTest, RetriesWhatCanBeRetriedAndReportsTheRest) {
  const std::string text = LargeText(100000);
  const std::string path = PathOf("out");
  UniqueFd file;
  ASSERT_EQ(OpenFileForWrite(path, FileCreation::kCreateNew, file), 0);
  GetParam().arm();
  EXPECT_EQ(WriteAll(file, AsBytes(text)), GetParam().error);
  // A failed write does not spoil the close, which still succeeds and releases the descriptor.
  EXPECT_EQ(CloseFile(file), 0);
  if (GetParam().error == 0) {
    EXPECT_EQ(ReadAll(path), text);  // nothing lost or written twice around the retries
  } else {
    EXPECT_LT(ReadAll(path).size(), text.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteFaultTest, testing::ValuesIn(kWriteFaults),
                         [](const auto& info) { return std::string(info.param.kind); });

// The device accepts the open and refuses every write with ENOSPC. The close then returns 0, so a
// caller that checks just the close would miss the loss.
TEST_F(FileTest, FullDiskIsReportedAsFailure) {
  UniqueFd file;
  ASSERT_EQ(OpenFileForWrite("/dev/full", FileCreation::kCreateAlways, file), 0)
      << "/dev/full is needed for this test";
  EXPECT_EQ(WriteAll(file, AsBytes("a")), ENOSPC);
  EXPECT_EQ(WriteAll(file, AsBytes(LargeText(1 << 20))), ENOSPC);
  EXPECT_EQ(CloseFile(file), 0);
}

TEST_F(FileTest, WriteWithoutDescriptorFails) {
  UniqueFd none;
  EXPECT_EQ(WriteAll(none, AsBytes("a")), EBADF);
}

// ---- Closing ----

TEST_F(FileTest, CloseReleasesTheDescriptorAndReportsItsError) {
  UniqueFd file;
  ASSERT_EQ(OpenFileForWrite(PathOf("closed"), FileCreation::kCreateNew, file), 0);
  // The number is saved now because the closed object no longer holds it.
  int fd = file.get();
  EXPECT_EQ(CloseFile(file), 0);
  EXPECT_FALSE(file.valid());
  EXPECT_FALSE(IsOpenDescriptor(fd));
  EXPECT_EQ(CloseFile(file), EBADF);  // nothing left to close

  // A close that fails (a quota or network file system reporting a late write error)
  // is reported, and the descriptor is gone all the same.
  ASSERT_EQ(OpenFileForWrite(PathOf("quota"), FileCreation::kCreateNew, file), 0);
  ASSERT_EQ(WriteAll(file, AsBytes("some bytes")), 0);
  fd = file.get();
  FailFileCloseForTesting(1, EDQUOT);
  EXPECT_EQ(CloseFile(file), EDQUOT);
  EXPECT_FALSE(file.valid());
  EXPECT_FALSE(IsOpenDescriptor(fd));
}

// ---- UniqueFd ----

TEST(UniqueFd, ClosesExactlyOnceAndFollowsMoves) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd read_end(fds[0]);
    UniqueFd moved(std::move(read_end));
    EXPECT_FALSE(read_end.valid());  // NOLINT: the moved-from state is what is tested
    EXPECT_EQ(moved.get(), fds[0]);

    UniqueFd assigned(fds[1]);
    assigned = std::move(moved);  // closes the write end, takes the read end
    EXPECT_FALSE(IsOpenDescriptor(fds[1]));
    EXPECT_TRUE(IsOpenDescriptor(fds[0]));
    EXPECT_EQ(assigned.get(), fds[0]);
  }
  // The scope's end destroyed three objects, of which just `assigned` still owned a descriptor.
  EXPECT_FALSE(IsOpenDescriptor(fds[0]));

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd kept(fds[0]);
  const int released = kept.release();
  EXPECT_FALSE(kept.valid());
  EXPECT_TRUE(IsOpenDescriptor(released));
  // The object is empty after release, so this adopts the write end and has nothing to close
  // first.
  kept.reset(fds[1]);
  EXPECT_TRUE(IsOpenDescriptor(released));  // release handed ownership away
  ::close(released);
  kept.reset();
  EXPECT_FALSE(IsOpenDescriptor(fds[1]));
}

}  // namespace
}  // namespace KorvexLib
