#include "net/session.h"
#include "net/session_internal.h"

#include "harness/wire.h"
#include "harness/temp_dir.h"
#include "core/clients.h"
#include "core/logger.h"
#include "wire/protocol.h"
#include "core/server_context.h"

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The server the units under test are handed, as the process entry makes one.
zu_server_context_t server_context;

// The session read loop over one end of a socketpair, on a private event loop that stands in
// for the server's; the test writes frames into the other end.
class SessionReadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_path_ = dir_.file("session.log");
        zu_logger_config_t log_config{ZU_LOG_TRACE, log_path_.c_str(), 0, 0, 1u << 20, 1};
        ASSERT_NE(zu_logger_init(&log_config), nullptr);
        server_context.base = event_base_new();
        ASSERT_NE(server_context.base, nullptr);
        zu_client_manager_init(&server_context.clients);
        server_context.session = zu_session_create(&server_context);
        ASSERT_NE(server_context.session, nullptr);

        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer_ = fds[1];
        bufferevent *bev =
            bufferevent_socket_new(server_context.base, fds[0], BEV_OPT_CLOSE_ON_FREE);
        ASSERT_NE(bev, nullptr);
        client_ = zu_client_create(&server_context.clients, fds[0], bev);
        ASSERT_NE(client_, nullptr);
        zu_session_serve(server_context.session, client_);
    }

    void TearDown() override {
        zu_session_destroy(server_context.session);
        server_context.session = nullptr;
        zu_client_manager_cleanup(&server_context.clients);
        event_base_free(server_context.base);
        server_context.base = nullptr;
        close(peer_);
        zu_logger_destroy(zu_logger_current());
    }

    void run_loop() {
        for (int i = 0; i < 5; ++i)
            event_base_loop(server_context.base, EVLOOP_NONBLOCK);
    }

    // Everything the server wrote to the peer so far, and whether it has closed its end.
    std::string received(bool *closed) {
        std::string bytes;
        char buf[256];
        *closed = false;
        for (;;) {
            ssize_t got = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0) {
                bytes.append(buf, static_cast<size_t>(got));
                continue;
            }
            *closed = got == 0;
            break;
        }
        return bytes;
    }

    std::string log() const { return TempDir::read(log_path_); }

    TempDir dir_;
    std::string log_path_;
    int peer_ = -1;
    zu_client_t *client_ = nullptr;
};

TEST_F(SessionReadTest, AnswersEveryFrameOfOneReadInOrder) {
    const std::string authorize_1_1 = bytes({0x92, 0x01, 0x01});
    std::string sent = frame(0, HEARTBEAT, 1, 1) + frame(0, AUTHORIZE, 1, 2, authorize_1_1) +
                       frame(0, HEARTBEAT, 1, 3);
    ASSERT_EQ(write(peer_, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    run_loop();
    bool closed = false;
    std::string answer = received(&closed);
    EXPECT_FALSE(closed);
    // heartbeat 1 (13 bytes), the authorize answer, heartbeat 3 (13 bytes)
    ASSERT_GT(answer.size(), 26u);
    EXPECT_EQ(answer.substr(0, 13), std::string("\0\0\0\x09\0\0\0\x05\x94\x00\x0b\x02\x01", 13));
    EXPECT_EQ(static_cast<uint8_t>(answer[13 + 10]), 10); // type of the second answer
    EXPECT_EQ(answer.substr(answer.size() - 13),
              std::string("\0\0\0\x09\0\0\0\x05\x94\x00\x0b\x02\x03", 13));
    EXPECT_TRUE(zu_client_is_authorized(client_));
}

} // namespace
