/*
 * Compares what run_console_tool gives for "netstat" and "tasklist" with sockets and processes
 * that the tests make themselves. The netstat tests keep a loopback socket open on a port the
 * kernel picks, run the tool and search its text for the line with that local address. The
 * tasklist tests ask for a single pid and check the CSV row or the line that stands for no match.
 * Two of them also hand the text to services::image_name_in, and the listener test asks
 * services::find_listening_pid for its port. Refused arguments show as a non-zero exit code, an
 * unknown program as a failed result.
 */
#include "platform/process/console_tools.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/spawn.h"
#include "services/ports.h"

namespace ubo::platform {
namespace {

namespace fs = std::filesystem;

// A failed start is recorded without leaving the test, and exit code -1 with empty texts stands in
// for the output, so the caller never reads a result that has no value.
ConsoleOutput run(std::string_view program, const std::vector<std::string>& args) {
  auto output = run_console_tool(program, args);
  EXPECT_TRUE(output.ok()) << output.error();
  return output.ok() ? *output : ConsoleOutput{-1, "", ""};
}

// A TCP listener of the test's own on the loopback address of the family, on an ephemeral
// port; fd() is -1 when the family is not available.
class Listener {
 public:
  explicit Listener(int family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // The storage type has room for either family, and zeroing it leaves the port at 0, which
    // makes bind pick a free one.
    sockaddr_storage address{};
    socklen_t size;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      size = sizeof *in6;
    }
    // The order matters: getsockname overwrites the address with the port that bind chose, so it
    // must come after bind.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ::close(fd_);
      // The destructor still runs after this return. Without the reset it would close the number a
      // second time, when it may already belong to another descriptor.
      fd_ = -1;
      return;
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would hold the same descriptor, and both destructors would close it.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The blank-separated columns of the netstat line whose local address is `local`.
std::optional<std::vector<std::string>> netstat_line_for(const std::string& output,
                                                         const std::string& local) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Splitting at white space also drops the \r that getline leaves at the line's end, so the
    // last column compares equal to a plain pid. Blank lines give no columns and fail the size
    // check below.
    std::istringstream fields(line);
    std::vector<std::string> columns;
    for (std::string c; fields >> c;) columns.push_back(c);
    if (columns.size() >= 2 && columns[1] == local) return columns;
  }
  return std::nullopt;
}

TEST(NetstatTest, ListsTheToolsHeaderWithCrLfLineEnds) {
  ConsoleOutput out = run("netstat", {"-ano"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_TRUE(out.out.starts_with(
      "\r\nActive Connections\r\n\r\n"
      "  Proto  Local Address          Foreign Address        State           PID\r\n"))
      << out.out;
  EXPECT_TRUE(out.out.ends_with("\r\n"));
  EXPECT_EQ(out.out.find("\n"), out.out.find("\r\n") + 1);
}

TEST(NetstatTest, OurListenersAppearAsListeningWithThisProcessAsOwner) {
  struct Family {
    int family;
    const char* address;
    const char* foreign;
  };
  for (Family f :
       {Family{AF_INET, "127.0.0.1", "0.0.0.0:0"}, Family{AF_INET6, "[::1]", "[::]:0"}}) {
    SCOPED_TRACE(f.address);
    Listener listener(f.family);
    if (listener.fd() < 0) {
      // Only IPv6 may be missing: for AF_INET this assertion fails and ends the test, for AF_INET6
      // it holds and the pass is skipped.
      ASSERT_EQ(f.family, AF_INET6) << "no IPv4 loopback listener";
      continue;  // no IPv6 on this machine
    }
    std::string local = std::string(f.address) + ":" + std::to_string(listener.port());
    // The listener lives until the end of this loop pass, so its socket is open while the tool and
    // the port lookup below run.
    ConsoleOutput out = run("netstat", {"-ano"});
    auto columns = netstat_line_for(out.out, local);
    ASSERT_TRUE(columns.has_value()) << out.out;
    EXPECT_EQ(*columns, (std::vector<std::string>{"TCP", local, f.foreign, "LISTENING",
                                                  std::to_string(::getpid())}));
    // The same line with the tool's column widths.
    std::string padded = local + std::string(local.size() < 23 ? 23 - local.size() : 1, ' ');
    EXPECT_NE(out.out.find("  TCP    " + padded), std::string::npos);
    EXPECT_EQ(services::find_listening_pid(listener.port()),
              static_cast<std::uint32_t>(::getpid()));
  }
}

TEST(NetstatTest, UdpSocketsHaveNoStateColumn) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::string local = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Runs before the close, since the socket must still be open to be listed.
  ConsoleOutput out = run("netstat", {"-ano"});
  ::close(fd);
  auto columns = netstat_line_for(out.out, local);
  ASSERT_TRUE(columns.has_value()) << out.out;
  // Four columns where a TCP line has five: the blank state vanishes in the split, so the pid
  // follows the foreign address directly.
  EXPECT_EQ(*columns, (std::vector<std::string>{"UDP", local, "*:*", std::to_string(::getpid())}));
}

TEST(NetstatTest, OtherArgumentsAreRefusedWithTheUsage) {
  // No argument, a flag set without the o, and one argument too many: just "-ano" alone gives the
  // table.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-an"}, {"-ano", "5"}}) {
    ConsoleOutput out = run("netstat", args);
    EXPECT_NE(out.exit_code, 0);
    EXPECT_EQ(out.out.find("Active Connections"), std::string::npos);
    EXPECT_NE(out.out.find("NETSTAT"), std::string::npos);
  }
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("ubo-console-" + std::to_string(::getpid()));
  TempDir() {
    // The folder name holds only the pid, so an earlier process with the same pid may have left
    // one behind. The link made in it later would then already exist.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The pid is 64 bits wide so that a test can ask for 4,000,000,000, which does not fit an int.
std::vector<std::string> tasklist_args(std::int64_t pid) {
  return {"/FI", "PID eq " + std::to_string(pid), "/FO", "CSV", "/NH"};
}

TEST(TasklistTest, ImageNameIsTheBasenameOfTheStartedPath) {
  TempDir dir;
  // Longer than the 15 characters that the kernel keeps of a command name.
  fs::path link = dir.path / "ubo-core-test-image";
  // The link's name has 19 characters. A name taken from the kernel would read "ubo-core-test-i",
  // and one taken from the link's target would read "sleep", so either mistake shows.
  fs::create_symlink("/bin/sleep", link);
  SpawnSpec spec;
  spec.program = link;
  spec.args = {"1000"};
  spec.pipe_output = false;
  auto child = spawn_process(spec);
  ASSERT_TRUE(child.ok()) << child.error();
  // The row is taken while the child runs; the child is then ended before the checks, so that it
  // is gone whatever they find.
  ConsoleOutput out = run("tasklist", tasklist_args(child->pid()));
  (void)child->kill();
  (void)child->wait();
  EXPECT_EQ(out.exit_code, 0);
  // Ends with the opening quote of the memory field, whose number differs from run to run.
  std::string prefix =
      "\"ubo-core-test-image\",\"" + std::to_string(child->pid()) + "\",\"Console\",\"1\",\"";
  EXPECT_TRUE(out.out.starts_with(prefix)) << out.out;
  EXPECT_TRUE(out.out.ends_with(" K\"\r\n")) << out.out;
  EXPECT_EQ(services::image_name_in(out.out), "ubo-core-test-image");
}

TEST(TasklistTest, MemoryIsGroupedInThousands) {
  ConsoleOutput out = run("tasklist", tasklist_args(::getpid()));
  // A test binary with GoogleTest loaded holds more than 1,000 K.
  auto memory = out.out.substr(out.out.rfind(",\"") + 2);
  // A comma inside the number is followed by a digit, not a quote, so the search from the end
  // lands on the start of the last field.
  EXPECT_TRUE(memory.ends_with(" K\"\r\n")) << out.out;
  // Drops the five characters blank, K, quote, \r and \n, which leaves a number such as "12,345".
  memory.resize(memory.size() - 5);
  ASSERT_GE(memory.size(), 5u) << out.out;
  for (std::size_t i = 0; i < memory.size(); ++i) {
    // Counted from the right, each fourth character is a comma: in "12,345" the one at index 2 has
    // 6 - 2 = 4 characters from itself to the end.
    bool comma = (memory.size() - i) % 4 == 0;
    EXPECT_EQ(memory[i] == ',', comma) << memory;
  }
}

TEST(TasklistTest, NoSuchProcessGivesTheInformationLine) {
  const std::string info = "INFO: No tasks are running which match the specified criteria.\r\n";
  // A thread id is not a process, though /proc answers for it.
  std::promise<pid_t> thread_id;
  std::promise<void> done;
  std::thread thread([&] {
    thread_id.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    // Keeps the thread alive, and with it its id, until the loop below has asked for it.
    done.get_future().wait();
  });
  pid_t tid = thread_id.get_future().get();
  // A pid above every pid the kernel hands out, and pid 0.
  for (std::int64_t pid : {std::int64_t{tid}, std::int64_t{4'000'000'000}, std::int64_t{0}}) {
    ConsoleOutput out = run("tasklist", tasklist_args(pid));
    // Finding nothing is no error: the exit code stays 0 and the line comes on standard output.
    // The checks here do not leave the test, because destroying a thread that is not joined would
    // end the whole program.
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.out, info) << pid;
    EXPECT_EQ(services::image_name_in(out.out), std::nullopt);
  }
  // Must come before the join, which would otherwise wait forever.
  done.set_value();
  thread.join();
}

TEST(TasklistTest, OtherArgumentFormsAreErrors) {
  // Each entry misses the accepted form in some way: absent parts, a pid that is no number,
  // another filter, another format or an extra flag.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{},
                                             {"/FI", "PID eq 1"},
                                             {"/FI", "PID eq x", "/FO", "CSV", "/NH"},
                                             {"/FI", "IMAGENAME eq sleep", "/FO", "CSV", "/NH"},
                                             {"/FI", "PID eq 1", "/FO", "TABLE", "/NH"},
                                             {"/FI", "PID eq 1", "/FO", "CSV", "/NH", "/V"}}) {
    ConsoleOutput out = run("tasklist", args);
    EXPECT_NE(out.exit_code, 0);
    // Unlike netstat's usage, the message goes to the error text and leaves the output empty.
    EXPECT_EQ(out.out, "");
    EXPECT_TRUE(out.err.starts_with("ERROR: ")) << out.err;
  }
}

TEST(ConsoleToolsTest, AnUnknownProgramCannotBeStarted) {
  // Called directly, because the helper run() would count the expected failure as a failed test.
  auto out = run_console_tool("ipconfig", {"/all"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "cannot start ipconfig: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ubo::platform
