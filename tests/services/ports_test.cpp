#include "services/ports.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "services/local_socket.h"

namespace ubo::services {
namespace {

using ubo::testing::LocalSocket;

struct ProbeCase {
  const char* name;
  LocalSocket::Mode mode;
  bool answers;
};

// Names the case in test names and messages.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, AnswersWhetherSomethingAccepts) {
  LocalSocket socket(GetParam().mode);
  EXPECT_EQ(probe_local_port(socket.port()), GetParam().answers);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, ProbeTest,
    ::testing::Values(ProbeCase{"Listening", LocalSocket::Mode::listening, true},
                      ProbeCase{"BoundWithoutListening", LocalSocket::Mode::bound_only, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortsTest, TheListenerSeesAConnectionClosedWithoutData) {
  LocalSocket listener(LocalSocket::Mode::listening);
  ASSERT_TRUE(probe_local_port(listener.port()));
  // The connection waits in the backlog; the bound on the wait only keeps a broken probe
  // from hanging the test.
  pollfd p{listener.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  int peer = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char byte = 0;
  EXPECT_EQ(::recv(peer, &byte, 1, 0), 0);
  ::close(peer);
}

}  // namespace
}  // namespace ubo::services
