// Unix socket addresses from paths: the checked helper refuses what
// sun_path cannot hold, and a client connection and a listener given such a
// path refuse it with a log line, touching no memory beyond the address
// (run under AddressSanitizer to see an overflow).
#include <gtest/gtest.h>

#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/UnixSocketAddress.h"
#include "platform/ipc/XPCLog.h"
#include "support/IpcLogCapture.h"

using namespace korv::ipc;
using namespace std::chrono_literals;

namespace {

TEST(UnixSocketAddress, HoldsWhatFitsAndRefusesTheRest) {
  const size_t room = sizeof(sockaddr_un::sun_path);  // the path and its NUL
  const std::string longest = "/" + std::string(room - 2, 'a');
  auto fits = unixSocketAddress(longest);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->address.sun_family, AF_UNIX);
  EXPECT_EQ(std::string(fits->address.sun_path), longest);
  EXPECT_EQ(fits->length, offsetof(sockaddr_un, sun_path) + longest.size() + 1);
  EXPECT_EQ(fits->get(), reinterpret_cast<const sockaddr*>(&fits->address));

  struct Case {
    const char* name;
    std::string path;
    std::string why;
  } cases[] = {
      {"no room for the NUL", longest + "a", kSocketPathTooLong},
      {"605 bytes", "/tmp/" + std::string(600, 'p'), kSocketPathTooLong},
      {"empty", "", "empty socket path"},
      {"NUL inside", std::string("/tmp/a\0b", 8), "socket path holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto address = unixSocketAddress(c.path);
    ASSERT_FALSE(address) << c.name;
    EXPECT_EQ(address.error(), c.why) << c.name;
  }
}

class SocketPathTooLong : public ::testing::Test {
 protected:
  bool logged(const std::string& part) const { return log_.logged(part); }

  korv::test::IpcLogCapture log_;
  // 605 bytes: several times what sun_path holds (108 on Linux).
  const std::string path_ = "/tmp/" + std::string(600, 'p');
};

TEST_F(SocketPathTooLong, ClientConnectionIsInvalidatedWithoutConnecting) {
  auto c = Connection::initWithSocketPath(path_, "com.test.long");
  auto invalidated = std::make_shared<std::promise<void>>();
  c->setInvalidationHandler([invalidated] { invalidated->set_value(); });
  c->resume();
  ASSERT_EQ(invalidated->get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(c->isValid());
  EXPECT_TRUE(logged("failed: socket path too long for a socket address"));
}

TEST_F(SocketPathTooLong, ListenerDoesNotStart) {
  auto l = Listener::initWithSocketPath(path_);
  EXPECT_FALSE(l->resume());
  EXPECT_TRUE(logged("cannot start: invalid socket path"));
}

}  // namespace
