// CONTROL requests against the real server: which power script runs, when the fallback command
// runs, and what is answered.
//
// Nothing here may shut down, restart or suspend the machine, or touch the real home directory:
// the server runs as a throwaway user whose home (in the password database and in HOME) is a
// temporary directory, and stand-ins for "shutdown" and
// "systemctl" come first on its PATH and only record their arguments. The server binary is a copy
// inside the test's directory, so the installation's scripts folder beside it is the test's too.
#include "harness/server_process.h"
#include "harness/throwaway_user.h"
#include "harness/wire.h"
#include "harness/zuctl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t CONTROL_TYPE = 9;

struct PowerOp {
    int32_t operation;
    const char *script;
    const char *fallback;
    const char *warning;
    const char *request; // begins the INFO line of the request
};
const PowerOp kOps[] = {
    {1, "poweroff", "shutdown -h now", "Shutdown command returned code 256", "Power off"},
    {2, "restart", "shutdown -r now", "Restart command returned code 256", "Restart"},
    {3, "sleep", "systemctl suspend", "Sleep command returned code 256", "Sleep"},
};

class PowerTest : public ::testing::Test {
  protected:
    // `home_name`: the last component of the throwaway user's home directory. With `xdg` the
    // user's folder is named by XDG_CONFIG_HOME instead of being ~/.config.
    void start(const std::string &home_name = "home", bool xdg = false) {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run the server as a throwaway user whose home is a "
                            "temporary directory";
        home_ = dir_.file(home_name);
        user_scripts_ = home_ + (xdg ? "/xdg-config" : "/.config") + "/zu_server/scripts";
        install_scripts_ = dir_.file("inst/share/zu_server/scripts");
        record_ = dir_.file("record");
        fs::create_directories(user_scripts_);
        fs::create_directories(install_scripts_);
        fs::create_directories(dir_.file("inst/bin"));
        fs::create_directories(dir_.file("standins"));
        fs::copy_file(ZU_SERVER_BIN, dir_.file("inst/bin/zu_server"));
        // Stand-ins record "NAME ARGS" and exit with the number in fallback_exit (0 without it).
        for (const char *name : {"shutdown", "systemctl"})
            write_script(dir_.file("standins/") + name,
                         std::string("echo \"") + name + " $*\" >> '" + record_ +
                             "'\nexit $(cat '" + dir_.file("fallback_exit") +
                             "' 2>/dev/null || echo 0)\n");
        user_ = std::make_unique<ThrowawayUser>(home_);
        ASSERT_TRUE(user_->ok()) << "useradd failed";
        ports_ = free_server_ports();
        // The test's client is another account than the server's: approval is off so that it
        // is let in like a host the user approved.
        dir_.write("server.conf",
                   server_config_text(ports_, "TRACE", "[security]\napproval = 0\n"));
        for (const auto &entry : fs::recursive_directory_iterator(dir_.path()))
            ASSERT_EQ(lchown(entry.path().c_str(), user_->uid(), user_->gid()), 0);
        ASSERT_EQ(chown(dir_.path().c_str(), user_->uid(), user_->gid()), 0);

        ServerLaunch launch;
        launch.binary = "/usr/bin/setpriv";
        launch.args = {"--reuid=" + std::to_string(user_->uid()),
                       "--regid=" + std::to_string(user_->gid()),
                       "--clear-groups",
                       "--",
                       dir_.file("inst/bin/zu_server"),
                       dir_.file("server.conf")};
        const char *path = getenv("PATH");
        launch.env = {{"PATH", dir_.file("standins") + ":" + (path ? path : "/usr/bin:/bin")},
                      {"HOME", home_}};
        if (xdg) launch.env.emplace_back("XDG_CONFIG_HOME", home_ + "/xdg-config");
        server_ = std::make_unique<ServerProcess>(dir_, launch);
        ASSERT_TRUE(server_->wait_for_log("HTTP server listening on")) << server_->log();
        session_ = std::make_unique<SessionPeer>(ports_.session);
        ASSERT_TRUE(session_->authorize()) << server_->log();
    }

    void TearDown() override {
        session_.reset();
        if (server_) {
            EXPECT_EQ(server_->stop(), 0) << server_->log();
        }
        server_.reset();
        user_.reset();
    }

    void write_script(const std::string &path, const std::string &body) {
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::others_read | fs::perms::group_exec |
                                  fs::perms::others_exec);
        if (user_) {
            ASSERT_EQ(chown(path.c_str(), user_->uid(), user_->gid()), 0);
        }
    }
    // A script that records "WHO NAME" and exits with `code`. Scripts need no execute bit: the
    // shell reads them.
    void place(const std::string &folder, const std::string &who, const char *name, int code) {
        write_script(folder + "/" + name + ".sh", "echo '" + who + " " + name + "' >> '" + record_ +
                                                      "'\nexit " + std::to_string(code) + "\n");
    }
    void clear() {
        fs::remove(record_);
        for (const std::string &folder : {user_scripts_, install_scripts_})
            for (const auto &e : fs::directory_iterator(folder))
                fs::remove(e.path());
        fs::remove(dir_.file("fallback_exit"));
    }
    std::vector<std::string> recorded() const { return log_lines(TempDir::read(record_)); }

    // Sends CONTROL and expects the header-only answer to that index.
    void control(uint32_t index, int32_t operation) {
        ASSERT_TRUE(session_->send(frame(session_->uid, CONTROL_TYPE, 1, index,
                                         mp_array({mp_int(operation), mp_int(0)}))));
    }
    void control_answered(uint32_t index, int32_t operation) {
        control(index, operation);
        std::optional<std::string> answer = session_->read_frame(10s);
        ASSERT_TRUE(answer) << "no answer to CONTROL " << operation << "\n" << server_->log();
        std::optional<Frame> a = parse_frame(*answer);
        ASSERT_TRUE(a) << hex(*answer);
        EXPECT_EQ(a->type, CONTROL_TYPE);
        EXPECT_EQ(a->kind, 2u);
        EXPECT_EQ(a->index, index);
        EXPECT_EQ(a->body, "") << "the answer carries no body";
    }

    TempDir dir_;
    std::string home_, user_scripts_, install_scripts_, record_;
    std::unique_ptr<ThrowawayUser> user_;
    ServerPorts ports_{};
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<SessionPeer> session_;
    uint32_t index_ = 1;
};

TEST_F(PowerTest, UserScriptThenInstallationScriptThenFallbackCommand) {
    start();
    if (IsSkipped()) return;
    for (const PowerOp &op : kOps) {
        SCOPED_TRACE(op.script);
        std::string fallback = std::string(op.fallback);

        // One INFO line names who asked for what and what runs.
        std::string asked = std::string("[INFO] ") + op.request + " requested by client " +
                            std::to_string(session_->uid) + ": running ";

        clear(); // nothing anywhere: the fallback command
        size_t mark = server_->log().size();
        control_answered(++index_, op.operation);
        EXPECT_EQ(recorded(), std::vector<std::string>{fallback});
        EXPECT_TRUE(server_->wait_for_log(asked + fallback, 2s, mark)) << server_->log();

        clear(); // only the installation's script
        place(install_scripts_, "install", op.script, 0);
        mark = server_->log().size();
        control_answered(++index_, op.operation);
        EXPECT_EQ(recorded(), std::vector<std::string>{"install " + std::string(op.script)});
        EXPECT_TRUE(
            server_->wait_for_log(asked + install_scripts_ + "/" + op.script + ".sh", 2s, mark))
            << server_->log();

        clear(); // both: the user's wins
        place(install_scripts_, "install", op.script, 0);
        place(user_scripts_, "user", op.script, 0);
        control_answered(++index_, op.operation);
        EXPECT_EQ(recorded(), std::vector<std::string>{"user " + std::string(op.script)});

        clear(); // the user's fails: the fallback, not the installation's
        place(install_scripts_, "install", op.script, 0);
        place(user_scripts_, "user", op.script, 1);
        control_answered(++index_, op.operation);
        EXPECT_EQ(recorded(),
                  (std::vector<std::string>{"user " + std::string(op.script), fallback}));

        clear(); // the installation's fails and so does the fallback: WARN with the raw status
        place(install_scripts_, "install", op.script, 3);
        dir_.write("fallback_exit", "1\n");
        mark = server_->log().size();
        control_answered(++index_, op.operation);
        EXPECT_EQ(recorded(),
                  (std::vector<std::string>{"install " + std::string(op.script), fallback}));
        EXPECT_TRUE(server_->wait_for_log(std::string("[WARN] ") + op.warning, 2s, mark))
            << server_->log();
    }
}

// A home directory whose name is shell syntax: the script path is handed to the shell as its own
// argument, so the name is never evaluated.
TEST_F(PowerTest, HomeDirectoryWithShellSyntaxIsNotEvaluated) {
    start("h\"$(touch pwned)`touch pwned2`'x");
    if (IsSkipped()) return;
    place(user_scripts_, "user", "sleep", 0);
    control_answered(++index_, 3);
    EXPECT_EQ(recorded(), std::vector<std::string>{"user sleep"});
    EXPECT_FALSE(fs::exists(dir_.file("pwned")));
    EXPECT_FALSE(fs::exists(dir_.file("pwned2")));
}

TEST_F(PowerTest, RepeatedIndexRunsOnceAndUnknownOperationsDoNothing) {
    start();
    if (IsSkipped()) return;
    place(user_scripts_, "user", "sleep", 0);
    control_answered(5, 3);
    control(5, 3); // the same index again, then an older one
    control(4, 3);
    for (int32_t op : {0, 4}) {
        size_t mark = server_->log().size();
        control_answered(static_cast<uint32_t>(6 + op), op); // answered at once, nothing run
        EXPECT_TRUE(
            server_->wait_for_log("[WARN] Unknown CONTROL op: " + std::to_string(op), 2s, mark));
    }
    EXPECT_EQ(recorded(), std::vector<std::string>{"user sleep"});
    EXPECT_FALSE(session_->read_frame(300ms)) << "a stale CONTROL was answered";
}

TEST_F(PowerTest, ZuctlPowerAsksForEachAction) {
    start("home", true);
    if (IsSkipped()) return;
    for (const PowerOp &op : kOps)
        place(user_scripts_, "user", op.script, 0);
    std::string address = " 127.0.0.1:" + std::to_string(ports_.session);
    for (const char *action : {"off", "restart", "sleep"}) {
        ZuctlRun run = zuctl(dir_, std::string("power ") + action + address);
        EXPECT_EQ(run.status, 0) << action << ": " << run.err;
    }
    EXPECT_EQ(recorded(),
              (std::vector<std::string>{"user poweroff", "user restart", "user sleep"}));
}

} // namespace
