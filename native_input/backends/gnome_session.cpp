/*
 * Runs a mutter remote-desktop session on a user-bus connection of its own, with an optional
 * screen cast tied to it. gnome_session_open connects, creates the session, links the cast, starts
 * the session and then reads the stream's position; gnome_session_call sends methods to the
 * session, and gnome_session_close stops it and drops the connection. These steps share the bus,
 * path and stream in gnome_session_t, where an empty stream means that no cast is in use.
 */
#include "gnome_session.h"

#include "backend.h"

#include <spdlog/spdlog.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

static constexpr const char *RD_NAME = "org.gnome.Mutter.RemoteDesktop";
static constexpr const char *RD_PATH = "/org/gnome/Mutter/RemoteDesktop";
static constexpr const char *RD_SESSION = "org.gnome.Mutter.RemoteDesktop.Session";
static constexpr const char *SC_NAME = "org.gnome.Mutter.ScreenCast";
static constexpr const char *SC_PATH = "/org/gnome/Mutter/ScreenCast";
static constexpr const char *SC_SESSION = "org.gnome.Mutter.ScreenCast.Session";
static constexpr const char *SC_STREAM = "org.gnome.Mutter.ScreenCast.Stream";

// Reads an object path answer into *out.
static int read_path(sd_bus_message *reply, std::string *out) {
    const char *path = nullptr;
    // The string read belongs to the message, so it is copied before the caller releases the
    // reply.
    if (sd_bus_message_read(reply, "o", &path) < 0 || !path) return -1;
    *out = path;
    return 0;
}

static int create_session(sd_bus *bus, std::string *path, sd_bus_error *err) {
    gnome_message_ptr reply;
    int r =
        sd_bus_call_method(bus, RD_NAME, RD_PATH, RD_NAME, "CreateSession", err, ni_out(reply), "");
    if (r >= 0) r = read_path(reply.get(), path);
    return r < 0 ? -1 : 0;
}

// The "position" entry of the stream's Parameters, where the stream sits in global space.
static void read_stream_position(gnome_session_t *s) {
    gnome_message_ptr owned;
    int r = sd_bus_get_property(s->bus, SC_NAME, s->stream.c_str(), SC_STREAM, "Parameters",
                                nullptr, ni_out(owned), "a{sv}");
    if (r < 0) return;
    sd_bus_message *reply = owned.get();
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char *key = nullptr;
            sd_bus_message_read(reply, "s", &key);
            if (key && strcmp(key, "position") == 0) {
                sd_bus_message_read(reply, "v", "(ii)", &s->stream_x, &s->stream_y);
            } else {
                // An entry has to be read to its end before its container can be exited, so values
                // of other keys are skipped explicitly.
                sd_bus_message_skip(reply, "v");
            }
            sd_bus_message_exit_container(reply);
        }
    }
}

// A screen-cast session linked to the remote-desktop session, recording the primary monitor.
static int link_screen_cast(gnome_session_t *s, sd_bus_error *err) {
    ni_owned_t<char, free> id;
    int r = sd_bus_get_property_string(s->bus, RD_NAME, s->path.c_str(), RD_SESSION, "SessionId",
                                       err, ni_out(id));
    if (r < 0) return -1;
    gnome_message_ptr created, recording;
    std::string cast;
    // The arguments spell a dictionary of one entry: the count 1, the key, the value's type "s",
    // then the value.
    r = sd_bus_call_method(s->bus, SC_NAME, SC_PATH, SC_NAME, "CreateSession", err, ni_out(created),
                           "a{sv}", 1, "remote-desktop-session-id", "s", id.get());
    if (r >= 0) r = read_path(created.get(), &cast);
    if (r >= 0) {
        r = sd_bus_call_method(s->bus, SC_NAME, cast.c_str(), SC_SESSION, "RecordMonitor", err,
                               ni_out(recording), "sa{sv}", "", 0);
        // Written only when every step succeeded, so a failed link leaves the stream as it was.
        if (r >= 0) r = read_path(recording.get(), &s->stream);
    }
    return r < 0 ? -1 : 0;
}

// Ends the session but keeps the bus open, so that another session can be created on it. With the
// path cleared, a second call sends nothing.
static void stop_session(gnome_session_t *s) {
    if (!s->path.empty())
        sd_bus_call_method(s->bus, RD_NAME, s->path.c_str(), RD_SESSION, "Stop", nullptr, nullptr,
                           "");
    s->path.clear();
    s->stream.clear();
}

static void log_error(const char *what, const sd_bus_error *err) {
    if (spdlog::logger *log = ni_logger())
        log->error("{}: {}", what, err->message ? err->message : "no answer");
}

// Asks the bus daemon whether the name has an owner, which does not start the service; any failure
// on the way counts as absent.
bool gnome_remote_desktop_present() {
    ni_owned_t<sd_bus, sd_bus_flush_close_unref> bus;
    int r = sd_bus_open_user(ni_out(bus));
    if (r < 0) return false;
    gnome_message_ptr reply;
    int has = 0;
    r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, ni_out(reply), "s",
                           RD_NAME);
    if (r >= 0) sd_bus_message_read(reply.get(), "b", &has);
    return has != 0;
}

// On failure the bus and any session path stay in *s, so the caller still has to call
// gnome_session_close.
int gnome_session_open(gnome_session_t *s, bool screen_cast, const char **error) {
    sd_bus_error err{};
    if (sd_bus_open_user(&s->bus) < 0) {
        *error = "NoSessionBus";
        return -1;
    }
    if (create_session(s->bus, &s->path, &err) != 0) {
        log_error("mutter's remote desktop cannot be reached", &err);
        sd_bus_error_free(&err);
        *error = "NoRemoteDesktop";
        return -1;
    }
    if (screen_cast && link_screen_cast(s, &err) != 0) {
        log_error("no screen-cast stream for absolute pointer motion", &err);
        // Freeing also resets err, which the Start call below needs: sd-bus expects an unset error
        // to fill.
        sd_bus_error_free(&err);
        s->stream.clear();
    }
    int r = sd_bus_call_method(s->bus, RD_NAME, s->path.c_str(), RD_SESSION, "Start", &err, nullptr,
                               "");
    // A failure with a stream gets one second try with a fresh session and no cast; without a
    // stream it is final. If the new session cannot be created, r keeps the first failure and the
    // check below reports it.
    if (r < 0 && !s->stream.empty()) {
        // A linked screen cast needs PipeWire; without it the session starts without one.
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true)) {
            if (spdlog::logger *log = ni_logger())
                log->error("absolute pointer motion is not available: mutter's screen-cast stream "
                           "did not start ({}); is PipeWire running?",
                           err.message ? err.message : "no answer");
        }
        sd_bus_error_free(&err);
        stop_session(s);
        if (create_session(s->bus, &s->path, &err) == 0)
            r = sd_bus_call_method(s->bus, RD_NAME, s->path.c_str(), RD_SESSION, "Start", &err,
                                   nullptr, "");
    }
    if (r < 0) {
        log_error("mutter's remote-desktop session did not start", &err);
        sd_bus_error_free(&err);
        *error = "RemoteDesktopNotStarted";
        return -1;
    }
    // After the retry the stream is empty, so no position is asked for.
    if (!s->stream.empty()) read_stream_position(s);
    return 0;
}

// Stop has to go out while the connection still exists. The null bus makes a repeated close, or
// one after a failed connect, do nothing.
void gnome_session_close(gnome_session_t *s) {
    if (s->bus) {
        stop_session(s);
        sd_bus_flush_close_unref(s->bus);
    }
    s->bus = nullptr;
}

// The variable arguments follow the sd-bus signature in types: "ub" takes a serial and a flag,
// "a{sv}" with 0 sends an empty dictionary. It blocks until the answer or sd-bus's default timeout
// (the 0 below), and drops the answer's content.
int gnome_session_call(gnome_session_t *s, const char *method, const char *types, ...) {
    va_list ap;
    va_start(ap, types);
    gnome_message_ptr m, reply;
    int r = sd_bus_message_new_method_call(s->bus, ni_out(m), RD_NAME, s->path.c_str(), RD_SESSION,
                                           method);
    if (r >= 0 && types && *types) r = sd_bus_message_appendv(m.get(), types, ap);
    if (r >= 0) r = sd_bus_call(s->bus, m.get(), 0, nullptr, ni_out(reply));
    va_end(ap);
    return r < 0 ? -1 : 0;
}
