/*
 * Calls the dispatcher and the session handlers directly, with no event loop running, and judges
 * them by the returned answer, the client's state and the log text read back from a file. Tests of
 * ordering and access pass a bare client built on the stack to zu_handler_dispatch; tests that
 * need a registry record, a bufferevent or a pointer filter get their client from connect(). The
 * server context is one static object shared by the tests, so the fixture fills it before a test
 * and empties it afterwards. Log checks search the whole file, so tests with several steps empty
 * it before a step. Answers belong to the test, which releases them with zu_free_event.
 */
#include <cmath>
#include "handlers/dispatch.h"
#include "handlers/dispatch_internal.h"
#include "handlers/mouse_filter.h"

#include "harness/event.h"
#include "harness/temp_dir.h"
#include "core/clients.h"
#include "core/logger.h"
#include "core/server_context.h"

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The server the units under test are handed, as the process entry makes one.
zu_server_context_t server_context;

// The dispatcher and the session handlers with a TRACE log in a file, the server context's
// registry and addresses set up as the server start would, and a private event loop for the
// connections of registry clients.
class HandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_path_ = dir_.file("handler.log");
        // The config takes a pointer into log_path_, which is a fixture member, so the path text
        // lives as long as the test.
        zu_logger_config_t log_config{ZU_LOG_TRACE, log_path_.c_str(), 0, 0, 1u << 20, 1};
        ASSERT_NE(zu_logger_init(&log_config), nullptr);
        base_ = event_base_new();
        ASSERT_NE(base_, nullptr);
        zu_client_manager_init(&server_context.clients);
        server_context.session_addr.sin_family = AF_INET;
        // Ports are stored in network byte order as in a real sockaddr_in, while the answers are
        // expected in host order. A handler that skipped ntohs would report 16415 (0x401F) instead
        // of 8000 (0x1F40) on a little-endian machine.
        server_context.session_addr.sin_port = htons(8000);
        server_context.command_addr.sin_family = AF_INET;
        server_context.command_addr.sin_port = htons(8001);
        // Must be heap memory: TearDown, and the test that removes the MAC list, release it with
        // free().
        server_context.macs = strdup("02:00:00:00:00:01");
    }

    void TearDown() override {
        // The registry goes before the event base, because its clients' bufferevents were created
        // on that base. The logger is destroyed after both, so it is still there for whatever the
        // cleanup logs.
        zu_client_manager_cleanup(&server_context.clients);
        free(server_context.macs);
        server_context.macs = nullptr;
        // Still -1 in a test that never called connect().
        if (peer_ >= 0) close(peer_);
        event_base_free(base_);
        zu_logger_destroy(zu_logger_current());
        // The environment belongs to the process, so a scale set by one test would otherwise show
        // in the answers of the next. Doing it here also covers a test that an ASSERT ended early.
        unsetenv("TW_DISPLAY_SCALE");
    }

    // A registry client whose connection is one end of a socketpair (the test keeps the other).
    zu_client_t *connect() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
        peer_ = fds[1];
        // From here the bufferevent owns fds[0] and closes it when it is freed; the test must not
        // close that end itself.
        bufferevent *bev = bufferevent_socket_new(base_, fds[0], BEV_OPT_CLOSE_ON_FREE);
        return bev ? zu_client_create(&server_context.clients, fds[0], bev) : nullptr;
    }

    // Reads the file anew on each call, so the result is a snapshot. Call it after the handler,
    // and keep one copy when several checks must look at the same text.
    std::string log() const { return TempDir::read(log_path_); }
    bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }
    // Empties the file in place instead of replacing it, so its path and identity stay the same
    // for the logger. The ASSERT needs a void function and on failure leaves just this helper, not
    // the calling test.
    void clear_log() const { ASSERT_EQ(truncate(log_path_.c_str(), 0), 0); }

    TempDir dir_;
    std::string log_path_;
    event_base *base_ = nullptr;
    int peer_ = -1;
};

// The uid 7 is the one authorized_client() carries. Tests that look a registry client up by uid
// must overwrite event.uid.
zu_event_t request(uint32_t type, uint32_t index, uint32_t kind = KIND_REQUEST) {
    return test_event(type, index, 7, kind);
}

template <typename Record> zu_event_t request(uint32_t type, uint32_t index, const Record &record) {
    return test_event(type, index, 7, record);
}

// A client that may send everything; the dispatcher needs no registry for ordering.
zu_client_t authorized_client(uint32_t last_index = 0) {
    // The braces zero all that is not set below, so this client has no connection and no pointer
    // filter. It suits requests that are answered or turned away before either is needed.
    zu_client_t client{};
    client.uid = 7;
    client.last_index = last_index;
    client.ref_count = 1;
    client.state = ZU_CONNECTION_READY;
    return client;
}

// SESSION_OPTION without a body is an ordinary (ordered) type whose handler reports each call
// with this WARN; it is how these tests see that a request reached its handler.
const char *kReached = "[WARN] SESSION_OPTION event missing parameters";

TEST_F(HandlerTest, OrdinaryRequestsMustCarryANewerIndex) {
    zu_client_t client = authorized_client();
    struct Step {
        uint32_t index;
        bool reached;
        uint32_t last_index_after;
    };
    // Index 0 is stale for a new client; after 5, a repeated 5 and an older 4 are dropped.
    const Step steps[] = {{0, false, 0}, {5, true, 5}, {5, false, 5}, {4, false, 5}, {6, true, 6}};
    // One client lives through all steps, so the order of the rows matters: each starts from the
    // last_index the previous one left.
    for (const Step &step : steps) {
        clear_log();
        zu_event_t event = request(SESSION_OPTION, step.index);
        // The result is null whether the request was dropped or handled, since a SESSION_OPTION
        // has no answer. The log and last_index have to tell the two apart.
        EXPECT_EQ(zu_handler_dispatch(&server_context, nullptr, &event, &client, nullptr), nullptr);
        std::string text = log();
        EXPECT_EQ(text.find(kReached) != std::string::npos, step.reached) << step.index << text;
        EXPECT_EQ(client.last_index, step.last_index_after) << step.index;
        if (!step.reached)
            EXPECT_NE(text.find("[TRACE] Discarding old command with index " +
                                std::to_string(step.index) +
                                " (current index: " + std::to_string(step.last_index_after) + ")"),
                      std::string::npos)
                << text;
        else
            EXPECT_NE(text.find("[TRACE] Processing event type: 12, index: " +
                                std::to_string(step.index)),
                      std::string::npos)
                << text;
    }
}

// One request cannot lock its client out: an index 2^31 or more beyond the last one is refused,
// so the highest index is reached only step by step, and the client's own next index still counts.
TEST_F(HandlerTest, IndexJumpsOfHalfTheRangeOrMoreAreRefused) {
    zu_client_t client = authorized_client();
    struct Step {
        uint32_t index;
        bool reached;
        uint32_t last_index_after;
    };
    // The distance to the last index decides. From 0, 2147483648 is exactly 2^31 away and refused;
    // from 1, so is 2147483649. From 2 the same index is 2^31 - 1 away and accepted, and
    // 4294967295 is then 2147483646 further. The final 1 is refused as old: the order does not
    // wrap, although unsigned subtraction would make it a step of 2.
    const Step steps[] = {{4294967295u, false, 0},          {2147483649u, false, 0},
                          {2147483648u, false, 0},          {1, true, 1},
                          {2147483649u, false, 1},          {2, true, 2},
                          {2147483649u, true, 2147483649u}, {4294967295u, true, 4294967295u},
                          {1, false, 4294967295u}};
    for (const Step &step : steps) {
        clear_log();
        zu_event_t event = request(SESSION_OPTION, step.index);
        zu_handler_dispatch(&server_context, nullptr, &event, &client, nullptr);
        EXPECT_EQ(logged(kReached), step.reached) << step.index << log();
        EXPECT_EQ(client.last_index, step.last_index_after) << step.index;
    }
    zu_event_t jump = request(SESSION_OPTION, 4294967295u);
    // Set back by hand, because after the loop the index 4294967295 would be a repeat and be
    // dropped as old. From 5 it is 4294967290 ahead, which brings out the other message.
    client.last_index = 5;
    clear_log();
    zu_handler_dispatch(&server_context, nullptr, &jump, &client, nullptr);
    EXPECT_TRUE(logged("[TRACE] Discarding command with index 4294967295: 2^31 or more beyond "
                       "the current index 5"))
        << log();
}

TEST_F(HandlerTest, UnknownTypesAreRefused) {
    // Index 10 is newer than 3, so the ordering rule cannot be what refuses these requests. The
    // unchanged 3 afterwards shows that an unknown type uses up no index. Type 13 lies just past
    // SESSION_OPTION, which is 12.
    zu_client_t client = authorized_client(3);
    for (uint32_t type : {0u, 13u, 255u}) {
        clear_log();
        zu_event_t event = request(type, 10);
        EXPECT_EQ(zu_handler_dispatch(&server_context, nullptr, &event, &client, nullptr), nullptr)
            << type;
        EXPECT_TRUE(logged("[ERROR] Unknown event type: " + std::to_string(type))) << log();
        EXPECT_EQ(client.last_index, 3u);
    }
}

TEST_F(HandlerTest, SessionTypesAreNotOrderedAndLeaveTheIndex) {
    zu_client_t client = authorized_client(10);
    zu_discover_request_t probe{ZU_DISCOVER_MAGIC};
    zu_authorize_request_t refused{3, 1}; // answered even though refused; needs no registry
    // None of these is newer than 10, and 0 comes twice, so an ordered type would be dropped in
    // all four rounds. The answer must carry the request's own index, not the client's.
    for (uint32_t index : {0u, 0u, 5u, 10u}) {
        zu_event_t heartbeat = request(HEARTBEAT, index);
        zu_event_t discover = request(DISCOVER, index, probe);
        zu_event_t authorize = request(AUTHORIZE, index, refused);
        for (zu_event_t *event : {&heartbeat, &discover, &authorize}) {
            zu_event_t *response =
                zu_handler_dispatch(&server_context, nullptr, event, &client, nullptr);
            ASSERT_NE(response, nullptr) << event->type << " " << index;
            EXPECT_EQ(response->index, index);
            zu_free_event(response);
        }
    }
    EXPECT_EQ(client.last_index, 10u);
}

TEST_F(HandlerTest, ResponseKindIsNotOrdered) {
    // As a request, index 3 would be stale after 10. Marked as a response it reaches the handler
    // and does not pull last_index back to 3.
    zu_client_t client = authorized_client(10);
    zu_event_t event = request(SESSION_OPTION, 3, KIND_RESPONSE);
    zu_handler_dispatch(&server_context, nullptr, &event, &client, nullptr);
    EXPECT_TRUE(logged(kReached)) << log();
    EXPECT_EQ(client.last_index, 10u);
}

TEST_F(HandlerTest, WithoutClientNothingIsOrdered) {
    // Index 0 is stale even for a new client, so reaching the handler shows that no order is
    // checked when there is no client to hold a last index.
    zu_event_t event = request(SESSION_OPTION, 0);
    zu_handler_dispatch(&server_context, nullptr, &event, nullptr, nullptr);
    EXPECT_TRUE(logged(kReached)) << log();
}

TEST_F(HandlerTest, UnauthorizedClientGetsOnlyTheSessionTypes) {
    // Index 9 is newer than 2, so the drop can come from the missing authorization alone.
    // last_index must stay 2: a request dropped for this reason does not consume its index, and
    // the client can still use 9 once authorized.
    zu_client_t client = authorized_client(2);
    client.state = ZU_CONNECTION_AWAITING_AUTHORIZATION;
    zu_event_t option = request(SESSION_OPTION, 9);
    EXPECT_EQ(zu_handler_dispatch(&server_context, nullptr, &option, &client, nullptr), nullptr);
    std::string text = log();
    EXPECT_EQ(text.find(kReached), std::string::npos) << text;
    EXPECT_EQ(text.find("Processing event type"), std::string::npos) << text;
    EXPECT_NE(text.find("[DEBUG] Dropping event type 12 from client 7: not authorized"),
              std::string::npos)
        << text;
    EXPECT_EQ(client.last_index, 2u);

    zu_discover_request_t probe{ZU_DISCOVER_MAGIC};
    // Type 3 is refused, so this AUTHORIZE gets an answer without changing the client's state.
    zu_authorize_request_t refused{3, 1};
    zu_event_t heartbeat = request(HEARTBEAT, 9);
    zu_event_t discover = request(DISCOVER, 9, probe);
    zu_event_t authorize = request(AUTHORIZE, 9, refused);
    for (zu_event_t *event : {&heartbeat, &discover, &authorize}) {
        zu_event_t *response =
            zu_handler_dispatch(&server_context, nullptr, event, &client, nullptr);
        EXPECT_NE(response, nullptr) << event->type;
        zu_free_event(response);
    }
    EXPECT_EQ(client.last_index, 2u);
}

TEST_F(HandlerTest, HeartbeatWritesNoProcessingTrace) {
    zu_client_t client = authorized_client();
    zu_event_t heartbeat = request(HEARTBEAT, 4);
    zu_event_t *response =
        zu_handler_dispatch(&server_context, nullptr, &heartbeat, &client, nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->type, HEARTBEAT);
    EXPECT_EQ(response->kind, KIND_RESPONSE);
    EXPECT_EQ(response->index, 4u);
    EXPECT_EQ(response->uid, 7u);
    EXPECT_EQ(response->tag, ZU_BODY_NONE);
    zu_free_event(response);
    EXPECT_FALSE(logged("Processing event type")) << log();

    // DISCOVER is exempt from ordering like HEARTBEAT, yet it does write the trace, so the silence
    // is particular to heartbeats and not shared by the session types.
    zu_event_t discover = request(DISCOVER, 4); // no body: reached, but not answered
    EXPECT_EQ(zu_handler_dispatch(&server_context, nullptr, &discover, &client, nullptr), nullptr);
    EXPECT_TRUE(logged("[TRACE] Processing event type: 7, index: 4")) << log();
}

TEST_F(HandlerTest, AssignResponseCopiesTheRequest) {
    // Index 7 and uid 3 differ from each other and from the record's 1 and 2, so a field copied
    // from the wrong place shows up below.
    zu_event_t req = test_event(AUTHORIZE, 7, 3, zu_authorize_request_t{1, 2});
    zu_event_t *bare = zu_handler_response(&req);
    ASSERT_NE(bare, nullptr);
    // Plain numbers instead of the constants' names: renumbering AUTHORIZE or the response kind
    // makes this test fail.
    EXPECT_EQ(bare->type, 10u);
    EXPECT_EQ(bare->kind, 2u);
    EXPECT_EQ(bare->index, 7u);
    EXPECT_EQ(bare->uid, 3u);
    // The answer starts without a body, whatever the request carried.
    EXPECT_EQ(bare->tag, ZU_BODY_NONE);
    // Looks at the whole body, not just the tag, since stale bytes of the request's record could
    // later be taken for a value or a pointer.
    const auto *bytes = reinterpret_cast<const unsigned char *>(&bare->body);
    for (size_t i = 0; i < sizeof bare->body; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    zu_free_event(bare);
}

TEST_F(HandlerTest, AuthorizeTable) {
    struct Case {
        bool present;
        uint32_t type;
        uint32_t version;
        int result;
        const char *error;
    };
    const Case cases[] = {
        {false, 0, 0, -1, "Unknown error"},
        {true, 1, 1, 0, nullptr},
        {true, 2, 5, 0, nullptr},
        {true, 0, 1, -1, "Invalid client type"},
        {true, 3, 2, -1, "Invalid client type"},
        {true, 1, 0, -1, "Client version too low, upgrade please."},
        // The version is tested before the type.
        {true, 3, 0, -1, "Client version too low, upgrade please."},
        // An acceptance clears the previous reason.
        {true, 1, 2, 0, nullptr},
    };
    // Starts non-null and is carried from row to row, so a call that left it untouched would be
    // noticed: the first row must replace "stale", and an acceptance must set it to null.
    const char *reason = "stale";
    for (const Case &c : cases) {
        zu_authorize_request_t req{c.type, c.version};
        EXPECT_EQ(zu_handler_check_client(c.present ? &req : nullptr, &reason), c.result)
            << c.type << "/" << c.version;
        if (c.error)
            EXPECT_STREQ(reason, c.error);
        else
            EXPECT_EQ(reason, nullptr);
    }
}

TEST_F(HandlerTest, AcceptedAuthorizeAnswersWithTheClientAndServerDetails) {
    setenv("TW_DISPLAY_SCALE", "2", 1);
    zu_client_t *client = connect();
    ASSERT_NE(client, nullptr);
    zu_client_t *other = connect(); // the answer names the record bound to this connection
    ASSERT_NE(other, nullptr);
    ASSERT_FALSE(zu_client_is_authorized(client));
    zu_authorize_request_t req{1, 2};
    zu_event_t event = request(AUTHORIZE, 0, req);
    // The second round repeats the request on a client that is already authorized; it must get the
    // same full answer again, not a refusal.
    for (int round = 0; round < 2; ++round) {
        zu_event_t *response = zu_handler_authorize(&server_context, client, client->bev, &event);
        ASSERT_NE(response, nullptr);
        ASSERT_EQ(response->tag, ZU_BODY_AUTHORIZE_ANSWER);
        const auto *answer = &response->body.authorize_answer;
        EXPECT_TRUE(answer->authorized);
        EXPECT_EQ(answer->server_type, 2u);
        // The request was built with uid 7, but the answer takes the uid from the client record
        // passed in.
        EXPECT_EQ(answer->uid, client->uid);
        EXPECT_EQ(answer->session_port, 8000);
        EXPECT_EQ(answer->command_port, 8001);
        EXPECT_STREQ(answer->macs, "02:00:00:00:00:01");
        EXPECT_NE(answer->macs, server_context.macs); // a copy, released with the answer
        EXPECT_FLOAT_EQ(answer->display_scale, 2.0f);
        EXPECT_EQ(answer->client_version, 2u);
        zu_free_event(response);
    }
    EXPECT_TRUE(zu_client_is_authorized(client));
    EXPECT_FALSE(zu_client_is_authorized(other));

    // Without a MAC list the answer carries the empty text.
    free(server_context.macs);
    // Null is the case under test, and it also keeps TearDown from freeing the list a second time,
    // as free() ignores null.
    server_context.macs = nullptr;
    zu_event_t *response = zu_handler_authorize(&server_context, other, other->bev, &event);
    ASSERT_NE(response, nullptr);
    EXPECT_STREQ(response->body.authorize_answer.macs, "");
    zu_free_event(response);
}

TEST_F(HandlerTest, RefusedAuthorizeAnswersWithZeroesAndLogsTheReason) {
    zu_client_t *client = connect();
    ASSERT_NE(client, nullptr);
    // Version 1 passes, so the type 3 is what gets this refused.
    zu_authorize_request_t req{3, 1};
    zu_event_t event = request(AUTHORIZE, 0, req);
    zu_event_t *response = zu_handler_authorize(&server_context, client, client->bev, &event);
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->tag, ZU_BODY_AUTHORIZE_ANSWER);
    const auto *answer = &response->body.authorize_answer;
    EXPECT_FALSE(answer->authorized);
    EXPECT_EQ(answer->server_type, 2u);
    // Zero although the client has a record with a uid of its own: a refusal gives away neither
    // that nor the ports below. The scale, in contrast, is a neutral 1.0, and client_version still
    // repeats the version of the request.
    EXPECT_EQ(answer->uid, 0u);
    EXPECT_EQ(answer->session_port, 0);
    EXPECT_EQ(answer->command_port, 0);
    // The reason, for the client to show, where an accepted answer has the MAC list.
    ASSERT_NE(answer->macs, nullptr);
    EXPECT_NE(std::string(answer->macs), "");
    EXPECT_FLOAT_EQ(answer->display_scale, 1.0f);
    EXPECT_EQ(answer->client_version, 1u);
    zu_free_event(response);
    EXPECT_FALSE(zu_client_is_authorized(client));
    EXPECT_EQ(client->state, ZU_CONNECTION_AWAITING_AUTHORIZATION);
    EXPECT_TRUE(logged("[ERROR] Authorization failed: Invalid client type")) << log();

    // Without a body there is no type or version to judge, so this is logged and left unanswered
    // instead of getting a refusal with a reason.
    zu_event_t empty = request(AUTHORIZE, 0);
    EXPECT_EQ(zu_handler_authorize(&server_context, client, client->bev, &empty), nullptr);
    EXPECT_TRUE(logged("[ERROR] Invalid authorize event or parameters")) << log();
}

// An accepted AUTHORIZE that arrived as a datagram has no connection: it authorizes nobody, also
// when its uid names a connected client.
TEST_F(HandlerTest, AcceptedAuthorizeWithoutConnectionIsNotAnswered) {
    zu_client_t *named = connect();
    ASSERT_NE(named, nullptr);
    // Type 2 with version 1 passes the check, so what stops these requests is the null
    // bufferevent, logged as fd=-1.
    zu_authorize_request_t req{2, 1};
    zu_event_t event = request(AUTHORIZE, 0, req);
    event.uid = named->uid;
    // The cast gives both list elements one type; a plain nullptr beside a zu_client_t pointer
    // would not let the loop deduce it.
    for (zu_client_t *client : {static_cast<zu_client_t *>(nullptr), named}) {
        clear_log();
        EXPECT_EQ(zu_handler_authorize(&server_context, client, nullptr, &event), nullptr);
        EXPECT_TRUE(
            logged("[ERROR] Authorize failed: no client bound to fd=-1, closing connection"))
            << log();
    }
    EXPECT_FALSE(zu_client_is_authorized(named));
    EXPECT_EQ(named->state, ZU_CONNECTION_AWAITING_AUTHORIZATION);
}

TEST_F(HandlerTest, DiscoverAnswersWithTheSessionPortItself) {
    zu_discover_request_t probe{ZU_DISCOVER_MAGIC};
    zu_event_t event = request(DISCOVER, 0, probe);
    // Neither a client nor a connection is passed: the answer is built from the server context and
    // the request.
    zu_event_t *response = zu_handler_discover(&server_context, nullptr, nullptr, &event);
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->tag, ZU_BODY_DISCOVER_ANSWER);
    const auto *answer = &response->body.discover_answer;
    EXPECT_EQ(answer->magic, ZU_DISCOVER_MAGIC);
    EXPECT_EQ(answer->port, 8000);
    zu_free_event(response);

    zu_discover_request_t wrong{0x434D424B};
    zu_event_t bad = request(DISCOVER, 0, wrong);
    EXPECT_EQ(zu_handler_discover(&server_context, nullptr, nullptr, &bad), nullptr);
    // The log was not cleared in this test, so neither the good probe nor the bad one may write a
    // line. That works because the handler is called directly; through the dispatcher the
    // processing trace would be there.
    EXPECT_EQ(log(), "");
}

TEST_F(HandlerTest, SessionOptionReportsMissingBodyAndUnknownClient) {
    zu_session_option_request_t option{2.5f};
    zu_event_t event = request(SESSION_OPTION, 1, option);
    // Makes the uid in the warning recognizable; the client argument is null, so there is no
    // record to set a scale on.
    event.uid = 4242;
    EXPECT_EQ(zu_handler_session_option(&server_context, nullptr, nullptr, &event), nullptr);
    EXPECT_TRUE(logged("[WARN] SESSION_OPTION: client not found for uid=4242")) << log();

    zu_event_t no_body = request(SESSION_OPTION, 1);
    clear_log();
    EXPECT_EQ(zu_handler_session_option(&server_context, nullptr, nullptr, &no_body), nullptr);
    EXPECT_TRUE(logged("[WARN] SESSION_OPTION event missing parameters")) << log();
}

TEST_F(HandlerTest, SessionOptionSetsTheClientsPointerScale) {
    struct Case {
        float requested;
        const char *logged_value;
        float held;
    };
    // The log and the filter can differ. Zero, negative and NaN requests become 1.0 before the
    // line is logged, but 0.05 is logged as asked and held as 0.1, so the lower bound is applied
    // after the logged value is chosen.
    const Case cases[] = {{0.0f, "1.000", 1.0f},
                          {-2.0f, "1.000", 1.0f},
                          {NAN, "1.000", 1.0f},
                          {0.05f, "0.050", 0.1f},
                          {2.5f, "2.500", 2.5f}};
    zu_client_t *client = connect();
    ASSERT_NE(client, nullptr);
    ASSERT_NE(client->mouse_filter, nullptr);
    for (const Case &c : cases) {
        zu_session_option_request_t option{c.requested};
        // Index 1 can be reused for all cases, because the handler is called directly and the
        // ordering check sits in the dispatcher.
        zu_event_t event = request(SESSION_OPTION, 1, option);
        event.uid = client->uid;
        clear_log();
        EXPECT_EQ(zu_handler_session_option(&server_context, client, nullptr, &event), nullptr);
        EXPECT_TRUE(logged(std::string("[DEBUG] SESSION_OPTION set pointer_scale=") +
                           c.logged_value + " for client " + std::to_string(client->uid)))
            << log();
        EXPECT_FLOAT_EQ(client->mouse_filter->pointer_scale, c.held) << c.requested;
    }
}

} // namespace
