// The pointer, keyboard and text handlers in process over the trace backend: the body checks a
// wire frame cannot reach (the decoders always give full records), a client without a filter,
// and the exact key sequence of INPUT_GET.
#include "handlers/dispatch_internal.h"

#include "harness/event.h"
#include "input_trace.h"
#include "log_capture.h"
#include "native_input.h"
#include "core/clients.h"
#include "handlers/mouse_filter.h"
#include "handlers/mouse_throttle.h"
#include "core/server_context.h"

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The server the units under test are handed, as the process entry makes one.
zu_server_context_t server_context;

class InputHandlers : public ::testing::Test {
  protected:
    void SetUp() override {
        InputTrace::instance();
        base_ = event_base_new();
        ASSERT_NE(base_, nullptr);
        zu_client_manager_init(&server_context.clients);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer_ = fds[1];
        bufferevent *bev = bufferevent_socket_new(base_, fds[0], BEV_OPT_CLOSE_ON_FREE);
        client_ = zu_client_create(&server_context.clients, fds[0], bev);
        ASSERT_NE(client_, nullptr);
        zu_mouse_throttle_reset(&server_context.mouse_throttle);
    }
    void TearDown() override {
        zu_client_manager_cleanup(&server_context.clients);
        close(peer_);
        event_base_free(base_);
    }

    zu_event_t event(uint32_t type) { return test_event(type, 1, client_->uid); }
    template <typename Record> zu_event_t event(uint32_t type, const Record &record) {
        return test_event(type, 1, client_->uid, record);
    }

    LogCapture log_;
    event_base *base_ = nullptr;
    int peer_ = -1;
    zu_client_t *client_ = nullptr;
};

// Another type's record in the body (a frame cannot carry one: the decoder of the type makes the
// record).
TEST_F(InputHandlers, BodiesOfTheWrongSizeAreRefused) {
    struct Case {
        zu_event_handler_t handler;
        zu_event_t event;
        const char *line;
    };
    const Case cases[] = {
        {zu_handler_mouse_move, event(MOUSE_MOVE, zu_keyboard_request_t{1000, 1, 0}),
         "[ERROR] Invalid mouse move parameter size"},
        {zu_handler_mouse_click, event(MOUSE_CLICK, zu_session_option_request_t{1.0f}),
         "[ERROR] Invalid mouse click parameter size"},
        {zu_handler_mouse_scroll, event(MOUSE_SCROLL, zu_keyboard_request_t{1000, 1, 0}),
         "[ERROR] Invalid mouse scroll parameter size"},
        {zu_handler_keyboard, event(KEYBOARD, zu_move_t{'a', 2}),
         "[ERROR] Invalid keyboard parameter size: 8"},
    };
    TraceMark mark;
    for (const Case &c : cases) {
        const zu_event_t &e = c.event;
        EXPECT_EQ(c.handler(&server_context, client_, nullptr, &e), nullptr);
        EXPECT_EQ(log_.count(c.line), 1) << c.line;
    }
    EXPECT_EQ(zu_handler_mouse_stop(&server_context, client_, nullptr, nullptr), nullptr);
    EXPECT_EQ(log_.count("[ERROR] Invalid mouse stop event"), 1);
    EXPECT_TRUE(mark.posted().empty());
}

// Without a filter the let-out sum is the one step, cut to the bound like a filtered step.
TEST_F(InputHandlers, ClientWithoutFilterMovesByTheSumWithinTheBound) {
    zu_mouse_filter_destroy(client_->mouse_filter);
    client_->mouse_filter = nullptr;
    TraceMark mark;
    zu_move_t moves[] = {{1250, -349}, {900000, -2000000000}};
    for (zu_move_t &m : moves) {
        zu_mouse_throttle_reset(&server_context.mouse_throttle);
        zu_event_t e = event(MOUSE_MOVE, m);
        zu_handler_mouse_move(&server_context, client_, nullptr, &e);
    }
    zu_event_t stop = event(MOUSE_STOP);
    zu_handler_mouse_stop(&server_context, client_, nullptr, &stop);
    EXPECT_EQ(mark.posted(), (std::vector<std::string>{"move rel 13 -3", "move rel 4096 -4096"}));
}

// Select all and copy with Control+A and Control+Insert; the answer is what another application
// copied after those keys, or an empty text when none did, and the clipboard has its previous
// text back either way.
TEST_F(InputHandlers, InputGetAnswersWhatWasCopiedAfterTheKeys) {
    const std::vector<std::string> keys = {
        "key vk 59 press",
        "key char U+0061 click",
        "key vk 114 click",
        "key vk 59 release",
    };
    zu_event_t e = event(INPUT_GET);
    ASSERT_EQ(ni_clipboard_set("vorher"), 0);
    for (bool copies : {false, true}) {
        SCOPED_TRACE(copies);
        TraceMark mark;
        // the other application: it copies 150 ms after the keys, on a clipboard of its own
        std::thread copier([copies] {
            if (!copies) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ni_clipboard_set("Auswahl ✓");
        });
        zu_event_t *answer = zu_handler_input_get(&server_context, client_, nullptr, &e);
        copier.join();
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->type, INPUT_GET);
        EXPECT_EQ(answer->kind, KIND_RESPONSE);
        ASSERT_EQ(answer->tag, ZU_BODY_TEXT);
        EXPECT_STREQ(answer->body.text, copies ? "Auswahl ✓" : "");
        zu_free_event(answer);
        std::vector<std::string> expected = keys;
        if (copies) expected.push_back("clipboard set \"Auswahl ✓\"");
        expected.push_back("button 0 press");
        expected.push_back("button 0 release");
        expected.push_back("clipboard set \"vorher\"");
        EXPECT_EQ(mark.posted(), expected);
        char *now = ni_clipboard_get();
        ASSERT_NE(now, nullptr);
        EXPECT_STREQ(now, "vorher");
        ni_free_string(now);
    }
}

} // namespace
