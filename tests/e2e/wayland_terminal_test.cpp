// Text into real terminals on headless Wayland compositors through the real server with the
// shipped paste settings: a VTE terminal (Debian's sakura) and foot, each with a raw-mode tty
// reader inside that writes every byte the terminal hands its program to a file. The mixed
// sample (ASCII, accented Latin, Cyrillic, CJK, emoji) reaches the program exactly where the
// desktop lets a terminal take it; on GNOME, where a paste cannot reach a terminal, nothing
// reaches it at all (no ^V, no other text) and the server says so once at WARN.
#include "harness/wayland_session.h"
#include "harness/wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The server's start in a compositor session asks the compositor which backend fits, which a
// loaded machine under a sanitizer has been seen to stretch to seconds.
constexpr std::chrono::seconds START_TIMEOUT{60};

constexpr uint32_t T_TEXT = 5;

enum class Terminal { SAKURA, FOOT };

void PrintTo(Terminal which, std::ostream *os) {
    *os << (which == Terminal::SAKURA ? "sakura" : "foot");
}

struct Case {
    Compositor compositor;
    Terminal terminal;
    bool pastes_reach_terminals; // the desktop lets the server set a primary selection
};

void PrintTo(const Case &c, std::ostream *os) {
    PrintTo(c.compositor, os);
    *os << "_";
    PrintTo(c.terminal, os);
}

// A terminal in the session as the session's user, running a raw-mode tty reader: every byte the
// terminal hands its program goes to a file as it is.
class SessionTerminal {
  public:
    SessionTerminal(const WaylandSession &wl, Terminal which) {
        const std::string name = which == Terminal::SAKURA ? "sakura" : "foot";
        const std::string binary = "/usr/bin/" + name;
        if (access(binary.c_str(), X_OK) != 0) {
            why_ = binary + " is not installed (Debian package " + name + ")";
            return;
        }
        out_ = wl.dir().file("terminal-received");
        const std::string ready = wl.dir().file("terminal-ready");
        const std::string reader =
            wl.dir().write("reader.sh", "stty raw -echo && : > '" + out_ + "' && : > '" + ready +
                                            "' && exec cat > '" + out_ + "'\n");
        std::vector<std::string> argv = {binary};
        if (which == Terminal::SAKURA)
            argv.insert(argv.end(), {"-x", "/bin/sh " + reader});
        else
            argv.insert(argv.end(), {"/bin/sh", reader});
        pid_ = wl.spawn(argv);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (access(ready.c_str(), F_OK) != 0) {
            int status = 0;
            if (pid_ < 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why_ =
                    name + " ended at its start (" +
                    (WIFSIGNALED(status) ? std::string("killed by ") + strsignal(WTERMSIG(status))
                                         : "status " + std::to_string(WEXITSTATUS(status))) +
                    "); the session's log:\n" + wl.log();
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                why_ = name + " did not start its program within 20 s; the session's log:\n" +
                       wl.log();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ok_ = true;
    }
    ~SessionTerminal() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    SessionTerminal(const SessionTerminal &) = delete;
    SessionTerminal &operator=(const SessionTerminal &) = delete;

    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }
    std::string received() const { return TempDir::read(out_); }
    // Waits until the program has read at least expected.size() bytes, or timeout_ms; true when
    // what it read is exactly `expected`.
    bool wait_received(const std::string &expected, int timeout_ms = 15000) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (received().size() < expected.size() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return received() == expected;
    }

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
    std::string out_, why_;
};

// `n` letters from `first` on, two bytes each in UTF-8: Cyrillic, Greek, Armenian.
std::string letters(uint32_t first, int n) {
    std::string out;
    for (uint32_t cp = first; cp < first + static_cast<uint32_t>(n); cp++)
        out += {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    return out;
}

// The 2,000-character mixed text: far more distinct characters than any keymap has spare keys.
std::string long_mixed() {
    std::string text;
    const std::string pieces[] = {"Grüße, ",       letters(0x410, 32), " ", letters(0x3B1, 20),
                                  " ok 日本語 😀 ", letters(0x561, 10), " "};
    while (text.size() < 4000)
        for (const std::string &p : pieces)
            text += p;
    return text;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

class WaylandTerminal : public ::testing::TestWithParam<Case> {
  protected:
    void TearDown() override {
        client_.reset();
        if (server_) {
            EXPECT_EQ(server_->stop(), 0) << server_->log();
        }
        term_.reset();
        server_.reset();
        wl_.reset();
    }

    // The compositor, the terminal and the server with the shipped paste settings; skipped when
    // the compositor or the terminal cannot start here.
    void start() {
        wl_ = std::make_unique<WaylandSession>(GetParam().compositor);
        if (!wl_->ok()) GTEST_SKIP() << wl_->why();
        term_ = std::make_unique<SessionTerminal>(*wl_, GetParam().terminal);
        if (!term_->ok()) GTEST_SKIP() << term_->why();
        ports_ = free_server_ports();
        server_ =
            wl_->start_server(server_config_text(ports_, "DEBUG"), {{"ZU_INPUT_BACKEND", "auto"}});
        ASSERT_TRUE(server_->wait_for_log("Session server listening on", START_TIMEOUT))
            << server_->log();
        client_ = std::make_unique<SessionPeer>(ports_.session);
        ASSERT_TRUE(client_->authorize()) << server_->log();
    }

    void send_text(const std::string &text) {
        ASSERT_TRUE(client_->send_request(T_TEXT, mp_str(text)));
        ASSERT_TRUE(client_->sync(60s)) << server_->log();
    }

    // Types '.' until the terminal's program reads it: the terminal has the keyboard focus (a
    // new window gets it once mapped; mutter's seat has a keyboard after the server's first
    // input). What it read so far is returned once nothing more comes.
    std::string wait_focus() {
        for (int attempt = 0; attempt < 20 && term_->received().empty(); attempt++) {
            send_text(".");
            if (HasFatalFailure()) return "";
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (term_->received().empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::string seen;
        do {
            seen = term_->received();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (term_->received() != seen);
        EXPECT_NE(seen, "") << "the terminal never got the keyboard focus\n" << server_->log();
        EXPECT_EQ(seen.find_first_not_of('.'), std::string::npos) << seen;
        return seen;
    }

    std::unique_ptr<WaylandSession> wl_;
    std::unique_ptr<SessionTerminal> term_;
    ServerPorts ports_{};
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<SessionPeer> client_;
};

// The short mixed sample and the 2,000-character mixed text reach the program exactly, each
// followed by a typed " ok" that shows nothing came between them, nor after. On GNOME the program
// reads the "ok"s alone, and the log says once at WARN why.
TEST_P(WaylandTerminal, MixedTextArrivesExactlyOrNotAtAll) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (!term_->ok()) return;
    std::string expected = wait_focus();
    ASSERT_FALSE(HasFailure());
    for (const std::string &text : {std::string("Grüße, мир! 日本語 😀 ok"), long_mixed()}) {
        SCOPED_TRACE(text.substr(0, 30));
        ASSERT_NO_FATAL_FAILURE(send_text(text));
        if (GetParam().pastes_reach_terminals) expected += text;
        ASSERT_NO_FATAL_FAILURE(send_text(" ok"));
        expected += " ok";
        EXPECT_TRUE(term_->wait_received(expected))
            << "read:     " << hex(term_->received()) << "\nexpected: " << hex(expected) << "\n"
            << server_->log();
    }
    // nor anything late
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(hex(term_->received()), hex(expected));
    const std::string log = server_->log();
    const std::string said =
        "native_input: a pasted text reaches no terminal on GNOME: mutter offers no primary "
        "selection to set, which terminals paste from with Shift+Insert (Ctrl+V types ^V there)";
    if (GetParam().pastes_reach_terminals) {
        EXPECT_EQ(count(log, said), 0u) << log;
    } else {
        EXPECT_TRUE(has_log_line(log, "WARN", said)) << log;
        EXPECT_EQ(count(log, said), 1u) << log;
    }
}

// KWin types the ASCII of a text and pastes the rest (the primary selection set through data
// control), sway types it all with spare keycodes, mutter pastes to the clipboard alone. (foot
// 1.13 is killed by SIGFPE at its start on KWin's virtual output, whose physical size reads
// -1 x -1 mm: that case skips.)
INSTANTIATE_TEST_SUITE_P(Desktops, WaylandTerminal,
                         ::testing::Values(Case{Compositor::KWIN, Terminal::SAKURA, true},
                                           Case{Compositor::KWIN, Terminal::FOOT, true},
                                           Case{Compositor::SWAY, Terminal::SAKURA, true},
                                           Case{Compositor::SWAY, Terminal::FOOT, true},
                                           Case{Compositor::MUTTER, Terminal::SAKURA, false},
                                           Case{Compositor::MUTTER, Terminal::FOOT, false}),
                         ::testing::PrintToStringParamName());

} // namespace
