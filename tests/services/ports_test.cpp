/*
 * Checks the steps that lead from a local port to the process behind it: probe the port, read the
 * pid from netstat, read its image name from tasklist, then decide whether to end it. Parsers are
 * tested on plain text, and the lookups above them on a fake runner with prepared output, while
 * kills are only recorded. Probes and the core's shutdown request use real local sockets owned by
 * the test. The waiting loop and the wrapper that probes before a lookup are checked by counting
 * and tracing their calls. One last test runs the real lookup against a listener of this process.
 */
#include "services/ports.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/net/local_socket.h"
#include "services/core_service.h"

namespace ubo::services {
namespace {

using ubo::testing::LocalSocket;

// A socket that is bound but not listening keeps its port number from being taken while refusing
// connections, which makes a dependable port where nothing answers.
struct ProbeCase {
  // Used as the last part of the test's name, so GoogleTest needs it to be unique in the suite and
  // made of letters, digits and underscores.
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
  // The system completes the connection without an accept, so the probe can succeed and return
  // before the test takes the connection from the queue, all in one thread.
  ASSERT_TRUE(probe_local_port(listener.port()));
  // The connection waits in the backlog; the bound on the wait only keeps a broken probe
  // from hanging the test.
  pollfd p{listener.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  int peer = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char byte = 0;
  // Zero from recv means that the other side closed in an orderly way. A byte sent by the probe
  // would give 1, and a reset -1.
  EXPECT_EQ(::recv(peer, &byte, 1, 0), 0);
  ::close(peer);
}

// ---- netstat -ano ----------------------------------------------------------------------------

// The tool's text around the given connection lines, with its CR LF line ends.
std::string netstat_text(const std::vector<std::string>& lines) {
  std::string text =
      "\r\nActive Connections\r\n\r\n"
      "  Proto  Local Address          Foreign Address        State           PID\r\n";
  // Every line ends in CR LF, so the pid, the last column, is followed by a CR that must not spoil
  // reading the number.
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

struct NetstatCase {
  const char* name;
  std::string output;
  std::uint16_t port;
  std::optional<std::uint32_t> pid;
};

void PrintTo(const NetstatCase& c, std::ostream* os) { *os << c.name; }

class ListeningPidTest : public ::testing::TestWithParam<NetstatCase> {};

// Works on text alone: neither a socket nor netstat is involved, so the ports in the cases need
// not exist.
TEST_P(ListeningPidTest, FindsThePidOfTheFirstListeningLine) {
  EXPECT_EQ(listening_pid_in(GetParam().output, GetParam().port), GetParam().pid);
}

// The two lines carry different pids, 601 and 602, so the answer shows which of them was taken.
const std::string ipv4_3000 =
    "  TCP    0.0.0.0:3000           0.0.0.0:0              LISTENING       601";
const std::string ipv6_3000 =
    "  TCP    [::]:3000              [::]:0                 LISTENING       602";
// 30000 begins with 3000 and 13000 ends with it, so a search that forgets the colon before or the
// column's end after the port would answer 222 or 111.
const std::string longer_ports[] = {
    "  TCP    0.0.0.0:30000          0.0.0.0:0              LISTENING       111",
    "  TCP    0.0.0.0:13000          0.0.0.0:0              LISTENING       222"};

// The first TCP line in state LISTENING, in capitals, whose local address ends in the port
// decides. If its pid is "-", the answer is none although 602 follows. 4294967295 is the largest
// pid that fits 32 bits; one more gives none. A broken address that still ends in ":3000" counts,
// so that case gives 9 and not 601.
INSTANTIATE_TEST_SUITE_P(
    Ports, ListeningPidTest,
    ::testing::Values(
        NetstatCase{"LongerPortsDoNotEndWithTheNeedle",
                    netstat_text({longer_ports[0], longer_ports[1]}), 3000, std::nullopt},
        NetstatCase{"LongerPortIsItsOwn", netstat_text({longer_ports[1], longer_ports[0]}), 30000,
                    111},
        NetstatCase{"Ipv6AnyAddress", netstat_text({ipv6_3000}), 3000, 602},
        NetstatCase{
            "Ipv6Loopback",
            netstat_text(
                {"  TCP    [::1]:3100             [::]:0                 LISTENING       77"}),
            3100, 77},
        NetstatCase{
            "UdpLineNeverMatches",
            netstat_text(
                {"  UDP    0.0.0.0:3000           *:*                                    444"}),
            3000, std::nullopt},
        NetstatCase{
            "OnlyTheListeningState",
            netstat_text(
                {"  TCP    127.0.0.1:3000         127.0.0.1:51234        ESTABLISHED     333",
                 "  TCP    127.0.0.1:3000         127.0.0.1:51200        TIME_WAIT       0",
                 "  TCP    127.0.0.1:3000         0.0.0.0:0              listening       334"}),
            3000, std::nullopt},
        NetstatCase{"Ipv4FirstWins", netstat_text({ipv4_3000, ipv6_3000}), 3000, 601},
        NetstatCase{"Ipv6FirstWins", netstat_text({ipv6_3000, ipv4_3000}), 3000, 602},
        NetstatCase{"NonNumericFirstMatchEndsTheSearch",
                    netstat_text(
                        {"  TCP    0.0.0.0:3000           0.0.0.0:0              LISTENING       -",
                         ipv6_3000}),
                    3000, std::nullopt},
        NetstatCase{"PidBeyond32Bits",
                    netstat_text({"  TCP    0.0.0.0:3000           0.0.0.0:0              "
                                  "LISTENING       4294967296"}),
                    3000, std::nullopt},
        NetstatCase{"LargestPid",
                    netstat_text({"  TCP    0.0.0.0:3000           0.0.0.0:0              "
                                  "LISTENING       4294967295"}),
                    3000, 4294967295u},
        NetstatCase{
            "TooFewColumns",
            netstat_text({"  TCP    0.0.0.0:3000           0.0.0.0:0              LISTENING"}),
            3000, std::nullopt},
        NetstatCase{"LineFeedsOnlyAndNoFinalLineEnd",
                    "  TCP 0.0.0.0:9 0.0.0.0:0 LISTENING 5\n" + ipv4_3000, 3000, 601},
        NetstatCase{"InvalidUtf8IsDecodedLossily",
                    netstat_text({"  TCP    \xff\xfe:3000  x  LISTENING  9", ipv4_3000}), 3000, 9},
        NetstatCase{"NoConnections", netstat_text({}), 3000, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- tasklist ------------------------------------------------------------------------------

struct TasklistCase {
  const char* name;
  std::string output;
  // None and an empty text are different answers: none means no line began with a quote, while an
  // empty first field gives a name of no characters.
  std::optional<std::string> image;
};

void PrintTo(const TasklistCase& c, std::ostream* os) { *os << c.name; }

class ImageNameTest : public ::testing::TestWithParam<TasklistCase> {};

TEST_P(ImageNameTest, TakesTheFirstFieldOfTheFirstQuotedLine) {
  EXPECT_EQ(image_name_in(GetParam().output), GetParam().image);
}

// A line counts only if the quote is its very first character, so the indented blank.exe is
// skipped and ubo-server.exe taken. The name ends at the first comma and loses the quotes at both
// ends but not those inside: \"\"\"a\"b\"\"\" becomes a\"b. The comma in "12,345 K" comes too late
// to matter.
INSTANTIATE_TEST_SUITE_P(
    Ports, ImageNameTest,
    ::testing::Values(
        TasklistCase{"QuotedCsv", "\"ubo-core.exe\",\"4242\",\"Console\",\"1\",\"12,345 K\"\r\n",
                     "ubo-core.exe"},
        TasklistCase{"NoSuchProcess",
                     "INFO: No tasks are running which match the specified criteria.\r\n",
                     std::nullopt},
        TasklistCase{"LinesBeforeTheFirstQuoteAreSkipped",
                     "\r\nINFO: something\r\n "
                     "\"blank.exe\",\"1\"\r\n\"ubo-server.exe\",\"2\"\r\n\"late.exe\",\"3\"\r\n",
                     "ubo-server.exe"},
        TasklistCase{"NoComma", "\"nocomma.exe\"\r\n", "nocomma.exe"},
        TasklistCase{"EveryQuoteAtTheEndsGoes", "\"\"\"a\"b\"\"\",\"1\"", "a\"b"},
        TasklistCase{"EmptyName", "\"\",\"1\"\r\n", ""},
        TasklistCase{"NoOutput", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the tools as the lookups run them -----------------------------------------------------

// Answers each program with its canned output (or cannot start it) and records the calls.
struct FakeTools {
  // Keyed by program name; a program without an entry cannot be started, which is different from
  // one with empty output.
  std::map<std::string, std::string> output;
  std::vector<std::vector<std::string>> calls;  // program, then its arguments

  // The returned runner points back to this object, so the FakeTools must outlive it.
  platform::ConsoleRunner runner() {
    return [this](std::string_view program,
                  const std::vector<std::string>& args) -> Result<platform::ConsoleOutput> {
      std::vector<std::string> call{std::string(program)};
      call.insert(call.end(), args.begin(), args.end());
      // Recorded before the output is looked up, so an attempt that fails to start is counted too.
      calls.push_back(call);
      auto found = output.find(std::string(program));
      if (found == output.end()) return fail("cannot start {}", program);
      // Exit code and standard error are ignored.
      return platform::ConsoleOutput{1, found->second, "noise"};
    };
  }
};

TEST(PortOwnersTest, LookupsRunTheToolsWithTheirExactArguments) {
  FakeTools tools;
  tools.output["netstat"] = netstat_text({ipv4_3000});
  tools.output["tasklist"] = "\"ubo-server.exe\",\"42\",\"Console\",\"1\",\"1 K\"\r\n";
  EXPECT_EQ(find_listening_pid(3000, tools.runner()), 601u);
  EXPECT_EQ(image_name_of_pid(42, tools.runner()), "ubo-server.exe");
  // The comparison covers order and grouping: "PID eq 42" has blanks but must stay a single
  // argument.
  EXPECT_EQ(tools.calls,
            (std::vector<std::vector<std::string>>{
                {"netstat", "-ano"}, {"tasklist", "/FI", "PID eq 42", "/FO", "CSV", "/NH"}}));
}

TEST(PortOwnersTest, AToolThatCannotBeStartedAnswersNone) {
  FakeTools tools;
  EXPECT_EQ(find_listening_pid(3000, tools.runner()), std::nullopt);
  EXPECT_EQ(image_name_of_pid(42, tools.runner()), std::nullopt);
  // One try for each lookup: a tool that fails to start is not run again.
  EXPECT_EQ(tools.calls.size(), 2u);
}

struct PythonCase {
  const char* name;
  std::string netstat;
  std::optional<std::string> tasklist;  // none: tasklist cannot be started
  bool killed;
};

void PrintTo(const PythonCase& c, std::ostream* os) { *os << c.name; }

class KillPythonTest : public ::testing::TestWithParam<PythonCase> {};

TEST_P(KillPythonTest, EndsOnlyAPythonListener) {
  const PythonCase& c = GetParam();
  FakeTools tools;
  tools.output["netstat"] = c.netstat;
  if (c.tasklist) tools.output["tasklist"] = *c.tasklist;
  std::vector<std::uint32_t> killed;
  // No probe is passed here, so the lookup goes straight to the tools and port 3000 need not be
  // open; the form with a probe is tested further down. The kill only notes the pid.
  kill_python_on_port(3000, tools.runner(), [&](std::uint32_t pid) { killed.push_back(pid); });
  EXPECT_EQ(killed, c.killed ? std::vector<std::uint32_t>{601} : std::vector<std::uint32_t>{});
}

// The image lookup reads just the first field, so the other columns only give the line its usual
// shape.
std::string task(const std::string& image) {
  return "\"" + image + "\",\"601\",\"Console\",\"1\",\"9 K\"\r\n";
}

// The whole name must equal python.exe apart from capitals: pythonw.exe and a name with a trailing
// blank are spared. An owner whose name cannot be found is spared as well. In the last case
// tasklist would say Python, but without a pid there is nobody to end.
INSTANTIATE_TEST_SUITE_P(
    Ports, KillPythonTest,
    ::testing::Values(
        PythonCase{"Python", netstat_text({ipv4_3000}), task("python.exe"), true},
        PythonCase{"PythonInCapitals", netstat_text({ipv4_3000}), task("PYTHON.EXE"), true},
        PythonCase{"WindowlessPython", netstat_text({ipv4_3000}), task("pythonw.exe"), false},
        PythonCase{"TrailingBlank", netstat_text({ipv4_3000}), task("python.exe "), false},
        PythonCase{"Browser", netstat_text({ipv4_3000}), task("msedge.exe"), false},
        PythonCase{"NoImageName", netstat_text({ipv4_3000}),
                   "INFO: No tasks are running which match the specified criteria.\r\n", false},
        PythonCase{"TasklistCannotRun", netstat_text({ipv4_3000}), std::nullopt, false},
        PythonCase{"NoListener", netstat_text({longer_ports[0]}), task("python.exe"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// What end_own_listener answers and does, with the owner's look-ups and the kill recorded:
// the kill comes after `before_end`, and only an owner whose image name is known and ours.
TEST(EndOwnListenerTest, EndsOnlyAnOwnerWhoseNameIsKnownAndOurs) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> image;
    bool ended;
  };
  // The first row has a matching name but no pid, which shows that the search ends before the name
  // is asked for.
  const std::vector<Case> cases = {
      {"NothingListens", std::nullopt, "ubo-core.exe", false},
      {"Ours", 77, "ubo-core.exe", true},
      {"AnotherProgram", 77, "node.exe", false},
      {"NameNotFound", 77, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All callbacks write to one list, so the order between them is checked and not just how often
    // each ran.
    std::vector<std::string> trace;
    PortOwnerSeams seams;
    seams.find_listening_pid = [&](std::uint16_t port) {
      trace.push_back("find " + std::to_string(port));
      return c.pid;
    };
    seams.image_name_of_pid = [&](std::uint32_t pid) {
      trace.push_back("image " + std::to_string(pid));
      return c.image;
    };
    seams.kill_pid = [&](std::uint32_t pid) { trace.push_back("kill " + std::to_string(pid)); };
    // The callback reads the image name without checking it, which is allowed because it runs only
    // for an owner whose name is known and matches.
    auto owner =
        end_own_listener(3100, image_begins_with("ubo-core"), seams,
                         [&](const PortOwner& o) { trace.push_back("before " + *o.image); });
    // An owner comes back whenever a pid was found, even if it was left running; `ended` tells the
    // two apart, so a caller can still name a foreign program.
    ASSERT_EQ(owner.has_value(), c.pid.has_value());
    std::vector<std::string> expected = {"find 3100"};
    if (c.pid) {
      EXPECT_EQ(owner->pid, *c.pid);
      EXPECT_EQ(owner->image, c.image);
      EXPECT_EQ(owner->ended, c.ended);
      expected.push_back("image 77");
    }
    if (c.ended) {
      expected.push_back("before ubo-core.exe");
      expected.push_back("kill 77");
    }
    EXPECT_EQ(trace, expected);
  }
}

// ---- waiting for a port --------------------------------------------------------------------

TEST(WaitUntilPortFreeTest, ReturnsOnceTheProbeNoLongerAnswers) {
  int probes = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  // The probe answers true for calls 1 to 3 and false for the fourth, with a sleep after each
  // true: four probes, three pauses of 100 ms. The sleep only records its argument, so no time
  // passes and the limit of an hour cannot end the wait.
  wait_until_port_free([&] { return ++probes < 4; }, std::chrono::hours(1),
                       [&](std::chrono::milliseconds d) { sleeps.push_back(d); });
  EXPECT_EQ(probes, 4);
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(100)));
}

TEST(WaitUntilPortFreeTest, StopsAtTheLimitComparedAfterEachProbe) {
  struct Case {
    std::chrono::milliseconds limit;
    int probes;
  };
  // With no time left the first probe is the only one; otherwise a sleep that really passes
  // the limit is followed by one more probe.
  for (Case c : {Case{std::chrono::milliseconds(0), 1}, Case{std::chrono::milliseconds(50), 2}}) {
    int probes = 0;
    // The comma expression counts and then always answers true, so only the limit can end the
    // wait. The sleep has to be real because the limit is measured on the clock: with 50 ms, the
    // 100 ms pause after the first probe oversteps it and the second probe is the last.
    wait_until_port_free([&] { return ++probes, true; }, c.limit, real_sleep);
    EXPECT_EQ(probes, c.probes) << "limit " << c.limit.count() << " ms";
  }
}

// ---- the core's shutdown request -----------------------------------------------------------

TEST(CoreShutdownTest, TheListenerGetsTheRequestAndThenTheEnd) {
  LocalSocket listener(LocalSocket::Mode::listening);
  // The connection waits in the backlog until accepted; the request is already sent then.
  request_core_shutdown(listener.port());
  int peer = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::string received;
  char buf[256];
  // TCP may hand over the request in pieces, so the test reads until recv gives 0. Reaching that
  // end also proves that the sender closed its side; otherwise the poll would run into its bound
  // of ten seconds.
  for (;;) {
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "no end of the stream";
    ssize_t n = ::recv(peer, buf, sizeof buf, 0);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(peer);
  EXPECT_EQ(received, "POST /api/shutdown HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(received.size(), 48u);
}

TEST(CoreShutdownTest, NothingListeningIsANoOp) {
  LocalSocket held(LocalSocket::Mode::bound_only);
  // Nothing is returned that could be checked: the test passes if the refused connection neither
  // hangs nor throws. The probe afterwards confirms that the port really was silent.
  request_core_shutdown(held.port());
  EXPECT_FALSE(probe_local_port(held.port()));
}

// ---- probing before the owner lookup -------------------------------------------------------

// A real local port, listening or only bound, probed for real; the tools are canned with a
// Python listener on that port, so a lookup that runs finds it.
struct ProbedCase {
  const char* name;
  LocalSocket::Mode mode;
  bool looked_up;  // netstat and tasklist ran, and the owner was ended
};

void PrintTo(const ProbedCase& c, std::ostream* os) { *os << c.name; }

class ProbedPythonTest : public ::testing::TestWithParam<ProbedCase> {};

TEST_P(ProbedPythonTest, LooksForTheOwnerOnlyWhenThePortAnswers) {
  const ProbedCase& c = GetParam();
  LocalSocket socket(c.mode);
  const std::string port = std::to_string(socket.port());
  FakeTools tools;
  // The socket's port is known only at run time, so it is written into the netstat line here. The
  // pid 601 is made up and not the socket's owner, which does no harm because the kill is only
  // recorded.
  tools.output["netstat"] = netstat_text(
      {"  TCP    127.0.0.1:" + port + "         0.0.0.0:0              LISTENING       601"});
  tools.output["tasklist"] = task("python.exe");
  std::vector<std::uint32_t> killed;
  kill_python_on_port(
      socket.port(), tools.runner(), [&](std::uint32_t pid) { killed.push_back(pid); },
      probe_local_port);
  // On a silent port not even netstat is started: the list of calls stays empty, although the
  // prepared output names a Python listener.
  if (c.looked_up) {
    EXPECT_EQ(tools.calls,
              (std::vector<std::vector<std::string>>{
                  {"netstat", "-ano"}, {"tasklist", "/FI", "PID eq 601", "/FO", "CSV", "/NH"}}));
    EXPECT_EQ(killed, std::vector<std::uint32_t>{601});
  } else {
    EXPECT_EQ(tools.calls, std::vector<std::vector<std::string>>{});
    EXPECT_EQ(killed, std::vector<std::uint32_t>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, ProbedPythonTest,
    ::testing::Values(ProbedCase{"Listening", LocalSocket::Mode::listening, true},
                      ProbedCase{"NothingListening", LocalSocket::Mode::bound_only, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProbingFirstTest, AsksTheProbeOfTheSamePortAndPassesTheLookupsAnswerOn) {
  struct Case {
    const char* name;
    bool answers;
    std::optional<std::uint32_t> owner;  // what the lookup would say
    std::vector<std::string> trace;
    std::optional<std::uint32_t> found;
  };
  // The silent port has an owner ready, 77, so finding none there proves that the probe alone
  // ended the search. An answering port whose owner is not found still gives none.
  const std::vector<Case> cases = {
      {"silent port", false, 77, {"probe 3100"}, std::nullopt},
      {"answering, owner known", true, 77, {"probe 3100", "lookup 3100"}, 77},
      {"answering, no owner found",
       true,
       std::nullopt,
       {"probe 3100", "lookup 3100"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> trace;
    PortOwnerSeams seams;
    seams.find_listening_pid = [&](std::uint16_t port) {
      trace.push_back("lookup " + std::to_string(port));
      return c.owner;
    };
    seams.image_name_of_pid = [&](std::uint32_t pid) -> std::optional<std::string> {
      trace.push_back("image " + std::to_string(pid));
      return "ubo-core.exe";
    };
    seams.kill_pid = [&](std::uint32_t pid) { trace.push_back("kill " + std::to_string(pid)); };
    // The result is a new set of seams in which only the pid lookup changes: it asks the probe
    // first and calls the given lookup just when the port answers.
    PortOwnerSeams probed = probing_first(seams, [&](std::uint16_t port) {
      trace.push_back("probe " + std::to_string(port));
      return c.answers;
    });
    EXPECT_EQ(probed.find_listening_pid(3100), c.found);
    EXPECT_EQ(trace, c.trace);
    // The image lookup and the kill are the ones given.
    trace.clear();
    // Neither of these two may probe, so the trace must hold their own entries and nothing else.
    EXPECT_EQ(probed.image_name_of_pid(5), "ubo-core.exe");
    probed.kill_pid(5);
    EXPECT_EQ(trace, (std::vector<std::string>{"image 5", "kill 5"}));
  }
}

// The real lookup behind the probe: the process that listens on an answering port is found.
TEST(ProbingFirstTest, TheRealLookupFindsTheListenerOfAnAnsweringPort) {
  LocalSocket listener(LocalSocket::Mode::listening);
  // Nothing is replaced here: default seams and the default probe are used. The listener belongs
  // to this process, so its own pid is the one answer that is right.
  PortOwnerSeams probed = probing_first(PortOwnerSeams());
  EXPECT_EQ(probed.find_listening_pid(listener.port()), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace ubo::services
