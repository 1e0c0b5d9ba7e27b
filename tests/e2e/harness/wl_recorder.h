// The project's Wayland test client (zu_wl_recorder) in a WaylandSession: a fullscreen window
// holding the keyboard focus that records pointer, button, axis and key events, and reaches the
// clipboard as an application does. The Wayland counterpart of recorder.h.
//
//   WlRecorder rec(session);
//   ASSERT_TRUE(rec.ok()) << rec.error();       // mapped
//   ASSERT_TRUE(rec.wait_focus());              // once the seat has a keyboard
//   ... post input ...
//   ASSERT_TRUE(rec.wait_until([](const std::vector<WlEvent> &ev) {
//       return count_of(ev, "button") >= 2; }));
//   EXPECT_EQ(rec.typed_text(), "abc");
//   EXPECT_EQ(rec.paste(), "text");              // the clipboard as the client reads it
#pragma once

#include "harness/wayland_session.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// One line of the client: its name and fields (see tests/e2e/wl_recorder/zu_wl_recorder.cpp).
struct WlEvent {
    std::string name; // "motion", "button", "key", ...
    std::vector<std::string> args;

    double number(size_t i) const;    // a numeric field
    std::string text(size_t i) const; // a hex-encoded text field, decoded
};

// Modifier bits of key and modifiers events.
enum { WL_MOD_SHIFT = 1, WL_MOD_CTRL = 2, WL_MOD_ALT = 4, WL_MOD_LOGO = 8 };

struct WlKey {
    bool pressed;
    uint32_t code;    // evdev key code
    uint32_t keysym;  // of the client's keymap and state
    int mods;         // active before the key
    std::string text; // presses: what it types
};

int count_of(const std::vector<WlEvent> &events, const std::string &name);
std::vector<WlKey> keys_of(const std::vector<WlEvent> &events);
// The last pointer position among the events (enter or motion); none before one.
std::optional<std::pair<double, double>> pointer_of(const std::vector<WlEvent> &events);
// Concatenated texts of the key presses.
std::string typed_of(const std::vector<WlEvent> &events);

class WlRecorder {
  public:
    // A seat without input devices (headless sway, mutter) has no keyboard and gives no window
    // the keyboard focus until a keyboard appears, and a window only gets pointer events after
    // the pointer exists; `devices` makes the client hold a virtual keyboard and pointer of its
    // own where the compositor offers them.
    // `slow` makes it read like an application that falls behind (--slow of the client);
    // `late_paste_end_ms` makes it paste as GTK 3 does (--late-paste-end of the client).
    explicit WlRecorder(const WaylandSession &session, bool devices = false, int timeout_ms = 10000,
                        bool slow = false, int late_paste_end_ms = 0);
    ~WlRecorder();
    WlRecorder(const WlRecorder &) = delete;
    WlRecorder &operator=(const WlRecorder &) = delete;

    // The window is mapped ("ready" arrived).
    bool ok() const { return ok_; }
    // Waits until the window has the keyboard focus.
    bool wait_focus(int timeout_ms = 5000) const;
    std::string error() const; // what the client said, for a failure message
    int width() const { return width_; }
    int height() const { return height_; }

    std::vector<WlEvent> events() const;
    std::vector<WlKey> keys() const { return keys_of(events()); }
    std::string typed_text() const; // texts of the key presses, concatenated
    // The last pointer position the client saw (enter or motion); none before one.
    std::optional<std::pair<double, double>> pointer() const;
    void clear();
    bool wait_until(const std::function<bool(const std::vector<WlEvent> &)> &pred,
                    int timeout_ms = 5000) const;
    void wait_quiet(int quiet_ms = 150, int timeout_ms = 3000) const;

    // The clipboard as the client reads it; none when empty or unreadable.
    std::optional<std::string> paste();
    // Puts text on the clipboard from the client; true once done.
    bool copy(const std::string &text);
    // The text that Control+C or Control+Insert in the window copies.
    bool select(const std::string &text);
    // A round trip of the client with its compositor: false once its connection is gone.
    bool sync();

  private:
    void reader();
    bool command(const std::string &line, const std::string &answer, WlEvent *reply);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool ok_ = false;
    int width_ = 0, height_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<WlEvent> events_;
    std::vector<WlEvent> replies_; // answers to commands, not cleared by clear()
    std::string stray_;            // lines that are not events, kept for error()
    bool ended_ = false;
};
