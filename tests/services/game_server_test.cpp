// The game servers' supervision with real children of the stand-in service, and the rows
// of the service commands.
#include "services/game_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "commands/dispatcher.h"
#include "commands/page_call.h"
#include "commands/service_rows.h"
#include "services/service_fixture.h"

namespace ubo::services {
namespace {

using testing::LogLine;
using testing::ServiceTest;
namespace fs = std::filesystem;
using testing::StatusEvent;

using GameServerTest = ServiceTest;

// Every game of the table, each with the folders its server is told, or none for Stardew
// Valley's "ubo-server": a row or a start that drops or adds one fails here.
TEST_F(GameServerTest, EachGameGetsItsServerAndEnvironment) {
  // The two folders are optional because "not told" is a result of its own: nullopt equals only an
  // env_of that gives no value, so the stardew row fails if either variable is set.
  struct Case {
    const char* game;
    const char* sidecar;
    std::optional<std::string> public_subdir, data_subdir;
  };
  // The rows are also the order of the starts, and the expected status list at the end is built
  // from them. Six servers are named after their game but stardew's is the bare "ubo-server", so a
  // name put together from a prefix and the game would fail on the last row.
  const Case cases[] = {
      {"sims4", "ubo-server-sims4", "public-sims4", "data-sims4"},
      {"terraria", "ubo-server-terraria", "public-terraria", "data-terraria"},
      {"minecraft", "ubo-server-minecraft", "public-minecraft", "data-minecraft"},
      {"sims3", "ubo-server-sims3", "public-sims3", "data-sims3"},
      {"dontstarve", "ubo-server-dontstarve", "public-dontstarve", "data-dontstarve"},
      {"bg3", "ubo-server-bg3", "public-bg3", "data-bg3"},
      {"stardew", "ubo-server", std::nullopt, std::nullopt},
  };
  // The servers that the fixture does not ship.
  for (const char* name : {"ubo-server-sims3", "ubo-server-dontstarve", "ubo-server-bg3"}) {
    // The same binary goes in under each name, so only argv0 tells later which server was started.
    // copy_file throws when the target exists, so a fixture that begins to ship one of these names
    // makes the test fail here.
    fs::copy_file(UBO_STAND_IN_SERVICE, resources_ / name);
    // The default option replaces the permissions: read, write and execute for the owner and
    // nothing for others. A start needs the execute bit.
    fs::permissions(resources_ / name, fs::perms::owner_all);
  }
  // All games share one server state. Each round ends with a stop so that the next start finds
  // nothing held; otherwise it would take the path of switching games, which has its own test
  // below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game);
    // Taken before the start so that each round proves exactly one new child. In the third round
    // it is 2 and the size must become 3, which also makes spawned_.back() this round's child.
    std::size_t spawns = spawned_.size();
    ASSERT_TRUE(start_server(app(), server(), c.game, pass_, seams_));
    ASSERT_TRUE(wait_listening(c.sidecar));
    EXPECT_EQ(server_status(server()).game, c.game);
    ASSERT_EQ(spawned_.size(), spawns + 1);
    auto record = record_of(spawned_.back());
    EXPECT_EQ(fs::path(record.find("argv0")->as_string()).filename(), c.sidecar);
    EXPECT_EQ(env_of(record, "NODE_OPTIONS"), "--enable-network-family-autoselection");
    EXPECT_EQ(env_of(record, "TAMSEL_PUBLIC_SUBDIR"), c.public_subdir);
    EXPECT_EQ(env_of(record, "TAMSEL_DATA_SUBDIR"), c.data_subdir);
    EXPECT_TRUE(log_has(fmt::format("UBO Server spawned ({})", c.game)));
    EXPECT_EQ(launcher_log().back(),
              (LogLine{"sidecar", fmt::format("END start server game={}", c.game)}));

    stop_server(app(), server());
    EXPECT_TRUE(log_has(fmt::format("stopping server ({})", c.game)));
    EXPECT_FALSE(server_status(server()).running);
  }
  // The statuses are compared only after this, so a second "stopped" sent late by a monitor would
  // be in the list and fail the test.
  finish();
  // Two events for each game in table order, 14 for the seven rows.
  std::vector<StatusEvent> expected;
  for (const auto& c : cases) {
    expected.push_back({c.game, "running"});
    expected.push_back({c.game, "stopped"});
  }
  EXPECT_EQ(statuses(), expected);
  // The job is expected to list all seven servers although each has been stopped by now, so this
  // counts what was ever put in, not what still runs.
  EXPECT_EQ(job().size(), std::size(cases));
}

TEST_F(GameServerTest, TheSameGameIsReusedAndAnotherGameReplacesIt) {
  // Adds one for each "system" entry. The child's own stdout and stderr lines are left out because
  // they can arrive at any moment and would make a count of the whole log unsteady.
  auto system_lines = [&] {
    std::size_t n = 0;
    for (const auto& e : server_logs_get(buffer())) n += e.stream == "system";
    return n;
  };
  ASSERT_TRUE(start_server(app(), server(), "sims4", pass_, seams_));
  ASSERT_TRUE(wait_listening("ubo-server-sims4"));
  // Counted after the first start, so the note about its spawn is already in; the second start
  // must add none.
  std::size_t notes = system_lines();
  ASSERT_TRUE(start_server(app(), server(), "sims4", pass_, seams_));
  // The addition in brackets is what tells a reuse from a real start in the launcher log, where
  // both finish with an END line.
  EXPECT_EQ(launcher_log().back(),
            (LogLine{"sidecar", "END start server game=sims4 (already running)"}));
  EXPECT_EQ(system_lines(), notes);
  EXPECT_EQ(spawned_.size(), 1u);
  // The match is exact: "Sims4" differs from the held "sims4" only in its capital and is refused,
  // and a known game that is not held is refused too.
  EXPECT_TRUE(server_running_for_game(app(), "sims4"));
  EXPECT_FALSE(server_running_for_game(app(), "Sims4"));
  EXPECT_FALSE(server_running_for_game(app(), "terraria"));

  // No stop comes in between: the start itself ends the held server of the other game before it
  // spawns the new one.
  ASSERT_TRUE(start_server(app(), server(), "terraria", pass_, seams_));
  EXPECT_TRUE(log_has("switching game (sims4 -> terraria), killing server"));
  ASSERT_TRUE(wait_listening("ubo-server-terraria"));
  auto status = server_status(server());
  EXPECT_EQ(status.game, "terraria");
  EXPECT_TRUE(status.running);
  // The old server, killed by the switch, ends without an exit code.
  EXPECT_TRUE(wait_until([&] { return log_has("server exited (code=None)"); }));
  // Once every monitor has ended: the old server was reported once, by the switch only.
  finish();
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{
                            {"sims4", "running"}, {"sims4", "stopped"}, {"terraria", "running"}}));
}

TEST_F(GameServerTest, AnOrphanedServerOfAnyGameIsKilledAndReplaced) {
  // The orphan belongs to minecraft while sims4 is asked for, so every server name of ours must
  // count as an orphan and not just the one about to start. It is not in the server state, so this
  // is not a switch of games.
  std::uint32_t orphan = start_orphan("ubo-server-minecraft");
  ASSERT_NE(orphan, 0u);
  ASSERT_TRUE(start_server(app(), server(), "sims4", pass_, seams_));
  auto ended = orphans_[0].wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_TRUE(log_has(fmt::format("killing orphaned sidecar ubo-server-minecraft (PID {}) on :{}",
                                  orphan, seams_.server_port)));
  ASSERT_TRUE(wait_listening("ubo-server-sims4"));
  // No "stopped" is reported for minecraft, because the launcher never held that server in this
  // run.
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"sims4", "running"}}));
}

// Another program keeps the port: it is named when its owner can be found and left running.
TEST_F(GameServerTest, AForeignListenerMakesTheStartFailWithPortOccupied) {
  // The listener lives in this test process, so the owner to be named is the test program itself,
  // and a start that killed the owner would end the whole test run.
  testing::Listener foreign(seams_.server_port);
  std::string owner = fmt::format("{} (PID {})", own_image_name(), ::getpid());
  const std::uint16_t port = seams_.server_port;
  // One refusal leaves three texts: the error given to the caller, a line in the server log and a
  // line in the launcher log. The bar and the owner follow "port_occupied" only when the owner was
  // found.
  struct Case {
    bool owner_found;
    std::string error, server_line, launcher_line;
  };
  const Case cases[] = {
      {true, "port_occupied|" + owner,
       fmt::format("port 127.0.0.1:{} is occupied by an external process: {}", port, owner),
       fmt::format("start server failed game=sims4: port {} occupied by {}", port, owner)},
      {false, "port_occupied",
       fmt::format("port 127.0.0.1:{} is occupied by an external process", port),
       fmt::format("start server failed game=sims4: port {} occupied", port)},
  };
  // Kept outside the loop because each round overwrites the seam.
  auto real_lookup = seams_.find_listening_pid;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // In the second round the port still listens but its owner cannot be found. The start must
    // refuse all the same, since a missing owner does not mean a free port.
    seams_.find_listening_pid =
        c.owner_found ? real_lookup : [](std::uint16_t) { return std::optional<std::uint32_t>(); };
    auto started = start_server(app(), server(), "sims4", pass_, seams_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    EXPECT_EQ(log_texts().back(), c.server_line);
    EXPECT_EQ(launcher_log().back(), (LogLine{"sidecar", c.launcher_line}));
  }
  // The port still answers, so the listener was left alone, and the refusal came before any spawn
  // or "running" event.
  EXPECT_TRUE(probe_local_port(port));
  EXPECT_TRUE(spawned_.empty());
  EXPECT_TRUE(statuses().empty());
}

TEST_F(GameServerTest, UnknownGamesAndMissingExecutablesFail) {
  // Both halves need a held server: the unknown game must leave it alone, the missing executable
  // must find it stopped.
  ASSERT_TRUE(start_server(app(), server(), "sims4", pass_, seams_));

  // Unknown identifier (the table is case-sensitive): the BEGIN line alone, and the held
  // server keeps running.
  std::size_t before = launcher_log().size();
  auto unknown = start_server(app(), server(), "Sims4", pass_, seams_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown game: Sims4");
  // Copied into a variable first, because both iterators below must come from the same vector.
  // Only the lines from `before` on are compared, so those of the earlier start do not matter.
  auto lines = launcher_log();
  EXPECT_EQ(std::vector<LogLine>(lines.begin() + before, lines.end()),
            (std::vector<LogLine>{{"sidecar", "BEGIN start server game=Sims4"}}));
  EXPECT_EQ(server_status(server()).game, "sims4");

  // A game whose server is not in the resource folder: the shell service's text, logged with
  // the game; the held server of the other game was stopped first.
  auto missing = platform::sidecar_command(app(), "ubo-server-bg3");
  // The expected text is taken from the platform call itself instead of being written out here.
  // The check also proves that the bg3 server really is missing, without which the start below
  // would succeed.
  ASSERT_FALSE(missing);
  before = launcher_log().size();
  auto absent = start_server(app(), server(), "bg3", pass_, seams_);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), missing.error());
  lines = launcher_log();
  EXPECT_EQ(
      std::vector<LogLine>(lines.begin() + before, lines.end()),
      (std::vector<LogLine>{{"sidecar", "BEGIN start server game=bg3"},
                            {"sidecar", "start server failed game=bg3: " + missing.error()}}));
  EXPECT_FALSE(server_status(server()).running);
  // The switch is not undone when the new server fails to start: sims4 stays stopped, and bg3
  // never reports "running".
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"sims4", "running"}, {"sims4", "stopped"}}));
}

TEST_F(GameServerTest, RestartStartsTheSameGameAgainAndNeedsAHeldServer) {
  // With nothing held a restart is an error, while a stop is silent and leaves neither an event
  // nor a log line.
  auto none = restart_server(app(), server(), pass_, seams_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no_server_running");
  stop_server(app(), server());
  EXPECT_TRUE(statuses().empty());
  EXPECT_TRUE(log_texts().empty());

  ASSERT_TRUE(start_server(app(), server(), "terraria", pass_, seams_));
  ASSERT_TRUE(wait_listening("ubo-server-terraria"));
  // No game is passed, so it has to come from the held server, and the restart shows as a full
  // stop and start with a second spawn.
  ASSERT_TRUE(restart_server(app(), server(), pass_, seams_));
  EXPECT_TRUE(log_has("restarting server (terraria)"));
  EXPECT_EQ(server_status(server()).game, "terraria");
  EXPECT_EQ(spawned_.size(), 2u);
  EXPECT_EQ(statuses(),
            (std::vector<StatusEvent>{
                {"terraria", "running"}, {"terraria", "stopped"}, {"terraria", "running"}}));
}

TEST_F(GameServerTest, ABootTimeoutIsRecordedOnlyForAKnownGame) {
  // An identifier outside the table is dropped without a trace or an error, so a page cannot write
  // free text into the logs through it.
  server_boot_timeout(app(), "Sims4", seams_);
  EXPECT_TRUE(launcher_log().empty());
  EXPECT_TRUE(log_texts().empty());
  server_boot_timeout(app(), "sims4", seams_);
  EXPECT_EQ(launcher_log(), (std::vector<LogLine>{{"sidecar", "boot timeout game=sims4"}}));
  EXPECT_EQ(log_texts(), (std::vector<std::string>{fmt::format(
                             "boot timeout (sims4): :{} never answered", seams_.server_port)}));
  // A timeout is only written down; the server's state is not reported as changed.
  EXPECT_TRUE(statuses().empty());
}

// The rows as a page calls them; none of these calls touches a port.
TEST_F(GameServerTest, TheRowsReadTheirArgumentsAndWriteTheirAnswers) {
  commands::CommandTable table;
  commands::add_service_rows(table);
  // The answer comes back as one text: "ok:" with the JSON result, or "error:" with the plain
  // message.
  auto call = [&](const std::string& name, const std::string& args) {
    return commands::testing::call_as_page(table, app(), name, args);
  };
  struct Case {
    const char* name;
    const char* args;
    std::string want;
  };
  // The last two rows differ in where they fail: "Sims4" reaches the command and is refused by the
  // game table, while a missing key is refused when the arguments are read, before any game is
  // looked up.
  const Case cases[] = {
      {"server_status", "{}", "ok:{\"game\":null,\"running\":false}"},
      {"core_status", "{}", "ok:false"},
      {"restart_server", "{}", "error:no_server_running"},
      {"stop_server", "{}", "ok:null"},
      {"server_boot_timeout", "{\"game\":\"nope\"}", "ok:null"},
      {"start_server", "{\"game\":\"Sims4\"}", "error:unknown game: Sims4"},
      {"start_server", "{}",
       "error:invalid args `game` for command `start_server`: command start_server missing "
       "required key game"},
  };
  // No row leaves a server held, so the rows do not depend on each other and one failure does not
  // hide the rest.
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.want) << c.name;
}

}  // namespace
}  // namespace ubo::services
