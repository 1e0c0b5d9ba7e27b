// The real server on a private Xvfb while one client's input takes seconds to perform: another
// client's heartbeats are still answered at once, the input all arrives and in the order sent,
// and a client that floods the server with text is held back without the server's memory
// growing.
#include "harness/input_server.h"
#include "harness/recorder.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t T_KEYBOARD = 4, T_TEXT = 5, T_GET = 6, T_HEARTBEAT = 11;
constexpr unsigned ALL_MODIFIERS = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

std::string key_body(int64_t code, int64_t modifiers) {
    return mp_array({mp_int(code), mp_int(2), mp_int(modifiers)});
}

// Heartbeat round trips in milliseconds of a client that sends one, waits for its answer and
// pauses 10 ms, until `until` holds. A missing or wrong answer counts as 10 s.
std::vector<double> heartbeats(SessionPeer &b, const std::function<bool()> &until) {
    std::vector<double> rtts;
    uint32_t index = 0;
    while (!until()) {
        ++index;
        auto start = std::chrono::steady_clock::now();
        bool answered = b.send(frame(b.uid, T_HEARTBEAT, 1, index)) &&
                        b.read_frame(10s) == frame(b.uid, T_HEARTBEAT, 2, index);
        std::chrono::duration<double, std::milli> rtt = std::chrono::steady_clock::now() - start;
        rtts.push_back(answered ? rtt.count() : 10000.0);
        std::this_thread::sleep_for(10ms);
    }
    return rtts;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
}

// Under the address sanitizer freed memory is held in quarantine, so the resident size says
// nothing of the server.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool RSS_MEANINGFUL = false;
#else
constexpr bool RSS_MEANINGFUL = true;
#endif

// Heartbeats are still answered while another client's input is performed, which took
// `input_ms`: nearly all within a tenth of that, every one within a third. A heartbeat that
// waited behind the input would wait about all of it. Both sides slow down alike on a loaded
// machine or under a sanitizer, so the bounds are shares of a time measured in the same run.
void expect_quick(const std::vector<double> &rtts, double input_ms) {
    ::testing::Test::RecordProperty("heartbeats", std::to_string(rtts.size()));
    ::testing::Test::RecordProperty("input_ms", std::to_string(input_ms));
    ::testing::Test::RecordProperty("p50_ms", std::to_string(percentile(rtts, 0.5)));
    ::testing::Test::RecordProperty("p99_ms", std::to_string(percentile(rtts, 0.99)));
    ::testing::Test::RecordProperty("max_ms", std::to_string(percentile(rtts, 1.0)));
    ASSERT_GE(rtts.size(), 20u) << "the other client's input was over too soon to measure";
    EXPECT_LE(percentile(rtts, 0.99), input_ms / 10)
        << "of " << rtts.size() << " heartbeats, while input took " << input_ms << " ms";
    EXPECT_LE(percentile(rtts, 1.0), input_ms / 3)
        << "of " << rtts.size() << " heartbeats, while input took " << input_ms << " ms";
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// An X client that owns CLIPBOARD and never answers a request for it, as an application that
// hangs does.
class SilentClipboardOwner {
  public:
    explicit SilentClipboardOwner(const std::string &display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        Window window = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
        XSetSelectionOwner(dpy_, clipboard, window, CurrentTime);
        ok_ = XGetSelectionOwner(dpy_, clipboard) == window;
        XSync(dpy_, False);
    }
    ~SilentClipboardOwner() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return ok_; }

  private:
    Display *dpy_ = nullptr;
    bool ok_ = false;
};

class InputWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<InputServer>("", false);
        ASSERT_TRUE(server_->xvfb.ok());
    }
    void start() {
        server_->start("", "DEBUG"); // nothing logged per request
        ASSERT_TRUE(server_->ok()) << server_->log();
        a_ = std::make_unique<SessionPeer>(server_->ports.session);
        b_ = std::make_unique<SessionPeer>(server_->ports.session);
        ASSERT_TRUE(a_->authorize());
        ASSERT_TRUE(b_->authorize());
    }
    void TearDown() override {
        if (server_->server) {
            EXPECT_EQ(server_->server->stop(), 0) << server_->log();
        }
    }

    std::unique_ptr<InputServer> server_;
    std::unique_ptr<SessionPeer> a_, b_;
};

TEST_F(InputWorkerTest, HeartbeatsStayQuickWhileAnotherClientsInputIsPerformed) {
    Recorder rec(server_->display());
    ASSERT_TRUE(rec.ok());
    ASSERT_NO_FATAL_FAILURE(start());
    using Events = std::vector<RecordedEvent>;
    auto presses_of = [](const Events &ev, unsigned long keysym, unsigned modifiers) {
        int n = 0;
        for (const RecordedEvent &e : ev)
            n += e.type == KeyPress && e.keysym == keysym && (e.state & ALL_MODIFIERS) == modifiers;
        return n;
    };
    std::unique_ptr<SilentClipboardOwner> silent;
    struct Case {
        const char *name;
        std::function<std::string()> frames;
        std::function<bool(const Events &)> arrived;
    };
    const Case cases[] = {
        // Each "A" is Shift down, the key, Shift up, with 10 ms pauses: about 6 s in all.
        {"200 capital letters",
         [&] {
             std::string out;
             for (int i = 0; i < 200; ++i)
                 out += a_->request(T_KEYBOARD, key_body('A', 0));
             return out;
         },
         [&](const Events &ev) { return presses_of(ev, XK_A, ShiftMask) == 200; }},
        // Four modifiers down and up around each key: 90 ms of pauses per frame.
        {"20 F1 with four modifiers",
         [&] {
             std::string out;
             for (int i = 0; i < 20; ++i)
                 out += a_->request(T_KEYBOARD, key_body(0xE300, 15));
             return out;
         },
         [&](const Events &ev) { return presses_of(ev, XK_F1, ALL_MODIFIERS) == 20; }},
        // The capture waits for an owner of the clipboard that never answers.
        {"a capture from an application that never copies",
         [&] {
             silent = std::make_unique<SilentClipboardOwner>(server_->display());
             EXPECT_TRUE(silent->ok());
             return a_->request(T_GET);
         },
         [&](const Events &ev) { return presses_of(ev, XK_a, ControlMask) == 1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        std::string frames = c.frames();
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(a_->send(frames));
        std::atomic<bool> performed{false};
        std::thread waiter([&] { performed = a_->sync(30s); });
        std::vector<double> rtts = heartbeats(*b_, [&] { return performed.load(); });
        waiter.join();
        expect_quick(rtts, ms_since(start));
        EXPECT_TRUE(rec.wait_until(c.arrived, 5000)) << server_->log();
        silent.reset();
    }
}

// One client's texts and keys arrive as it sent them, also when a text needs keys the keymap
// lacks and takes longer than the key after it.
TEST_F(InputWorkerTest, OneClientsTextsAndKeysArriveInTheOrderSent) {
    Recorder rec(server_->display());
    ASSERT_TRUE(rec.ok());
    ASSERT_NO_FATAL_FAILURE(start());
    // One statement per frame: each takes the next index.
    std::string frames = a_->request(T_TEXT, mp_str("aé"));
    frames += a_->request(T_KEYBOARD, key_body('b', 0));
    frames += a_->request(T_TEXT, mp_str("ö"));
    frames += a_->request(T_KEYBOARD, key_body('c', 0));
    ASSERT_TRUE(a_->send(frames));
    ASSERT_TRUE(a_->sync()) << server_->log();
    const std::string expected = "aéböc";
    EXPECT_TRUE(rec.wait_until([&](const std::vector<RecordedEvent> &ev) {
        size_t n = 0;
        for (const RecordedEvent &e : ev)
            n += e.type == KeyPress ? e.text.size() : 0;
        return n >= expected.size();
    }));
    rec.wait_quiet();
    EXPECT_EQ(rec.typed_text(), expected) << server_->log();
}

// A client writing large texts as fast as it can is read only as fast as they are typed: the
// server's memory stays put and other clients' heartbeats quick.
TEST_F(InputWorkerTest, FloodOfTextsIsHeldBackWithBoundedMemory) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(a_->send_request(T_TEXT, mp_str("warm")));
    ASSERT_TRUE(a_->sync());
    pid_t pid = server_->server->pid();
    long before = rss_kib(pid);
    ASSERT_GT(before, 0);

    std::atomic<bool> over{false};
    std::atomic<long> most{before};
    std::atomic<size_t> written{0};
    std::thread flood([&] {
        ASSERT_EQ(fcntl(a_->fd(), F_SETFL, fcntl(a_->fd(), F_GETFL) | O_NONBLOCK), 0);
        const std::string text(60 * 1000, 'x');
        std::string pending;
        auto end = std::chrono::steady_clock::now() + 8s;
        auto next_sample = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            if (pending.empty()) pending = a_->request(T_TEXT, mp_str(text));
            pollfd p = {a_->fd(), POLLOUT, 0};
            if (poll(&p, 1, 10) == 1) {
                ssize_t n = send(a_->fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    pending.erase(0, static_cast<size_t>(n));
                    written += static_cast<size_t>(n);
                }
            }
            if (std::chrono::steady_clock::now() >= next_sample) {
                most = std::max(most.load(), rss_kib(pid));
                next_sample += 100ms;
            }
        }
        over = true;
    });
    auto start = std::chrono::steady_clock::now();
    std::vector<double> rtts = heartbeats(*b_, [&] { return over.load(); });
    double flooded_ms = ms_since(start);
    flood.join();
    long grown = std::max(most.load(), rss_kib(pid)) - before;
    RecordProperty("rss_growth_kib", std::to_string(grown));
    RecordProperty("bytes_written", std::to_string(written.load()));
    if (RSS_MEANINGFUL) {
        EXPECT_LT(grown, 64 * 1024) << "KiB, after " << written.load() << " bytes written";
    }
    expect_quick(rtts, flooded_ms);
    // Held back: far less than 8 s of an unhindered loopback connection got through.
    EXPECT_LT(written.load(), 200u * 1000 * 1000);
}

// One client with many slow requests waiting (captures from an application that never copies) or
// a thousand modifier chords delays another client's single key by about one of its own requests,
// not by all of them; a third client's heartbeats stay quick meanwhile.
TEST_F(InputWorkerTest, AnotherClientsKeyWaitsForOneRequestNotForAll) {
    Recorder rec(server_->display());
    ASSERT_TRUE(rec.ok());
    ASSERT_NO_FATAL_FAILURE(start());
    SessionPeer c(server_->ports.session);
    ASSERT_TRUE(c.authorize());
    SilentClipboardOwner silent(server_->display());
    ASSERT_TRUE(silent.ok());
    using Clock = std::chrono::steady_clock;
    using Events = std::vector<RecordedEvent>;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    // B's key, from sending it until the display has it (an answer to B would come only after
    // A's next turn: B's own next request waits for that).
    int b_keys = 0;
    auto key_of_b = [&] {
        auto start = Clock::now();
        EXPECT_TRUE(b_->send_request(T_KEYBOARD, key_body('b', 0)));
        ++b_keys;
        EXPECT_TRUE(rec.wait_until(
            [&](const Events &ev) {
                int n = 0;
                for (const RecordedEvent &e : ev)
                    n += e.type == KeyPress && e.keysym == XK_b;
                return n >= b_keys;
            },
            120000));
        return seconds(Clock::now() - start);
    };
    double b_alone = key_of_b();
    struct Case {
        const char *name;
        int count;
    };
    const Case cases[] = {{"30 captures", 30}, {"1,000 chords of four modifiers", 1000}};
    for (const Case &c_ : cases) {
        SCOPED_TRACE(c_.name);
        // One of A's requests alone.
        auto start = Clock::now();
        ASSERT_TRUE(a_->send(c_.count == 30 ? a_->request(T_GET)
                                            : a_->request(T_KEYBOARD, key_body(0xE300, 15))));
        ASSERT_TRUE(a_->sync(30s));
        double a_one = seconds(Clock::now() - start);

        std::string frames;
        auto flood_start = Clock::now();
        for (int i = 0; i < c_.count; ++i)
            frames +=
                c_.count == 30 ? a_->request(T_GET) : a_->request(T_KEYBOARD, key_body(0xE300, 15));
        ASSERT_TRUE(a_->send(frames));
        std::atomic<bool> measured{false};
        double delay = 0;
        std::thread other([&] {
            delay = key_of_b();
            measured = true;
        });
        auto window = Clock::now() + 2s;
        std::vector<double> rtts =
            heartbeats(c, [&] { return measured.load() && Clock::now() > window; });
        other.join();
        RecordProperty(std::string(c_.count == 30 ? "captures" : "chords") + "_b_delay_s",
                       std::to_string(delay));
        RecordProperty(std::string(c_.count == 30 ? "captures" : "chords") + "_a_one_s",
                       std::to_string(a_one));
        // B waits for at most the one request of A being performed; behind A's whole queue it
        // would wait about count times that.
        EXPECT_LT(delay, 2 * (a_one + b_alone))
            << "A's one request " << a_one << " s, B's key alone " << b_alone << " s";
        expect_quick(rtts, ms_since(flood_start));
        // What A still has waiting goes with its connection.
        a_->close();
        a_ = std::make_unique<SessionPeer>(server_->ports.session);
        ASSERT_TRUE(a_->authorize());
        key_of_b(); // once the request A's connection left in progress is done
    }
}

} // namespace
