// The input worker in process over the trace backend: each client's order and the turns across
// clients and transports, answers that go only to connections still open, the bounds that pause
// a session and drop datagrams (slow requests sooner), a closed connection's waiting requests,
// and a stop with requests still waiting.
#include "input/worker.h"

#include "harness/wire.h"
#include "input_trace.h"
#include "log_capture.h"
#include "native_input.h"
#include "core/clients.h"
#include "core/server_context.h"
#include "handlers/dispatch.h"
#include "net/session.h"
#include "net/session_internal.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The server the units under test are handed, as the process entry makes one.
zu_server_context_t server_context;

// Holds the worker inside a request until released, so that work piles up behind it.
struct Gate {
    static zu_event_t *hold(zu_server_context_t *, zu_client_t *, bufferevent *,
                            const zu_event_t *) {
        entered = true;
        while (!open.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return nullptr;
    }
    static inline std::atomic<bool> open{false};
    static inline std::atomic<bool> entered{false};
};

// The server context with a loop, a registry and a running worker, as the server's start sets
// them up; session clients over socketpairs whose other ends the test keeps.
class InputWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        InputTrace::instance();
        server_context.base = event_base_new();
        ASSERT_NE(server_context.base, nullptr);
        zu_client_manager_init(&server_context.clients);
        server_context.session = zu_session_create(&server_context);
        ASSERT_NE(server_context.session, nullptr);
        server_context.worker = zu_worker_create(&server_context, server_context.base);
        ASSERT_NE(server_context.worker, nullptr);
    }

    void TearDown() override {
        Gate::open = true;
        zu_worker_destroy(server_context.worker);
        server_context.worker = nullptr;
        zu_session_destroy(server_context.session);
        server_context.session = nullptr;
        zu_client_manager_cleanup(&server_context.clients);
        event_base_free(server_context.base);
        server_context.base = nullptr;
        for (int fd : peers_)
            close(fd);
    }

    // An authorized client whose session reads frames like the server's.
    zu_client_t *connect() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
        peers_.push_back(fds[1]);
        bufferevent *bev =
            bufferevent_socket_new(server_context.base, fds[0], BEV_OPT_CLOSE_ON_FREE);
        zu_client_t *client =
            bev ? zu_client_create(&server_context.clients, fds[0], bev) : nullptr;
        if (!client) return nullptr;
        zu_client_set_state(client, ZU_CONNECTION_READY);
        zu_session_serve(server_context.session, client);
        return client;
    }

    // Runs the loop until pred holds; false after five seconds.
    bool run_until(const std::function<bool()> &pred) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            event_base_loop(server_context.base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Whatever the peer of a session has received so far.
    static std::string received(int peer) {
        std::string bytes;
        char buf[4096];
        ssize_t got;
        while ((got = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            bytes.append(buf, static_cast<size_t>(got));
        return bytes;
    }

    // A decoded request as the front ends make it; the text body is heap-owned like theirs.
    static zu_event_t request(const zu_client_t *client, uint32_t type, uint32_t index,
                              const std::string &body = "") {
        zu_event_t event = {};
        event.type = type;
        event.kind = KIND_REQUEST;
        event.index = index;
        event.uid = client->uid;
        zu_decode_body(reinterpret_cast<const uint8_t *>(body.data()), body.size(), &event);
        return event;
    }

    // Hands a request over as the session (source null) or the command server would.
    static void send(zu_client_t *client, uint32_t type, uint32_t index, const std::string &body,
                     const sockaddr_in *source = nullptr) {
        zu_event_t event = request(client, type, index, body);
        zu_event_t *answer = zu_handler_dispatch(&server_context, source ? nullptr : client->bev,
                                                 &event, client, source, &zu_session_reply);
        EXPECT_EQ(answer, nullptr);
        zu_event_release(&event);
        zu_worker_flush(server_context.worker);
    }

    static bool idle(const zu_client_t *client) { return client->queued_requests == 0; }

    LogCapture log_;
    std::vector<int> peers_;
};

sockaddr_in loopback() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A left button release: a request the worker performs without pauses (a click holds its button).
const std::string kReleaseLeft = bytes({0x92, 0x00, 0x01});
const std::string kNoOperation = bytes({0x92, 0x00, 0x00});
const std::string kReturn = bytes({0x93, 0xcd, 0xe2, 0x22, 0x02, 0x00});

TEST_F(InputWorkerTest, PerformsEachClientsRequestsInOrderAcrossTransports) {
    zu_client_t *a = connect();
    zu_client_t *b = connect();
    ASSERT_TRUE(a && b);
    sockaddr_in from = loopback();
    TraceMark mark;
    send(a, INPUT_TEXT, 1, mp_str("eins"));
    send(b, MOUSE_CLICK, 1, kReleaseLeft, &from);
    send(a, KEYBOARD, 2, kReturn);
    send(b, INPUT_TEXT, 2, mp_str("zwei"), &from);
    send(a, INPUT_TEXT, 3, mp_str("drei"));
    send(b, KEYBOARD, 3, kReturn);
    ASSERT_TRUE(run_until([&] { return idle(a) && idle(b); }));
    EXPECT_EQ(mark.posted(),
              (std::vector<std::string>{"text \"eins\"", "button 0 release", "key vk 36 click",
                                        "text \"zwei\"", "text \"drei\"", "key vk 36 click"}));
    EXPECT_EQ(a->ref_count, 1);
    EXPECT_EQ(b->ref_count, 1);
}

// A text body is handed over by its pointer: the caller's record no longer holds it.
TEST_F(InputWorkerTest, TextBodiesAreHandedOverNotCopied) {
    zu_client_t *a = connect();
    ASSERT_NE(a, nullptr);
    zu_event_t event = request(a, INPUT_TEXT, 1, mp_str("übergeben"));
    ASSERT_EQ(event.tag, ZU_BODY_TEXT);
    char *text = event.body.text;
    ASSERT_NE(text, nullptr);
    TraceMark mark;
    EXPECT_EQ(zu_handler_dispatch(&server_context, a->bev, &event, a, nullptr), nullptr);
    EXPECT_EQ(event.body.text, nullptr);
    zu_event_release(&event);
    zu_worker_flush(server_context.worker);
    ASSERT_TRUE(run_until([&] { return idle(a); }));
    EXPECT_EQ(mark.posted(), std::vector<std::string>{"text \"übergeben\""});
}

// INPUT_GET is answered on its connection once performed; a connection that closed meanwhile
// gets nothing, and its record goes once the worker is done with it.
TEST_F(InputWorkerTest, AnswersGoOnlyToConnectionsStillOpen) {
    ASSERT_EQ(ni_clipboard_set("Auswahl"), 0);
    zu_client_t *open = connect();
    zu_client_t *gone = connect();
    ASSERT_TRUE(open && gone);
    int open_peer = peers_[0], gone_peer = peers_[1];
    uint32_t gone_uid = gone->uid;
    send(gone, INPUT_GET, 1, "");
    send(open, INPUT_GET, 4, "");
    zu_session_close(gone->bev); // as if the peer had closed before the answer
    // No application copies here: the answer is empty, never the clipboard's older text.
    std::string answer = frame(open->uid, INPUT_GET, 2, 4, mp_str(""));
    std::string got;
    ASSERT_TRUE(run_until([&] {
        got += received(open_peer);
        return got.size() >= answer.size();
    }));
    EXPECT_EQ(hex(got), hex(answer));
    EXPECT_EQ(received(gone_peer), "");
    EXPECT_EQ(zu_client_find_by_uid(&server_context.clients, gone_uid), nullptr);
    EXPECT_EQ(server_context.clients.count, 1u);
}

// A session whose client has the most requests waiting is read no further; its frames wait in
// the connection, and once the worker has caught up it reads on and nothing is lost.
TEST_F(InputWorkerTest, SessionIsPausedAtTheBoundAndResumedWithoutLoss) {
    zu_client_t *a = connect();
    ASSERT_NE(a, nullptr);
    Gate::open = false;
    zu_event_t held = request(a, MOUSE_STOP, 0);
    ASSERT_EQ(zu_worker_submit(server_context.worker, Gate::hold, a, &held, nullptr), 0);
    zu_worker_flush(server_context.worker);

    const int total = 1500;
    std::string frames;
    for (int i = 1; i <= total; ++i)
        frames += frame(a->uid, MOUSE_CLICK, 1, static_cast<uint32_t>(i), kReleaseLeft);
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < frames.size()) {
            ssize_t n = write(peers_[0], frames.data() + sent, frames.size() - sent);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    });
    ASSERT_TRUE(run_until([&] { return a->state == ZU_CONNECTION_PAUSED; }));
    EXPECT_EQ(a->queued_requests, ZU_INPUT_CLIENT_REQUESTS);
    EXPECT_FALSE(zu_worker_has_room(server_context.worker, a));
    // Nothing more is taken from the connection while paused.
    for (int i = 0; i < 20; ++i)
        event_base_loop(server_context.base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    EXPECT_EQ(a->queued_requests, ZU_INPUT_CLIENT_REQUESTS);
    EXPECT_EQ(a->last_index, ZU_INPUT_CLIENT_REQUESTS - 1);

    TraceMark mark;
    Gate::open = true;
    ASSERT_TRUE(run_until([&] { return a->last_index == total && idle(a); })) << a->last_index;
    writer.join();
    EXPECT_NE(a->state, ZU_CONNECTION_PAUSED);
    EXPECT_EQ(mark.posted(), std::vector<std::string>(total, "button 0 release"));
    EXPECT_EQ(a->ref_count, 1);
}

// A datagram beyond the bound is dropped without using its index. The first drop is told at
// once, and every later one within the second after that in one WARN when the second is over.
TEST_F(InputWorkerTest, DatagramsBeyondTheBoundAreDroppedAndCounted) {
    zu_client_t *a = connect();
    ASSERT_NE(a, nullptr);
    Gate::open = false;
    zu_event_t held = request(a, MOUSE_STOP, 0);
    ASSERT_EQ(zu_worker_submit(server_context.worker, Gate::hold, a, &held, nullptr), 0);
    zu_worker_flush(server_context.worker);
    sockaddr_in from = loopback();
    uint32_t index = 1;
    while (a->queued_requests < ZU_INPUT_CLIENT_REQUESTS)
        send(a, MOUSE_CLICK, index++, kReleaseLeft, &from);
    for (int i = 0; i < 1999; ++i)
        send(a, MOUSE_CLICK, index + static_cast<uint32_t>(i), kReleaseLeft, &from);
    EXPECT_EQ(a->queued_requests, ZU_INPUT_CLIENT_REQUESTS);
    EXPECT_EQ(a->last_index, index - 1);
    std::string tail = " datagrams (the last of client " + std::to_string(a->uid) + ")";
    EXPECT_EQ(log_.count("[WARN] Input waits too long: dropped 1" + tail), 1);
    ASSERT_TRUE(run_until([&] {
        return log_.count("[WARN] Input waits too long: dropped 1998" + tail) == 1;
    })) << log_.lines().size();
    Gate::open = true;
    ASSERT_TRUE(run_until([&] { return idle(a); }));
    send(a, MOUSE_CLICK, index, kReleaseLeft, &from);
    EXPECT_EQ(a->last_index, index);
    ASSERT_TRUE(run_until([&] { return idle(a); }));
}

// The worker takes one request of each client in turn: a client with much waiting delays
// another's key by one request. Each client's own requests keep their order.
TEST_F(InputWorkerTest, ClientsTakeTurns) {
    zu_client_t *a = connect();
    zu_client_t *b = connect();
    zu_client_t *c = connect();
    ASSERT_TRUE(a && b && c);
    Gate::open = false;
    Gate::entered = false;
    zu_event_t held = request(a, MOUSE_STOP, 0);
    ASSERT_EQ(zu_worker_submit(server_context.worker, Gate::hold, a, &held, nullptr), 0);
    zu_worker_flush(server_context.worker);
    // Once the worker is inside the held request, `a` has no turn taken yet.
    ASSERT_TRUE(run_until([] { return Gate::entered.load(); }));
    for (uint32_t i = 1; i <= 4; ++i)
        send(a, INPUT_TEXT, i, mp_str("a" + std::to_string(i)));
    send(b, KEYBOARD, 1, kReturn);
    send(c, INPUT_TEXT, 1, mp_str("c1"));
    send(c, INPUT_TEXT, 2, mp_str("c2"));
    TraceMark mark;
    Gate::open = true;
    ASSERT_TRUE(run_until([&] { return idle(a) && idle(b) && idle(c); }));
    EXPECT_EQ(mark.posted(), (std::vector<std::string>{"text \"a1\"", "key vk 36 click",
                                                       "text \"c1\"", "text \"a2\"", "text \"c2\"",
                                                       "text \"a3\"", "text \"a4\""}));
}

// INPUT_GET and CONTROL wait for applications and scripts: a client may have only a few of them
// waiting (here CONTROL 0, which does nothing and is answered). Beyond that a datagram is dropped and a session is read no further, while other
// clients' requests are still taken.
TEST_F(InputWorkerTest, SlowRequestsAreBoundedPerClient) {
    zu_client_t *a = connect();
    zu_client_t *b = connect();
    ASSERT_TRUE(a && b);
    Gate::open = false;
    zu_event_t held = request(b, MOUSE_STOP, 0);
    ASSERT_EQ(zu_worker_submit(server_context.worker, Gate::hold, b, &held, nullptr), 0);
    zu_worker_flush(server_context.worker);
    sockaddr_in from = loopback();
    for (uint32_t i = 1; i <= ZU_INPUT_CLIENT_SLOW + 2; ++i)
        send(a, CONTROL, i, kNoOperation, &from);
    EXPECT_EQ(a->queued_slow, ZU_INPUT_CLIENT_SLOW);
    EXPECT_EQ(a->last_index, ZU_INPUT_CLIENT_SLOW);
    EXPECT_TRUE(zu_worker_has_room(server_context.worker, a, MOUSE_CLICK));

    // Over the session: the frame after the bound stays in the connection.
    std::string frames;
    for (uint32_t i = 10; i < 13; ++i)
        frames += frame(a->uid, CONTROL, 1, i, kNoOperation);
    ASSERT_EQ(write(peers_[0], frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
    ASSERT_TRUE(run_until([&] { return a->state == ZU_CONNECTION_PAUSED; }));
    EXPECT_EQ(a->last_index, ZU_INPUT_CLIENT_SLOW);
    EXPECT_TRUE(zu_worker_has_room(server_context.worker, b, INPUT_GET));
    Gate::open = true;
    ASSERT_TRUE(run_until([&] { return a->last_index == 12 && idle(a); })) << a->last_index;
    EXPECT_NE(a->state, ZU_CONNECTION_PAUSED);
    EXPECT_EQ(a->queued_slow, 0u);
}

// A closed connection's waiting requests are dropped, however many: only the release of what it
// holds is performed, on the worker, even when the client had its bound waiting.
TEST_F(InputWorkerTest, ClosedConnectionKeepsOnlyItsRelease) {
    zu_client_t *a = connect();
    zu_client_t *b = connect();
    ASSERT_TRUE(a && b);
    send(a, MOUSE_CLICK, 1, bytes({0x92, 0x00, 0x00})); // left button down
    ASSERT_TRUE(run_until([&] { return idle(a); }));
    Gate::open = false;
    zu_event_t held = request(b, MOUSE_STOP, 0);
    ASSERT_EQ(zu_worker_submit(server_context.worker, Gate::hold, b, &held, nullptr), 0);
    zu_worker_flush(server_context.worker);
    for (uint32_t i = 2; a->queued_requests < ZU_INPUT_CLIENT_REQUESTS; ++i)
        send(a, INPUT_TEXT, i, mp_str("never"));
    EXPECT_FALSE(zu_worker_has_room(server_context.worker, a));
    TraceMark mark;
    zu_session_close(a->bev);
    Gate::open = true;
    ASSERT_TRUE(run_until([&] { return server_context.clients.count == 1 && idle(b); }));
    EXPECT_EQ(mark.posted(), std::vector<std::string>{"button 0 release"});
}

// A stop drops what still waits: no text leaks, nothing is answered, references go.
TEST_F(InputWorkerTest, StopDropsWaitingRequests) {
    zu_client_t *a = connect();
    ASSERT_NE(a, nullptr);
    Gate::open = false;
    zu_event_t held = request(a, MOUSE_STOP, 0);
    ASSERT_EQ(zu_worker_submit(server_context.worker, Gate::hold, a, &held, nullptr), 0);
    zu_worker_flush(server_context.worker);
    send(a, INPUT_TEXT, 1, mp_str("never typed"));
    send(a, INPUT_GET, 2, "");
    EXPECT_EQ(a->ref_count, 4);
    TraceMark mark;
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Gate::open = true;
    });
    zu_worker_destroy(server_context.worker);
    server_context.worker = nullptr;
    opener.join();
    EXPECT_EQ(a->ref_count, 1);
    EXPECT_EQ(a->queued_requests, 0u);
    EXPECT_EQ(a->queued_text, 0u);
    EXPECT_EQ(mark.posted(), std::vector<std::string>{});
    EXPECT_EQ(received(peers_[0]), "");
}

} // namespace
