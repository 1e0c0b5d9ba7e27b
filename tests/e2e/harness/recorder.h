// An X client that records the input arriving on a display: one window covering the whole
// screen, mapped without a window manager, holding the input focus. A thread records every key
// press and release (keycode, keysym, modifier state and, for presses, the text the key types),
// button press and release (button, state, position) and pointer motion (root position).
//
//   Recorder rec(xvfb.display());
//   ASSERT_TRUE(rec.ok());                 // mapped and focused
//   ... post input ...
//   ASSERT_TRUE(rec.wait_until([](const std::vector<RecordedEvent> &ev) {
//       return count_of(ev, ButtonRelease) >= 1; }));
//   EXPECT_EQ(rec.typed_text(), "abc");
//
// Texts come from Xutf8LookupString when an input method can be opened, else from
// XLookupString with Unicode keysyms decoded; Return types "\r", Tab "\t", BackSpace "\b".
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedEvent {
    int type = 0;             // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
    unsigned keycode = 0;     // keys
    unsigned long keysym = 0; // keys: the keysym of the event's state (NoSymbol when none)
    std::string text;         // KeyPress: UTF-8 text the key types (may be empty)
    unsigned button = 0;      // buttons: X button number
    unsigned state = 0;       // modifier and button mask before the event
    int x = 0, y = 0;         // root coordinates
};

// Number of events of the type.
int count_of(const std::vector<RecordedEvent> &events, int type);

class Recorder {
  public:
    explicit Recorder(const std::string &display);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // The window is mapped and has the focus.
    bool ok() const { return ok_; }
    std::vector<RecordedEvent> events() const;
    // Events of one type only.
    std::vector<RecordedEvent> events_of(int type) const;
    // Concatenated texts of the key presses.
    std::string typed_text() const;
    void clear();
    // Waits until pred holds for the events recorded so far; false after timeout_ms.
    bool wait_until(const std::function<bool(const std::vector<RecordedEvent> &)> &pred,
                    int timeout_ms = 5000) const;
    // Waits until the events stop changing for quiet_ms (or timeout_ms passes).
    void wait_quiet(int quiet_ms = 100, int timeout_ms = 3000) const;

  private:
    void run();

    struct impl;
    impl *x_ = nullptr;
    bool ok_ = false;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    bool stop_ = false;
};
