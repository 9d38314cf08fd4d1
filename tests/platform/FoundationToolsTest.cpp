// The small tools of platform/foundation that every layer shares: the owned
// descriptor, the never-destroyed object, the sequence check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/foundation/FileHandle.h"
#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/SequenceChecker.h"

namespace {

using korv::foundation::FileHandle;

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// A pipe's two ends, each owned by a handle.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  FileHandle read;
  FileHandle write;
};

TEST(FileHandleTest, ExactlyOneOwnerClosesTheDescriptor) {
  Pipe pipe;
  const int fd = pipe.read.get();
  {
    FileHandle moved(std::move(pipe.read));
    EXPECT_FALSE(pipe.read.valid());
    EXPECT_EQ(moved.get(), fd);
    FileHandle assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved);
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd)) << "the last owner closes it when it goes";

  // Assigning over a handle closes what it held; assigning to itself keeps it.
  const int old = pipe.write.get();
  Pipe other;
  const int kept = other.write.get();
  pipe.write = std::move(other.write);
  EXPECT_FALSE(isOpen(old));
  auto& self = pipe.write;
  pipe.write = std::move(self);
  EXPECT_EQ(pipe.write.get(), kept);
  EXPECT_TRUE(isOpen(kept));
}

TEST(FileHandleTest, ReleaseHandsOverAndResetKeepsTheFailuresErrno) {
  Pipe pipe;
  const int fd = pipe.read.release();
  EXPECT_FALSE(pipe.read);
  EXPECT_TRUE(isOpen(fd));
  FileHandle adopted(fd);

  errno = ENOENT;
  adopted.reset();
  EXPECT_EQ(errno, ENOENT) << "a failure's errno survives its descriptor's cleanup";
  EXPECT_FALSE(isOpen(fd));

  FileHandle none(-5);
  EXPECT_EQ(none.get(), -1);
}

TEST(NoDestructorTest, BuildsInPlaceAndNeverDestroys) {
  static int destroyed = 0;
  struct Counted {
    explicit Counted(int v) : value(v) {}
    ~Counted() { ++destroyed; }
    int value;
  };
  {
    korv::foundation::NoDestructor<Counted> object(7);
    EXPECT_EQ(object->value, 7);
    EXPECT_EQ((*object).value, 7);
  }
  EXPECT_EQ(destroyed, 0);
}

// Runs `f` on a thread of its own and returns what it returned.
template <class F>
bool onAnotherThread(F f) {
  bool result = false;
  std::thread([&] { result = f(); }).join();
  return result;
}

TEST(SequenceCheckerTest, BindsTheFirstThreadUntilDetached) {
  korv::foundation::SequenceChecker checker;
  // Unbound, any thread may take it; here another thread does.
  EXPECT_TRUE(onAnotherThread([&] { return checker.calledOnValidSequence(); }));
  EXPECT_FALSE(checker.calledOnValidSequence()) << "bound to the first thread that checked";
  EXPECT_TRUE(onAnotherThread([&] { return checker.calledOnValidSequence(); }));

  // A hand-off: the next thread to check takes it over.
  checker.detach();
  EXPECT_TRUE(checker.calledOnValidSequence());
  EXPECT_TRUE(checker.calledOnValidSequence());
  EXPECT_FALSE(onAnotherThread([&] { return checker.calledOnValidSequence(); }));
}

#ifndef NDEBUG
TEST(SequenceCheckerDeathTest, TheCheckAbortsWhereAssertionsRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Owner {
    KORV_SEQUENCE_CHECKER(sequence);
  } owner;
  KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(owner.sequence);
  EXPECT_DEATH(std::thread([&] { KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(owner.sequence); }).join(),
               "sequence check failed: owner.sequence used on a second thread");
}
#endif

}  // namespace
