// Where the listener agrees to publish a socket: only in a directory that
// no one else can write, so that no one else can swap the socket for their
// own; and what a privileged client demands of the socket it reaches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/ipc/Listener.h"
#include "platform/ipc/PeerCredentials.h"
#include "platform/ipc/XPCLog.h"
#include "platform/security/AuditToken.h"
#include "platform/security/PathControl.h"
#include "support/IpcLogCapture.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using korv::ipc::Listener;
using korv::security::FileKind;
using korv::security::isPathControlledBy;

namespace {

class ListenerOwnership : public ::testing::Test {
 protected:
  bool logged(const std::string& part) const { return log_.logged(part); }
  korv::test::IpcLogCapture log_;
  korv::test::TempDir dir_;
};

TEST_F(ListenerOwnership, RefusesADirectoryOthersCanWriteOrOthersOwn) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "needs root to hand folders to another user";
  struct Case {
    const char* name;
    mode_t mode;
    bool otherOwner;
    bool symlink;
    const char* why;
  };
  for (const Case& c : {Case{"writable", 0777, false, false, "is writable by others"},
                        Case{"sticky", 01777, false, false, "is writable by others"},
                        Case{"group", 0775, false, false, "is writable by others"},
                        Case{"foreign", 0755, true, false, "belongs to user"},
                        Case{"link", 0755, false, true, "is not the kind of file expected"}}) {
    SCOPED_TRACE(c.name);
    const std::string real = dir_.path() + "/" + c.name + ".real";
    const std::string socketDir = dir_.path() + "/" + c.name;
    fs::create_directory(real);
    ::chmod(real.c_str(), c.mode);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(real.c_str(), korv::test::testUid(), 0), 0);
    }
    if (c.symlink) {
      fs::create_directory_symlink(real, socketDir);
    } else {
      fs::rename(real, socketDir);
    }
    auto listener = Listener::initWithSocketPath(socketDir + "/service");
    EXPECT_FALSE(listener->resume());
    EXPECT_TRUE(logged(c.why));
    EXPECT_FALSE(fs::exists(socketDir + "/service"));
  }
}

TEST_F(ListenerOwnership, MakesAMissingDirectoryReachableAndTheSocketConnectable) {
  const mode_t old = ::umask(077);
  const std::string socketDir = dir_.path() + "/made";
  auto listener = Listener::initWithSocketPath(socketDir + "/service");
  const bool resumed = listener->resume();
  ::umask(old);
  ASSERT_TRUE(resumed);
  struct stat st {};
  ASSERT_EQ(::stat(socketDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat((socketDir + "/service").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  listener->invalidate();
}

// The client's side: a root listener behind a socket that root alone
// controls; any other listener, or a folder others may write, is refused.
TEST_F(ListenerOwnership, PrivilegedEndpointNeedsARootListenerInARootFolder) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "needs root to listen as root";
  const std::string socketDir = dir_.path() + "/run";
  auto listener = Listener::initWithSocketPath(socketDir + "/service");
  ASSERT_TRUE(listener->resume());
  const std::string socket = socketDir + "/service";
  const auto root = korv::security::AuditToken::make(::getpid(), 0, 0, 1);
  const auto other = korv::security::AuditToken::make(::getpid(), korv::test::testUid(), 0, 1);
  auto asRoot = korv::ipc::isPrivilegedEndpoint(socket, root);
  EXPECT_TRUE(asRoot) << asRoot.error();
  auto asOther = korv::ipc::isPrivilegedEndpoint(socket, other);
  ASSERT_FALSE(asOther);
  EXPECT_EQ(asOther.error(),
            "the service runs as user " + std::to_string(korv::test::testUid()) + ", not as root");
  ::chmod(socketDir.c_str(), 01777);
  auto openFolder = korv::ipc::isPrivilegedEndpoint(socket, root);
  ASSERT_FALSE(openFolder);
  EXPECT_NE(openFolder.error().find(socketDir + " is writable by others"), std::string::npos)
      << openFolder.error();
  ::chmod(socketDir.c_str(), 0755);
  ASSERT_EQ(::chown(socket.c_str(), korv::test::testUid(), 0), 0);
  auto othersSocket = korv::ipc::isPrivilegedEndpoint(socket, root);
  ASSERT_FALSE(othersSocket);
  EXPECT_NE(othersSocket.error().find("belongs to user"), std::string::npos)
      << othersSocket.error();
  listener->invalidate();
}

// The rule itself: every directory above must be root's (or the owner's)
// and closed to others, except a sticky one such as /tmp.
TEST_F(ListenerOwnership, PathControlWalksEveryDirectoryAbove) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "needs root to own the files";
  const std::string file = dir_.path() + "/a/b/file";
  fs::create_directories(dir_.path() + "/a/b");
  korv::test::writeFile(file, "x", 0644);
  ::chmod((dir_.path() + "/a").c_str(), 0755);
  ::chmod((dir_.path() + "/a/b").c_str(), 0755);
  // The reason of a refusal, or "" when the path is controlled.
  auto refusal = [](const std::string& path, FileKind kind, uid_t owner) {
    auto controlled = isPathControlledBy(path, kind, owner);
    return controlled ? std::string() : controlled.error();
  };
  EXPECT_EQ(refusal(file, FileKind::Regular, 0), "");
  EXPECT_FALSE(isPathControlledBy(file, FileKind::Directory, 0));
  EXPECT_FALSE(isPathControlledBy("relative/file", FileKind::Regular, 0));
  ::chmod((dir_.path() + "/a").c_str(), 0777);
  EXPECT_EQ(refusal(file, FileKind::Regular, 0), dir_.path() + "/a is writable by others");
  ::chmod((dir_.path() + "/a").c_str(), 01777);
  EXPECT_EQ(refusal(file, FileKind::Regular, 0), "");
  ::chmod(file.c_str(), 0666);
  EXPECT_FALSE(isPathControlledBy(file, FileKind::Regular, 0));
  ::chmod(file.c_str(), 0644);
  ASSERT_EQ(::chown(file.c_str(), korv::test::testUid(), 0), 0);
  EXPECT_FALSE(isPathControlledBy(file, FileKind::Regular, 0));
  EXPECT_EQ(refusal(file, FileKind::Regular, korv::test::testUid()), "");
}

// The path checked is the path used: it is walked from "/" one plain name
// at a time, so anything the kernel would resolve otherwise than the text
// reads ("..", ".", "//", a symbolic link anywhere) is refused, with the
// reason, before anything is opened through it.
TEST_F(ListenerOwnership, PathControlRefusesWhatTheKernelWouldResolveOtherwise) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "needs root to own the files";
  const std::string root = dir_.path();
  fs::create_directories(root + "/a/b");
  fs::create_directories(root + "/user");
  fs::create_directories(root + "/open");
  fs::create_directories(root + "/sticky");
  for (const char* d : {"/a", "/a/b", "/user"}) ::chmod((root + d).c_str(), 0755);
  ::chmod((root + "/open").c_str(), 0777);
  ::chmod((root + "/sticky").c_str(), 01777);
  for (const char* f : {"/a/b/file", "/user/file", "/open/file", "/sticky/file"}) {
    korv::test::writeFile(root + f, "x", 0644);
  }
  ASSERT_EQ(::chown((root + "/user").c_str(), korv::test::testUid(), korv::test::testGid()), 0);
  // The user's link into root's tree, a link in the middle, a link at the end.
  fs::create_directory_symlink(root + "/a/b", root + "/user/x");
  fs::create_directory_symlink(root + "/a", root + "/link");
  fs::create_symlink(root + "/a/b/file", root + "/a/b/filelink");

  struct Case {
    std::string path;
    FileKind kind;
    std::string refusal;  // "" when accepted
  };
  const std::vector<Case> cases{
      {root + "/a/b/file", FileKind::Regular, ""},
      {root + "/a/b", FileKind::Directory, ""},
      {root + "/sticky/file", FileKind::Regular, ""},
      {root + "/a/b/../b/file", FileKind::Regular,
       root + "/a/b/../b/file holds a \"..\" component"},
      {root + "/user/x/../../a/b/file", FileKind::Regular,
       root + "/user/x/../../a/b/file holds a \"..\" component"},
      {root + "/a/./b/file", FileKind::Regular, root + "/a/./b/file holds a \".\" component"},
      {root + "/a//b/file", FileKind::Regular, root + "/a//b/file holds an empty component"},
      {root + "/a/b/", FileKind::Directory, root + "/a/b/ holds an empty component"},
      {root + "/link/b/file", FileKind::Regular, root + "/link is a symbolic link"},
      {root + "/a/b/filelink", FileKind::Regular,
       root + "/a/b/filelink is not the kind of file expected (a symbolic link)"},
      {root + "/user/file", FileKind::Regular,
       root + "/user belongs to user " + std::to_string(korv::test::testUid())},
      {root + "/open/file", FileKind::Regular, root + "/open is writable by others"},
      {root + "/a/b/file", FileKind::Directory,
       root + "/a/b/file is not the kind of file expected"},
      {root + "/a/b/none", FileKind::Regular,
       "cannot read " + root + "/a/b/none: No such file or directory"},
      {"relative/file", FileKind::Regular, "relative/file is not an absolute path"},
  };
  for (const auto& c : cases) {
    auto controlled = isPathControlledBy(c.path, c.kind, 0);
    EXPECT_EQ(controlled ? std::string() : controlled.error(), c.refusal) << c.path;
  }

  // What was checked is what opens: a file renamed over the name after the
  // check is not opened in its place.
  auto checked = korv::security::openControlledPath(root + "/a/b/file", FileKind::Regular, 0);
  ASSERT_TRUE(checked) << checked.error();
  auto fd = checked->open(O_RDONLY);
  ASSERT_TRUE(fd) << fd.error();
  fd->reset();
  korv::test::writeFile(root + "/a/b/other", "y", 0644);
  fs::rename(root + "/a/b/other", root + "/a/b/file");
  auto replaced = checked->open(O_RDONLY);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), root + "/a/b/file changed while it was opened");
}

}  // namespace
