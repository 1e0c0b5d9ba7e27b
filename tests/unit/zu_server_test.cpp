/*
 * Checks how the server's state gets its names and moves between them. The first test pins the
 * text of each state; the second drives one local server context through the readiness flags and
 * an explicit state change, with a logger writing to a temporary file. It checks twice: against
 * the flags and state in memory, then against the lines in the log, which it reads after
 * destroying the logger.
 */
#include "harness/temp_dir.h"
#include "core/logger.h"
#include "core/server.h"
#include "core/server_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ServerState, Names) {
    EXPECT_STREQ(zu_server_state_to_string(ZU_STATE_INIT), "INIT");
    EXPECT_STREQ(zu_server_state_to_string(ZU_STATE_RUNNING), "RUNNING");
    EXPECT_STREQ(zu_server_state_to_string(ZU_STATE_STOPPING), "STOPPING");
    EXPECT_STREQ(zu_server_state_to_string(ZU_STATE_STOPPED), "STOPPED");
    EXPECT_STREQ(zu_server_state_to_string(static_cast<zu_server_state_t>(4)), "UNKNOWN");
}

// RUNNING comes only when the last of the four flags is set, whatever the order; unknown names
// (the comparison is exact) change nothing. Every change is logged.
TEST(ServerState, ReadinessMovesToRunning) {
    TempDir dir;
    std::string path = dir.file("s.log");
    zu_logger_config_t cfg = {ZU_LOG_INFO, path.c_str(), 0, 0, 1 << 20, 1};
    zu_logger_t *logger = zu_logger_init(&cfg);
    ASSERT_NE(logger, nullptr);

    zu_server_context_t server;
    // A reference, so the checks below see each change that the calls make to the server's own
    // flags.
    zu_server_components_t &c = server.components;
    zu_server_set_component_ready(&server, "Session", true);
    zu_server_set_component_ready(&server, "sessions", true);
    zu_server_set_component_ready(&server, nullptr, true);
    EXPECT_FALSE(c.session || c.command || c.http || c.discovery);

    zu_server_set_component_ready(&server, "http", true);
    zu_server_set_component_ready(&server, "discovery", true);
    zu_server_set_component_ready(&server, "command", true);
    EXPECT_EQ(zu_server_get_state(&server), ZU_STATE_INIT);
    // Three flags are set here, so clearing the fourth, already clear, must not count as the
    // missing step: a fourth call alone does not give RUNNING.
    zu_server_set_component_ready(&server, "session", false);
    EXPECT_EQ(zu_server_get_state(&server), ZU_STATE_INIT);
    zu_server_set_component_ready(&server, "session", true);
    EXPECT_TRUE(c.session && c.command && c.http && c.discovery);
    EXPECT_EQ(zu_server_get_state(&server), ZU_STATE_RUNNING);
    // Marking a ready component again keeps RUNNING (a line at DEBUG only); clearing a flag
    // changes no state.
    zu_server_set_component_ready(&server, "http", true);
    zu_server_set_component_ready(&server, "http", false);
    EXPECT_FALSE(c.http);
    EXPECT_EQ(zu_server_get_state(&server), ZU_STATE_RUNNING);
    zu_server_set_state(&server, ZU_STATE_STOPPING);

    zu_logger_destroy(logger);
    std::string log = TempDir::read(path);
    EXPECT_NE(log.find("] [INFO] Server state changed: INIT -> RUNNING\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Server state changed: RUNNING -> RUNNING\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Server state changed: RUNNING -> STOPPING\n"), std::string::npos) << log;
    // Counts line ends: exactly two lines, INIT -> RUNNING and RUNNING -> STOPPING. An extra line
    // from the ignored names or the repeated flag would make it three or more.
    size_t count = 0;
    for (size_t p = log.find('\n'); p != std::string::npos; p = log.find('\n', p + 1))
        ++count;
    EXPECT_EQ(count, 2u) << log;
}

} // namespace
