/*
 * Runs the Wayland test client as a child process and talks to it over two pipes: commands go to
 * its input, and a reader thread splits its output into lines. A line becomes a WlEvent and lands
 * in replies_ when it answers a command, otherwise in events_, so a test can clear the recorded
 * input without losing an answer. mutex_ guards both lists, stray_ and ended_; changed_ wakes the
 * waiting methods after a line and at the end of the output. The free functions take a plain
 * vector, so they also work inside a wait_until predicate.
 */
#include "harness/wl_recorder.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

double WlEvent::number(size_t i) const {
    // A missing field reads as 0, and so does one that is not a number.
    return i < args.size() ? strtod(args[i].c_str(), nullptr) : 0;
}

// "-" stands for the empty text, since fields are split at white space and an empty one would
// vanish. Otherwise two digits make one byte: "6869" gives "hi". An odd last digit is ignored.
static std::string unhex_text(const std::string &hex) {
    std::string out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// The reverse of unhex_text. Hex keeps spaces and newlines in the text from breaking up the
// command line.
static std::string hex_text(const std::string &text) {
    if (text.empty()) return "-";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that a byte such as 0xc3 indexes digits 12 and 3 instead of a negative
    // position.
    for (unsigned char c : text)
        out += digits[c >> 4], out += digits[c & 15];
    return out;
}

std::string WlEvent::text(size_t i) const {
    return i < args.size() ? unhex_text(args[i]) : "";
}

int count_of(const std::vector<WlEvent> &events, const std::string &name) {
    int n = 0;
    for (const WlEvent &e : events)
        n += e.name == name;
    return n;
}

std::vector<WlKey> keys_of(const std::vector<WlEvent> &events) {
    std::vector<WlKey> keys;
    for (const WlEvent &e : events) {
        // A key line has five fields: pressed flag, code, keysym in hexadecimal, modifiers,
        // hex-encoded text. Shorter ones are skipped, because args[0] and args[2] are read without
        // a check below.
        if (e.name != "key" || e.args.size() < 5) continue;
        keys.push_back({e.args[0] == "1", static_cast<uint32_t>(e.number(1)),
                        static_cast<uint32_t>(strtoul(e.args[2].c_str(), nullptr, 16)),
                        static_cast<int>(e.number(3)), e.text(4)});
    }
    return keys;
}

// Lines that answer a command rather than record input.
static bool is_reply(const std::string &name) {
    // A name that command() waits for must be listed here, or its answer goes to events_ and the
    // command runs into its timeout. "copy-failed" is here so that a failed copy ends the wait at
    // once with false.
    return name == "selection" || name == "copied" || name == "copy-failed" || name == "selected" ||
           name == "synced";
}

WlRecorder::WlRecorder(const WaylandSession &session, bool devices, int timeout_ms, bool slow,
                       int late_paste_end_ms) {
    signal(SIGPIPE, SIG_IGN); // a client that died must not end the test with its input pipe
    int in[2], out[2];
    // After a failed pipe, ok_ stays false and pid_, in_ and out_ stay -1, which the destructor
    // accepts.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return;
    }
    std::vector<std::string> argv = {ZU_WL_RECORDER_BIN};
    if (devices) argv.push_back("--devices");
    if (slow) argv.push_back("--slow");
    if (late_paste_end_ms > 0)
        argv.insert(argv.end(), {"--late-paste-end", std::to_string(late_paste_end_ms)});
    pid_ = session.spawn(argv, in[0], out[1]);
    // The child's ends must be closed here: while this process held out[1], the reader would never
    // see the end of the output.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    thread_ = std::thread(&WlRecorder::reader, this);
    // A client that dies early closes its output, which sets ended_ and ends this wait before the
    // timeout.
    ok_ = wait_until([](const std::vector<WlEvent> &ev) { return count_of(ev, "ready") > 0; },
                     timeout_ms);
    // The reader may already be adding further events, so the size is read under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const WlEvent &e : events_)
        if (e.name == "ready")
            width_ = static_cast<int>(e.number(0)), height_ = static_cast<int>(e.number(1));
}

WlRecorder::~WlRecorder() {
    if (in_ >= 0) close(in_); // the client ends when its input ends
    if (pid_ > 0) {
        // Up to 100 checks 10 ms apart give the client about a second to end by itself before it
        // is killed.
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(10000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The reader still uses out_ until it is joined, so the descriptor is closed last.
    if (thread_.joinable()) thread_.join();
    if (out_ >= 0) close(out_);
}

void WlRecorder::reader() {
    std::string buffer;
    char chunk[4096];
    while (true) {
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // One read may hold several lines or only part of one; an incomplete line stays in buffer
        // until the rest arrives.
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::istringstream line(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
            WlEvent e;
            line >> e.name;
            for (std::string field; line >> field;)
                e.args.push_back(field);
            std::lock_guard<std::mutex> lock(mutex_);
            if (is_reply(e.name))
                replies_.push_back(e);
            else
                events_.push_back(e);
            // The message is kept apart from events_ as well, so error() can still report it after
            // clear().
            if (e.name == "error") stray_ += e.args.empty() ? "error" : e.args[0];
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

// The newest focus event decides, so focus gained and lost again counts as no focus. After clear()
// a new focus event is needed.
bool WlRecorder::wait_focus(int timeout_ms) const {
    return wait_until(
        [](const std::vector<WlEvent> &ev) {
            for (auto it = ev.rbegin(); it != ev.rend(); ++it)
                if (it->name == "focus") return it->args == std::vector<std::string>{"1"};
            return false;
        },
        timeout_ms);
}

std::string WlRecorder::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string seen;
    for (const WlEvent &e : events_)
        seen += " " + e.name;
    if (!stray_.empty()) return "test client: " + stray_ + "; events:" + seen;
    return std::string(ended_ ? "test client ended before its window was ready"
                              : "test client window not ready in time") +
           "; events:" + seen;
}

std::vector<WlEvent> WlRecorder::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::string typed_of(const std::vector<WlEvent> &events) {
    std::string out;
    for (const WlKey &k : keys_of(events))
        if (k.pressed) out += k.text;
    return out;
}

std::string WlRecorder::typed_text() const {
    return typed_of(events());
}

std::optional<std::pair<double, double>> pointer_of(const std::vector<WlEvent> &events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->name == "motion" || it->name == "enter")
            return std::make_pair(it->number(0), it->number(1));
    return std::nullopt;
}

std::optional<std::pair<double, double>> WlRecorder::pointer() const {
    return pointer_of(events());
}

// replies_ must stay as it is: command() finds its answer by position in that list.
void WlRecorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

// pred runs with mutex_ held, so it may only look at the vector it is given; calling events() or
// pointer() from it would lock the same mutex again.
bool WlRecorder::wait_until(const std::function<bool(const std::vector<WlEvent> &)> &pred,
                            int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        // The end of the client stops the wait, but the result still depends on pred, which the
        // events may satisfy even then.
        return pred(events_) || ended_;
    }) && pred(events_);
}

// Returns once quiet_ms pass without a new event; an event starts a new period. The deadline is
// checked only between periods, so the call can last up to about quiet_ms longer than timeout_ms.
// Replies wake the wait but do not count as events.
void WlRecorder::wait_quiet(int quiet_ms, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    while (std::chrono::steady_clock::now() < deadline) {
        size_t before = events_.size();
        changed_.wait_for(lock, std::chrono::milliseconds(quiet_ms),
                          [&] { return events_.size() != before; });
        if (events_.size() == before) return;
    }
}

// Only one command may be under way at a time, since the answer is simply the next reply to
// arrive. Another reply than `answer` gives false, with *reply filled in.
bool WlRecorder::command(const std::string &line, const std::string &answer, WlEvent *reply) {
    size_t seen;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the write, so that an answer arriving at once is not missed.
        seen = replies_.size();
    }
    std::string text = line + "\n";
    if (in_ < 0 || write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    bool got = changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return replies_.size() > seen || ended_; });
    if (!got || replies_.size() <= seen) return false;
    *reply = replies_[seen];
    return reply->name == answer;
}

std::optional<std::string> WlRecorder::paste() {
    WlEvent reply;
    // The field "none" means no text, whereas "-" decodes to an empty string and is returned as
    // such.
    if (!command("paste", "selection", &reply) || reply.args.empty() || reply.args[0] == "none")
        return std::nullopt;
    return reply.text(0);
}

bool WlRecorder::copy(const std::string &text) {
    WlEvent reply;
    return command("copy " + hex_text(text), "copied", &reply);
}

bool WlRecorder::select(const std::string &text) {
    WlEvent reply;
    return command("select " + hex_text(text), "selected", &reply);
}

bool WlRecorder::sync() {
    WlEvent reply;
    return command("sync", "synced", &reply);
}
