#include "platform/net/local_tcp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "platform/net/local_socket.h"

namespace ubo::platform {
namespace {

using namespace std::chrono_literals;

using ubo::testing::LocalSocket;

std::string read_exactly(int fd, std::size_t size) {
  std::string out;
  char buf[256];
  while (out.size() < size) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void send_text(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Blocks until the client has closed its end.
void wait_for_client_end(int fd) {
  char byte;
  while (::recv(fd, &byte, 1, 0) > 0) {
  }
}

constexpr std::string_view request = "GET /state HTTP/1.0\r\n\r\n";

struct AnswerCase {
  const char* name;
  std::string answer;  // what the peer sends back
  bool peer_closes;    // the peer closes after the answer; else it waits for the client
  std::size_t limit;
  LocalAnswer::End end;
  std::string expected;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class LocalRequestTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(LocalRequestTest, SendsTheRequestWholeAndReadsTheAnswerToItsEnd) {
  const AnswerCase& c = GetParam();
  LocalSocket listener(LocalSocket::Mode::listening);
  std::string received;
  std::thread peer([&] {
    int fd = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(fd, 0);
    received = read_exactly(fd, request.size());
    send_text(fd, c.answer);
    if (!c.peer_closes) wait_for_client_end(fd);
    ::close(fd);
  });
  // A peer that never closes is left by the time limit; one that does is read to its end
  // long before the limit passes.
  auto answer = request_local_port_for_testing(
      listener.port(), request, {2s, c.end == LocalAnswer::End::timeout ? 100ms : 30s, c.limit});
  peer.join();
  EXPECT_EQ(received, request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->end, c.end);
  EXPECT_EQ(answer->bytes, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalRequestTest,
    ::testing::Values(AnswerCase{"PeerCloses", "HTTP/1.0 200 OK\r\n\r\n{}", true, 1024,
                                 LocalAnswer::End::closed, "HTTP/1.0 200 OK\r\n\r\n{}"},
                      AnswerCase{"EmptyAnswer", "", true, 1024, LocalAnswer::End::closed, ""},
                      AnswerCase{"LimitReached", std::string(100, 'a') + "b", false, 100,
                                 LocalAnswer::End::limit, std::string(100, 'a')},
                      AnswerCase{"LargerThanOneRead", std::string(100'000, 'x'), true, 1'000'000,
                                 LocalAnswer::End::closed, std::string(100'000, 'x')},
                      AnswerCase{"NoEndInTime", "partial", false, 1024, LocalAnswer::End::timeout,
                                 "partial"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalTcpTest, NothingListeningGivesNoAnswerAndNoConnection) {
  LocalSocket held(LocalSocket::Mode::bound_only);
  EXPECT_FALSE(request_local_port_for_testing(held.port(), request, {1s, 1s, 16}).has_value());
  EXPECT_FALSE(connect_local_port(held.port(), 1s).is_open());
  EXPECT_FALSE(probe_local_port(held.port(), 1s));
}

TEST(LocalTcpTest, AConnectionMovesAndClosesWhenDropped) {
  LocalSocket listener(LocalSocket::Mode::listening);
  LocalConnection first = connect_local_port(listener.port(), 2s);
  ASSERT_TRUE(first.is_open());
  LocalConnection second = std::move(first);
  EXPECT_FALSE(first.is_open());
  ASSERT_TRUE(second.is_open());
  int fd = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(fd, 0);
  { LocalConnection dropped = std::move(second); }
  // The peer sees the end of the stream once the connection is dropped.
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
}

TEST(LocalTcpTest, ASendToAResetConnectionFailsWithoutASignal) {
  LocalSocket listener(LocalSocket::Mode::listening);
  LocalConnection connection = connect_local_port(listener.port(), 2s);
  ASSERT_TRUE(connection.is_open());
  int fd = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(fd, 0);
  // A close with a zero linger time resets the connection.
  linger reset{1, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(fd);
  EXPECT_EQ(connection.read_answer(16, 30s).end, LocalAnswer::End::failed);
  // Without the protection against SIGPIPE this would end the test program.
  EXPECT_FALSE(connection.send_all("more"));
}

}  // namespace
}  // namespace ubo::platform
