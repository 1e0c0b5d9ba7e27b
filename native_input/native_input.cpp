// The library layer: argument checks, the key-identifier table, the per-thread synthesiser and
// clipboard slots, the log writer, and the choice of the backend behind them (ZU_INPUT_BACKEND,
// else by what the session offers).
#include "native_input.h"

#include "backends/backend.h"
#include "backends/pace.h"
#include "backends/wl_common.h"

#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

static std::once_flag INIT_LOGGER;
static std::atomic<spdlog::logger *> g_ni_logger{nullptr};
// The host's receiver of log lines, or null for standard error. Its mutex is held while the
// host's sink runs and while it is changed, so that once ni_set_log_sink returns no record is
// on its way to the old sink (the host may then destroy what its sink writes to). Never freed:
// threads of the library may log while static objects are destroyed.
static std::atomic<void (*)(int, const char *)> g_host_sink{nullptr};
static std::mutex &host_sink_mutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}

spdlog::logger *ni_logger() {
    return g_ni_logger.load(std::memory_order_acquire);
}

#define NI_ERROR(...)                                                                              \
    do {                                                                                           \
        if (spdlog::logger *l_ = ni_logger()) l_->error(__VA_ARGS__);                              \
    } while (0)

#define NI_WARN(...)                                                                               \
    do {                                                                                           \
        if (spdlog::logger *l_ = ni_logger()) l_->warn(__VA_ARGS__);                               \
    } while (0)

// SPDLOG_LEVEL holds either a bare level ("debug") or a list of "logger=level" entries, as
// spdlog's own environment loader reads it; an entry for "native_input" wins over a bare level.
// Unknown level names are ignored; without any, only errors pass.
static spdlog::level::level_enum level_from_env() {
    spdlog::level::level_enum level = spdlog::level::err;
    const char *env = getenv("SPDLOG_LEVEL");
    if (!env) return level;
    bool named = false;
    std::string_view rest(env);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        size_t eq = item.find('=');
        std::string name(eq == std::string_view::npos ? std::string_view() : item.substr(0, eq));
        std::string value(eq == std::string_view::npos ? item : item.substr(eq + 1));
        spdlog::level::level_enum parsed = spdlog::level::from_str(value);
        if (parsed == spdlog::level::off && value != "off") continue;
        if (name == "native_input") {
            level = parsed;
            named = true;
        } else if (name.empty() && !named) {
            level = parsed;
        }
    }
    return level;
}

// SPDLOG_COLOR: "always", "never" or "auto" (the default: colour when standard error is a tty).
static spdlog::color_mode color_from_env() {
    const char *env = getenv("SPDLOG_COLOR");
    if (env && strcmp(env, "always") == 0) return spdlog::color_mode::always;
    if (env && strcmp(env, "never") == 0) return spdlog::color_mode::never;
    return spdlog::color_mode::automatic;
}

namespace {
// Hands each record to the host's sink when one is set, else to the standard error writer.
class routing_sink final : public spdlog::sinks::sink {
  public:
    explicit routing_sink(std::shared_ptr<spdlog::sinks::sink> fallback)
        : fallback_(std::move(fallback)) {}
    void log(const spdlog::details::log_msg &msg) override {
        {
            std::lock_guard<std::mutex> lock(host_sink_mutex());
            if (auto *host = g_host_sink.load(std::memory_order_acquire)) {
                std::string text(msg.payload.data(), msg.payload.size());
                host(static_cast<int>(msg.level), text.c_str());
                return;
            }
        }
        fallback_->log(msg);
    }
    void flush() override { fallback_->flush(); }
    void set_pattern(const std::string &pattern) override { fallback_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        fallback_->set_formatter(std::move(formatter));
    }

  private:
    std::shared_ptr<spdlog::sinks::sink> fallback_;
};
} // namespace

// The writer is a named logger of our own, deliberately not registered with spdlog nor made its
// default, so a host program that uses spdlog keeps its own configuration. It lives until the
// process ends, since thread-local slots may still log while static objects are being destroyed.
static void init_logger() {
    std::call_once(INIT_LOGGER, [] {
        auto sink = std::make_shared<routing_sink>(
            std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color_from_env()));
        auto *logger = new spdlog::logger("native_input", std::move(sink));
        logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v");
        logger->set_level(level_from_env());
        logger->flush_on(spdlog::level::trace);
        g_ni_logger.store(logger, std::memory_order_release);
    });
}

#define NI_DECLARE(synth, clipboard)                                                               \
    extern const ni_synth_ops_t synth;                                                             \
    extern const ni_clipboard_ops_t clipboard;
NI_BACKENDS(NI_DECLARE)
#undef NI_DECLARE

// A backend: its synthesiser and clipboard.
struct ni_backend_t {
    const ni_synth_ops_t *synth;
    const ni_clipboard_ops_t *clipboard;
};

#define NI_ENTRY(synth, clipboard) {&synth, &clipboard},
static const ni_backend_t BACKENDS[] = {NI_BACKENDS(NI_ENTRY)};
#undef NI_ENTRY

static const ni_backend_t *backend_named(std::string_view name) {
    for (const ni_backend_t &b : BACKENDS)
        if (name == b.synth->name) return &b;
    return nullptr;
}

struct ni_choice_t {
    const ni_backend_t *backend = nullptr;
    std::string arg; // after "NAME:"
    std::string why; // why this one, or what the session lacks
};

// Picks by what the session offers: the first backend whose needs a Wayland compositor and the
// session meet (KWin's fake input, mutter's remote desktop, the wlroots virtual devices), else
// the X display.
static ni_choice_t choose_by_session() {
    ni_choice_t choice;
    const char *wayland = getenv("WAYLAND_DISPLAY");
    const char *x_display = getenv("DISPLAY");
    std::string missing;
    if (wayland && *wayland) {
        const char *error = nullptr;
        if (wl_display *dpy = ni_wl_connect(&error)) {
            std::vector<ni_wl_global_t> globals = ni_wl_globals(dpy);
            wl_display_disconnect(dpy);
            for (const ni_backend_t &b : BACKENDS) {
                if (!b.synth->offered) continue;
                std::string has, lacks;
                if (b.synth->offered(globals, &has, &lacks)) {
                    choice.backend = &b;
                    choice.why = std::string("WAYLAND_DISPLAY=") + wayland + " offers" + has;
                    return choice;
                }
                missing +=
                    std::string(missing.empty() ? "" : "; ") + b.synth->name + " needs" + lacks;
            }
            missing = std::string("WAYLAND_DISPLAY=") + wayland + " lacks what a backend needs (" +
                      missing + ")";
        } else {
            missing = std::string("WAYLAND_DISPLAY=") + wayland + " cannot be reached";
        }
    }
    choice.backend = backend_named("x11");
    if (x_display && *x_display) {
        choice.why = std::string("DISPLAY=") + x_display;
        if (!missing.empty()) choice.why += " (" + missing + ")";
    } else {
        choice.why = missing.empty() ? "neither WAYLAND_DISPLAY nor DISPLAY is set"
                                     : missing + ", and DISPLAY is not set";
    }
    return choice;
}

// The backend the program selected (ni_select_backend), empty for none; made on the first use
// and never freed, since thread-local slots choose while static objects are being destroyed.
struct ni_selection_t {
    std::mutex mutex;
    std::string name;
};

static ni_selection_t *selection() {
    static ni_selection_t *s = new ni_selection_t;
    return s;
}

// A backend's name, optionally with ":ARG": the name before the colon.
static std::string_view name_part(std::string_view value) {
    return value.substr(0, value.find(':'));
}

// ZU_INPUT_BACKEND when set and not empty, else what the program selected: x11, wlroots, kde,
// gnome, trace, each optionally ":ARG"; neither, or "auto", chooses by the session. Decided each
// time a slot creates its instance.
static ni_choice_t backend_choice() {
    const char *env = getenv("ZU_INPUT_BACKEND");
    std::string value;
    std::string source;
    if (env && *env) {
        value = env;
        source = "ZU_INPUT_BACKEND=" + value;
    } else {
        ni_selection_t *s = selection();
        std::lock_guard<std::mutex> lock(s->mutex);
        value = s->name;
        source = "selected " + value;
    }
    std::string_view name = name_part(value);
    if (name.empty() || name == "auto") return choose_by_session();
    ni_choice_t c;
    c.backend = backend_named(name);
    if (name.size() < value.size()) c.arg = value.substr(name.size() + 1);
    if (c.backend) {
        c.why = source;
        return c;
    }
    c = choose_by_session();
    c.why = source + " names no backend; " + c.why;
    return c;
}

// ---- whether input reaches the desktop, as the last attempt found it

// What the last attempt to reach the desktop found, kept for ni_status: made on the first use
// and never freed, since the watching thread may outlive static destruction.
struct ni_state_t {
    std::mutex mutex;
    enum { UNKNOWN, AVAILABLE, UNAVAILABLE } kind = UNKNOWN;
    std::string backend; // AVAILABLE: which one
    std::string reason;  // UNAVAILABLE: why
    std::string lost_at; // UNAVAILABLE after a loss: when ("YYYY-MM-DD HH:MM:SS"), else empty
    std::chrono::steady_clock::time_point warned{}; // the last WARN about it
    bool watching = false;                          // a thread retries until it is back
    bool exiting = false;                           // the process ends: no retry any more
    std::condition_variable wake;                   // ends the retry's pause at exit
    std::mutex thread_mutex;                        // guards `watcher`
    std::thread watcher;
};

static ni_state_t *state() {
    static ni_state_t *s = new ni_state_t;
    return s;
}

// While a problem lasts, its WARN is repeated at most this often.
static constexpr auto WARN_REPEAT = std::chrono::minutes(1);
// How often the watching thread retries while input is unavailable.
static constexpr auto WATCH_PERIOD = std::chrono::milliseconds(500);

static void watch_until_back();

// The retry must not be connecting to a display while the process ends (the display libraries'
// own clean-up runs after the exit handlers): at exit it is told to stop and waited for.
static void stop_watcher_at_exit() {
    ni_state_t *s = state();
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->exiting = true;
    }
    s->wake.notify_all();
    std::lock_guard<std::mutex> lock(s->thread_mutex);
    if (s->watcher.joinable()) s->watcher.join();
}

// Starts the retry in place of the one that ended before.
static void start_watcher() {
    ni_state_t *s = state();
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { atexit(stop_watcher_at_exit); });
    std::lock_guard<std::mutex> lock(s->thread_mutex);
    if (s->watcher.joinable()) s->watcher.join(); // it has said it ends
    s->watcher = std::thread(watch_until_back);
}

// Input reaches the desktop through `backend`: one line when it was unavailable before.
static void state_available(const char *backend) {
    ni_state_t *s = state();
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->kind == ni_state_t::UNAVAILABLE) {
        if (spdlog::logger *l = ni_logger())
            l->warn("input reaches the desktop again ({})", backend);
    }
    s->kind = ni_state_t::AVAILABLE;
    s->backend = backend;
    s->reason.clear();
    s->lost_at.clear();
}

// Input does not reach the desktop: one WARN when that starts or its reason changes, then at most
// one a minute; a thread retries in the background until it is back. `lost`: a connection that
// worked broke.
static void state_unavailable(const std::string &reason, bool lost) {
    ni_state_t *s = state();
    bool start_watch = false;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        auto now = std::chrono::steady_clock::now();
        bool news = s->kind != ni_state_t::UNAVAILABLE || (lost && s->lost_at.empty()) ||
                    (!lost && s->lost_at.empty() && s->reason != reason);
        if (news || now - s->warned >= WARN_REPEAT) {
            if (spdlog::logger *l = ni_logger()) {
                if (lost)
                    l->warn("lost the connection to the desktop: {}; input resumes when it is back",
                            reason);
                else
                    l->warn("input cannot reach the desktop{}: {}", news ? "" : " still", reason);
            }
            s->warned = now;
        }
        if (lost || s->kind != ni_state_t::UNAVAILABLE || s->lost_at.empty()) {
            if (lost) {
                char stamp[32];
                time_t t = time(nullptr);
                tm local;
                localtime_r(&t, &local);
                strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
                s->lost_at = stamp;
            }
            s->reason = reason;
        }
        s->kind = ni_state_t::UNAVAILABLE;
        start_watch = !s->watching && !s->exiting;
        if (start_watch) s->watching = true;
    }
    if (start_watch) start_watcher();
}

// Checks the chosen backend without touching the desktop; 0 or -1 with the reason.
static int probe_choice(std::string *reason, const char **backend) {
    const ni_choice_t choice = backend_choice();
    *backend = choice.backend->synth->name;
    const ni_synth_ops_t *ops = choice.backend->synth;
    std::string why;
    if (!ops->probe || ops->probe(choice.arg.empty() ? nullptr : choice.arg.c_str(), &why) == 0) {
        *reason = choice.why;
        return 0;
    }
    *reason =
        std::string(choice.backend->synth->name) + " cannot start (" + why + "): " + choice.why;
    return -1;
}

// The background retry: probes until the desktop is back, then says so and ends. The next
// request makes the synthesiser anew.
static void watch_until_back() {
    init_logger();
    std::string said; // the last reason told at DEBUG
    while (true) {
        {
            std::unique_lock<std::mutex> lock(state()->mutex);
            if (state()->wake.wait_for(lock, WATCH_PERIOD, [] { return state()->exiting; })) {
                state()->watching = false;
                return;
            }
        }
        std::string reason;
        const char *backend = nullptr;
        int found = probe_choice(&reason, &backend);
        if (found != 0 && reason != said) {
            if (spdlog::logger *l = ni_logger()) l->debug("the desktop is not back: {}", reason);
            said = reason;
        }
        if (found == 0) {
            state_available(backend);
            std::lock_guard<std::mutex> lock(state()->mutex);
            state()->watching = false;
            return;
        }
        ni_state_t *s = state();
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->kind != ni_state_t::UNAVAILABLE) { // back through a request meanwhile
            s->watching = false;
            return;
        }
        if (s->lost_at.empty()) s->reason = reason;
    }
}

// ---- the hang-up watch: a display server that closes a synthesiser's connection is noticed at
// once, not at the next request, so that ni_status is right meanwhile and the next request
// connects anew instead of failing on the dead connection.

namespace {
struct hangup_entry_t {
    int fd;              // the watch's own duplicate of the connection's descriptor
    std::string backend; // for the reason
    std::shared_ptr<std::atomic<bool>> hung;
};

// Made on first use and never freed, as the state above.
struct hangup_watch_t {
    std::mutex mutex;
    std::vector<hangup_entry_t> entries;
    ni_wake_t wake;
    bool running = false;
};
} // namespace

static hangup_watch_t *hangup_watch() {
    static hangup_watch_t *w = new hangup_watch_t;
    return w;
}

// Waits for a hang-up on any watched connection (POLLRDHUP only: the owning thread reads the
// data). A connection that hangs up marks its flag, leaves the watch and makes input unavailable.
static void hangup_watch_run() {
    hangup_watch_t *w = hangup_watch();
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;
    while (true) {
        fds.assign(1, pollfd{w->wake.poll_fd(), POLLIN, 0});
        flags.clear();
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            for (const hangup_entry_t &e : w->entries) {
                fds.push_back({e.fd, POLLRDHUP, 0});
                flags.push_back(e.hung);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[0].revents) w->wake.drain();
        for (size_t i = 1; i < fds.size(); i++) {
            if (!fds[i].revents) continue;
            std::string backend;
            {
                std::lock_guard<std::mutex> lock(w->mutex);
                // only an entry still watched: a removed one's descriptor may be another's now
                auto it =
                    std::find_if(w->entries.begin(), w->entries.end(),
                                 [&](const hangup_entry_t &e) { return e.hung == flags[i - 1]; });
                if (it == w->entries.end()) continue;
                backend = it->backend;
                it->hung->store(true);
                close(it->fd);
                w->entries.erase(it);
            }
            state_unavailable(backend + ": the display server closed the connection", true);
        }
    }
}

// Watches `fd` (not taken over) for a hang-up; the flag turns true when it comes.
static std::shared_ptr<std::atomic<bool>> hangup_watch_add(int fd, const char *backend) {
    hangup_watch_t *w = hangup_watch();
    int own = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (own < 0) return nullptr;
    auto hung = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(w->mutex);
    if (!w->running) {
        if (!w->wake.open()) {
            close(own);
            return nullptr;
        }
        std::thread(hangup_watch_run).detach();
        w->running = true;
    }
    w->entries.push_back({own, backend, hung});
    w->wake.wake();
    return hung;
}

// Stops watching: the watch's duplicate closes now, so the display server sees the connection
// end when its owner closes it.
static void hangup_watch_remove(const std::shared_ptr<std::atomic<bool>> &hung) {
    if (!hung) return;
    hangup_watch_t *w = hangup_watch();
    std::lock_guard<std::mutex> lock(w->mutex);
    auto it = std::find_if(w->entries.begin(), w->entries.end(),
                           [&](const hangup_entry_t &e) { return e.hung == hung; });
    if (it == w->entries.end()) return;
    close(it->fd);
    w->entries.erase(it);
    w->wake.wake();
}

// Something a synthesiser pressed: a key by identity, a key by raw code or a button.
struct ni_held_t {
    enum kind_t { KEY, RAW, BUTTON } kind;
    ni_key_t key; // KEY
    int code;     // RAW code, BUTTON number
    bool operator==(const ni_held_t &o) const {
        return kind == o.kind && code == o.code &&
               (kind != KEY || (key.kind == o.key.kind && key.value == o.key.value));
    }
};

struct synth_slot_t {
    const ni_synth_ops_t *ops = nullptr;
    void *instance = nullptr;
    // What its instance pressed and has not released, in press order, for every backend alike:
    // a thing pressed twice is down once, and one release lets it up.
    std::vector<ni_held_t> held;
    // Turns true when the display server closed the instance's connection.
    std::shared_ptr<std::atomic<bool>> hung;
    ~synth_slot_t() { close(); }

    // Releases what the instance still holds, then destroys it: nothing stays down after us.
    // Of an instance whose connection is gone only the bookkeeping is left to drop.
    void close(bool lost = false) {
        if (!instance) return;
        hangup_watch_remove(hung);
        hung.reset();
        if (lost) held.clear();
        for (const ni_held_t &h : held) {
            if (h.kind == ni_held_t::KEY) ops->key(instance, h.key, NI_RELEASE);
            if (h.kind == ni_held_t::RAW) ops->raw(instance, h.code, NI_RELEASE);
            if (h.kind == ni_held_t::BUTTON) ops->button(instance, h.code, NI_RELEASE);
        }
        held.clear();
        ops->destroy(instance);
        instance = nullptr;
    }
};

// Notes what an operation that went through did to the held set.
static void held_note(synth_slot_t *slot, const ni_held_t &what, int direction) {
    auto it = std::find(slot->held.begin(), slot->held.end(), what);
    if (direction == NI_PRESS && it == slot->held.end()) slot->held.push_back(what);
    if (direction != NI_PRESS && it != slot->held.end()) slot->held.erase(it);
}

struct clipboard_slot_t {
    const ni_clipboard_ops_t *ops = nullptr;
    void *instance = nullptr;
    ~clipboard_slot_t() { close(); }
    void close() {
        if (instance) ops->destroy(instance);
        instance = nullptr;
    }
};

static thread_local synth_slot_t SYNTHESIZER;
static thread_local clipboard_slot_t CLIPBOARD;

// Puts a new instance of the chosen backend's synthesiser or clipboard (`part`) in the slot, in
// place of the one it had; false with *reason saying why not.
template <class Slot, class Ops>
static bool slot_create(Slot *slot, const Ops *ni_backend_t::*part, std::string *reason,
                        const char **backend) {
    const ni_choice_t choice = backend_choice();
    const Ops *ops = choice.backend->*part;
    *backend = choice.backend->synth->name;
    const char *error = "Unknown";
    void *instance = ops->create(choice.arg.empty() ? nullptr : choice.arg.c_str(), &error);
    if (!instance) {
        *reason = std::string(choice.backend->synth->name) + " cannot start (" +
                  (error ? error : "") + "): " + choice.why;
        return false;
    }
    slot->close();
    slot->ops = ops;
    slot->instance = instance;
    return true;
}

static synth_slot_t *synthesizer() {
    synth_slot_t *slot = &SYNTHESIZER;
    if (slot->instance && !(slot->hung && slot->hung->load())) return slot;
    if (slot->instance) {
        // The display server went away since the last request (the watch said so): what the
        // instance held went with its connection, and the clipboard's connection with it.
        slot->close(true);
        CLIPBOARD.close();
    }
    init_logger();
    std::string reason;
    const char *backend = nullptr;
    if (!slot_create(slot, &ni_backend_t::synth, &reason, &backend)) {
        static thread_local std::string said; // told at DEBUG when it changes
        if (reason != said)
            if (spdlog::logger *l = ni_logger()) l->debug("no synthesiser: {}", reason);
        said = reason;
        state_unavailable(reason, false);
        return nullptr;
    }
    if (slot->ops->fd) slot->hung = hangup_watch_add(slot->ops->fd(slot->instance), backend);
    state_available(backend);
    return slot;
}

// After a failed operation: when the synthesiser's connection is gone, says so once and drops it
// (and the thread's clipboard, whose connection went with it); the next request connects again.
static void check_lost(synth_slot_t *slot) {
    if (!slot->instance || !slot->ops->lost) return;
    const char *why = slot->ops->lost(slot->instance);
    if (!why) return;
    std::string reason = std::string(slot->ops->name) + ": " + why;
    slot->close(true);
    CLIPBOARD.close();
    state_unavailable(reason, true);
}

static clipboard_slot_t *clipboard() {
    clipboard_slot_t *slot = &CLIPBOARD;
    if (slot->instance) return slot;
    init_logger();
    std::string reason;
    const char *backend = nullptr;
    if (!slot_create(slot, &ni_backend_t::clipboard, &reason, &backend)) {
        // The synthesiser's state says whether the desktop is there; this is the clipboard's own.
        static std::atomic<int64_t> warned{INT64_MIN};
        int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
        int64_t last = warned.load();
        if ((last == INT64_MIN || now - last >= 60) && warned.compare_exchange_strong(last, now))
            NI_WARN("the clipboard cannot be reached: {}", reason);
        return nullptr;
    }
    return slot;
}

// A text the library takes: strict UTF-8 without NUL.
static bool utf8_valid(const char *text) {
    return ni_utf8_valid(text, strlen(text));
}

#define VK(n)                                                                                      \
    { NI_KEY_VK, n }
#define SYS(n)                                                                                     \
    { NI_KEY_SYS, n }

// Digits and letters are character keys; the named keys carry their macOS virtual key code or
// system key type; every other identifier is rejected.
static constexpr std::array<ni_key_t, NI_KEY_COUNT> make_key_table() {
    struct entry {
        int id;
        ni_key_t key;
    };
    constexpr entry named[] = {
        {NI_KEY_OPTION, VK(58)},
        {NI_KEY_BACKSPACE, VK(51)},
        {NI_KEY_BRIGHTNESS_DOWN, SYS(3)},
        {NI_KEY_BRIGHTNESS_UP, SYS(2)},
        {NI_KEY_CAPS_LOCK, VK(57)},
        {NI_KEY_CONTRAST_UP, SYS(11)},
        {NI_KEY_CONTRAST_DOWN, SYS(12)},
        {NI_KEY_CONTROL, VK(59)},
        {NI_KEY_FORWARD_DELETE, VK(117)},
        {NI_KEY_DOWN_ARROW, VK(125)},
        {NI_KEY_EJECT, SYS(14)},
        {NI_KEY_END, VK(119)},
        {NI_KEY_ESCAPE, VK(53)},
        {NI_KEY_FUNCTION, VK(63)},
        {NI_KEY_HELP, VK(114)},
        {NI_KEY_INSERT, VK(114)},
        {NI_KEY_HOME, VK(115)},
        {NI_KEY_ILLUMINATION_DOWN, SYS(22)},
        {NI_KEY_ILLUMINATION_UP, SYS(21)},
        {NI_KEY_ILLUMINATION_TOGGLE, SYS(23)},
        {NI_KEY_LAUNCHPAD, VK(131)},
        {NI_KEY_LAUNCH_PANEL, SYS(13)},
        {NI_KEY_LEFT_CONTROL, VK(59)},
        {NI_KEY_LEFT_ARROW, VK(123)},
        {NI_KEY_LEFT_SHIFT, VK(56)},
        {NI_KEY_MEDIA_FAST_FORWARD, SYS(19)},
        {NI_KEY_MEDIA_NEXT, SYS(17)},
        {NI_KEY_MEDIA_PLAY_PAUSE, SYS(16)},
        {NI_KEY_MEDIA_PREVIOUS, SYS(18)},
        {NI_KEY_MEDIA_REWIND, SYS(20)},
        {NI_KEY_COMMAND, VK(55)},
        {NI_KEY_MISSION_CONTROL, VK(160)},
        {NI_KEY_LEFT_OPTION, VK(58)},
        {NI_KEY_PAGE_DOWN, VK(121)},
        {NI_KEY_PAGE_UP, VK(116)},
        {NI_KEY_POWER, SYS(6)},
        {NI_KEY_RIGHT_COMMAND, VK(54)},
        {NI_KEY_RIGHT_CONTROL, VK(62)},
        {NI_KEY_RETURN, VK(36)},
        {NI_KEY_RIGHT_ARROW, VK(124)},
        {NI_KEY_RIGHT_OPTION, VK(61)},
        {NI_KEY_RIGHT_SHIFT, VK(60)},
        {NI_KEY_SHIFT, VK(56)},
        {NI_KEY_SPACE, VK(49)},
        {NI_KEY_TAB, VK(48)},
        {NI_KEY_UP_ARROW, VK(126)},
        {NI_KEY_VIDEO_MIRROR, SYS(15)},
        {NI_KEY_VOLUME_DOWN, SYS(1)},
        {NI_KEY_MUTE, SYS(7)},
        {NI_KEY_VOLUME_UP, SYS(0)},
    };
    // F1 to F20
    constexpr uint32_t function_keys[20] = {122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                            103, 111, 105, 107, 113, 106, 64, 79,  80,  90};
    std::array<ni_key_t, NI_KEY_COUNT> table{};
    for (int i = 0; i < 10; i++)
        table[NI_KEY_DIGIT_0 + i] = {NI_KEY_CHAR, uint32_t('0' + i)};
    for (int i = 0; i < 26; i++)
        table[NI_KEY_A + i] = {NI_KEY_CHAR, uint32_t('a' + i)};
    for (int i = 0; i < 20; i++)
        table[NI_KEY_F1 + i] = VK(function_keys[i]);
    for (const entry &e : named)
        table[e.id] = e.key;
    return table;
}

static constexpr std::array<ni_key_t, NI_KEY_COUNT> KEY_TABLE = make_key_table();

static int synth_key(ni_key_t key, int direction) {
    synth_slot_t *slot = synthesizer();
    if (!slot) return -1;
    int r = slot->ops->key(slot->instance, key, direction);
    if (r == 0 || direction != NI_PRESS) held_note(slot, {ni_held_t::KEY, key, 0}, direction);
    if (r != 0) check_lost(slot);
    return r == 0 ? 0 : -1;
}

static int char_key(uint32_t code_point, int direction) {
    return synth_key({NI_KEY_CHAR, code_point}, direction);
}

// The key of an identifier NI_KEY_*; kind NI_KEY_NONE when it names none.
static ni_key_t key_of(int key) {
    if (static_cast<unsigned>(key) >= KEY_TABLE.size()) return {NI_KEY_NONE, 0};
    return KEY_TABLE[static_cast<unsigned>(key)];
}

// Between the paste keys: applications drop a key whose modifier came in the same instant.
static constexpr auto PASTE_KEY_PAUSE = std::chrono::milliseconds(10);
// After an application has taken a pasted text out of its pipe: it may not have handled the
// text's end yet, and input sent at once can reach it first (a GTK terminal put keys typed after
// a paste before the pasted text).
static constexpr auto PASTE_SETTLE = std::chrono::milliseconds(100);
// Held while a thread sends its paste keys, so that another thread's modifier does not come
// between them.
static std::mutex g_paste_keys_mutex;

// Modifier down, key click, modifier up; the modifier is released whenever it was pressed.
// The first failure of key or release, else 0.
static int send_paste_keys(ni_key_t modifier, ni_key_t key) {
    std::lock_guard<std::mutex> lock(g_paste_keys_mutex);
    int result = synth_key(modifier, NI_PRESS);
    if (result != 0) return result;
    std::this_thread::sleep_for(PASTE_KEY_PAUSE);
    int key_result = synth_key(key, NI_CLICK);
    std::this_thread::sleep_for(PASTE_KEY_PAUSE);
    int release_result = synth_key(modifier, NI_RELEASE);
    return key_result != 0 ? key_result : release_result;
}

extern "C" {

int ni_move_mouse(int x, int y, int coordinate) {
    synth_slot_t *slot = synthesizer();
    if (!slot) return -1;
    if (slot->ops->move(slot->instance, x, y, coordinate) == 0) return 0;
    check_lost(slot);
    return -1;
}

int ni_mouse_button(int button, int direction) {
    synth_slot_t *slot = synthesizer();
    if (!slot) return -1;
    int r = slot->ops->button(slot->instance, button, direction);
    if (r == 0 || direction != NI_PRESS)
        held_note(slot, {ni_held_t::BUTTON, {}, button}, direction);
    if (r != 0) check_lost(slot);
    return r == 0 ? 0 : -1;
}

int ni_key_action(int key, int direction) {
    ni_key_t k = key_of(key);
    if (k.kind == NI_KEY_NONE) return -3;
    return synth_key(k, direction);
}

int ni_key_action_with_code(int code, int direction) {
    if (code < 0) return -3;
    return char_key(static_cast<uint32_t>(code) & 0xFF, direction);
}

int ni_key_action_with_platform_code(int code, int direction) {
    synth_slot_t *slot = synthesizer();
    if (!slot) return -1;
    int r = slot->ops->raw(slot->instance, code, direction);
    if (r == 0 || direction != NI_PRESS) held_note(slot, {ni_held_t::RAW, {}, code}, direction);
    if (r != 0) check_lost(slot);
    return r == 0 ? 0 : -1;
}

int ni_key_ascii_action(int ch, int direction) {
    if (ch < 32 || ch > 126) return -3;
    return char_key(static_cast<uint32_t>(ch), direction);
}

int ni_key_unicode_action(int code_point, int direction) {
    if (code_point < 0 || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
        return -3;
    if (code_point == 0) return 0;
    return char_key(static_cast<uint32_t>(code_point), direction);
}

int ni_enter_text(const char *text) {
    if (!text || !utf8_valid(text)) return -3;
    synth_slot_t *slot = synthesizer();
    if (!slot) return -1;
    int r = slot->ops->text(slot->instance, text);
    if (r == NI_TEXT_STALLED) {
        NI_WARN("the focused application has read none of its input for {} s; the rest of the "
                "text is not typed",
                NI_TEXT_STALL_MS / 1000);
        return -4;
    }
    if (r != 0) {
        // Most often the keymap cannot type the text and the caller pastes it instead.
        check_lost(slot);
        if (spdlog::logger *l = ni_logger()) l->debug("the synthesizer did not type the text");
        return -1;
    }
    return 0;
}

char *ni_clipboard_get(void) {
    clipboard_slot_t *slot = clipboard();
    if (!slot) return nullptr;
    std::string text;
    if (slot->ops->get(slot->instance, &text) != 0) return nullptr;
    if (text.find('\0') != std::string::npos) return nullptr;
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (!copy) return nullptr;
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

int ni_clipboard_set(const char *text) {
    if (!text || !utf8_valid(text)) return -3;
    clipboard_slot_t *slot = clipboard();
    if (!slot) return -2;
    return slot->ops->set(slot->instance, text) == 0 ? 0 : -2;
}

void ni_free_string(char *s) {
    free(s);
}

void ni_set_log_sink(void (*sink)(int level, const char *message)) {
    init_logger();
    {
        std::lock_guard<std::mutex> lock(host_sink_mutex());
        g_host_sink.store(sink, std::memory_order_release);
    }
    spdlog::logger *logger = ni_logger();
    if (sink && !getenv("SPDLOG_LEVEL"))
        logger->set_level(spdlog::level::trace);
    else
        logger->set_level(level_from_env());
}

int ni_clipboard_set_wait_fetch(const char *text, int timeout_ms) {
    if (!text || !utf8_valid(text) || timeout_ms < 0) return -3;
    clipboard_slot_t *slot = clipboard();
    if (!slot) return -2;
    if (!slot->ops->set_wait_fetch) return slot->ops->set(slot->instance, text) == 0 ? 1 : -2;
    int result = slot->ops->set_wait_fetch(slot->instance, text, timeout_ms);
    return result < 0 ? -2 : result;
}

} // extern "C"

struct ni_clipboard_content {
    ni_clip_content_t content;
};

extern "C" {

ni_clipboard_content_t *ni_clipboard_save(void) {
    clipboard_slot_t *slot = clipboard();
    if (!slot) return nullptr;
    std::unique_ptr<ni_clipboard_content_t> saved(new (std::nothrow) ni_clipboard_content_t);
    if (!saved) return nullptr;
    if (slot->ops->save) {
        if (slot->ops->save(slot->instance, &saved->content) != 0) return nullptr;
        return saved.release();
    }
    std::string text;
    if (slot->ops->get(slot->instance, &text) == 0)
        saved->content.entries.push_back({"text/plain;charset=utf-8", "", 8, std::move(text)});
    return saved.release();
}

int ni_clipboard_restore(const ni_clipboard_content_t *content) {
    if (!content) return -3;
    clipboard_slot_t *slot = clipboard();
    if (!slot) return -2;
    if (slot->ops->restore)
        return slot->ops->restore(slot->instance, content->content) == 0 ? 0 : -2;
    // only its text can go back, and an empty clipboard cannot be given up
    if (content->content.entries.empty()) return 0;
    const std::string &text = content->content.entries.front().data;
    if (text.find('\0') != std::string::npos || !ni_utf8_valid(text.data(), text.size())) return -2;
    return slot->ops->set(slot->instance, text.c_str()) == 0 ? 0 : -2;
}

void ni_clipboard_content_free(ni_clipboard_content_t *content) {
    delete content;
}

char *ni_primary_get(void) {
    clipboard_slot_t *slot = clipboard();
    if (!slot || !slot->ops->get_primary) return nullptr;
    std::string text;
    if (slot->ops->get_primary(slot->instance, &text) != 0) return nullptr;
    if (text.find('\0') != std::string::npos) return nullptr;
    return strdup(text.c_str());
}

int ni_focus_is_terminal(void) {
    clipboard_slot_t *slot = clipboard();
    if (!slot || !slot->ops->focus_is_terminal) return 0;
    return slot->ops->focus_is_terminal(slot->instance) == 1 ? 1 : 0;
}

long ni_clipboard_change_count(void) {
    clipboard_slot_t *slot = clipboard();
    if (!slot || !slot->ops->change_count) return -1;
    long count = slot->ops->change_count(slot->instance);
    return count < 0 ? -1 : count;
}

int ni_clipboard_wait_change(long count, int timeout_ms) {
    clipboard_slot_t *slot = clipboard();
    if (!slot || !slot->ops->wait_change) return -1;
    int result = slot->ops->wait_change(slot->instance, count, timeout_ms < 0 ? 0 : timeout_ms);
    return result < 0 ? -1 : result;
}

int ni_paste_text(const char *text, int modifier, int key, int timeout_ms) {
    ni_key_t mod = key_of(modifier), k = key_of(key);
    if (!text || timeout_ms < 0 || mod.kind == NI_KEY_NONE || k.kind == NI_KEY_NONE) return -3;
    {
        ni_state_t *s = state();
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->kind == ni_state_t::UNAVAILABLE) return -5;
    }
    // Everything the clipboard holds goes back afterwards, an image as much as a text, and an
    // empty clipboard is empty again.
    ni_clipboard_content_ptr saved(ni_clipboard_save());
    int result = ni_clipboard_set_wait_fetch(text, 0);
    if (result < 0) return result;
    result = send_paste_keys(mod, k);
    // The text stays until the application has fetched it: restoring at once would paste the
    // old text into an application that reads the clipboard a little later.
    int fetched = ni_clipboard_set_wait_fetch(text, result == 0 ? timeout_ms : 0);
    if (result == 0 && fetched == 0) std::this_thread::sleep_for(PASTE_SETTLE);
    if (saved) ni_clipboard_restore(saved.get());
    if (result != 0) return result;
    return fetched == 1 ? 1 : 0;
}

int ni_backend_known(const char *name) {
    std::string_view wanted = name_part(name ? name : "");
    return wanted.empty() || wanted == "auto" || backend_named(wanted) ? 1 : 0;
}

const char *ni_backend_names(void) {
    static const std::string names = [] {
        std::string out;
        const size_t count = sizeof BACKENDS / sizeof BACKENDS[0];
        for (size_t i = 0; i < count; i++) {
            if (i > 0) out += i + 1 == count ? " or " : ", ";
            out += BACKENDS[i].synth->name;
        }
        return out;
    }();
    return names.c_str();
}

int ni_select_backend(const char *name) {
    if (!ni_backend_known(name)) return -3;
    ni_selection_t *s = selection();
    std::lock_guard<std::mutex> lock(s->mutex);
    s->name = name ? name : "";
    return 0;
}

const char *ni_backend_name(void) {
    return backend_choice().backend->synth->name; // names are static strings
}

int ni_probe(char *reason, unsigned long size) {
    init_logger();
    std::string text;
    const char *backend = nullptr;
    int r = probe_choice(&text, &backend);
    if (r == 0)
        state_available(backend);
    else
        state_unavailable(text, false);
    if (reason && size > 0) snprintf(reason, size, "%s", text.c_str());
    return r;
}

int ni_status(char *text, unsigned long size) {
    ni_state_t *s = state();
    std::string out;
    int r;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        r = s->kind == ni_state_t::AVAILABLE ? 0 : -1;
        if (s->kind == ni_state_t::AVAILABLE)
            out = "available: " + s->backend;
        else if (s->kind == ni_state_t::UNKNOWN)
            out = "unavailable: not tried yet";
        else if (!s->lost_at.empty())
            out = "unavailable: lost since " + s->lost_at + " (" + s->reason + ")";
        else
            out = "unavailable: " + s->reason;
    }
    if (text && size > 0) snprintf(text, size, "%s", out.c_str());
    return r;
}

} // extern "C"
