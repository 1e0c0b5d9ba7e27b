#include "core/clients.h"
#include "core/clients_internal.h"
#include "handlers/mouse_filter.h"

#include "harness/temp_dir.h"
#include "core/logger.h"

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The uids the registry draws next, in order; after them, counting up from 0x10000.
std::deque<uint32_t> g_draws;
uint32_t scripted_uid() {
    static uint32_t after = 0x10000;
    if (g_draws.empty()) return after++;
    uint32_t uid = g_draws.front();
    g_draws.pop_front();
    return uid;
}

// A registry with real connections: each client gets a bufferevent over one end of a socketpair
// on a private event_base; the test keeps the other end to see when the registry closes it.
class ClientManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_path_ = dir_.file("registry.log");
        zu_logger_config_t log_config{ZU_LOG_TRACE, log_path_.c_str(), 0, 0, 1u << 20, 1};
        ASSERT_NE(zu_logger_init(&log_config), nullptr);
        base_ = event_base_new();
        ASSERT_NE(base_, nullptr);
        zu_client_manager_init(&manager_);
    }

    void TearDown() override {
        zu_client_set_uid_source(nullptr);
        g_draws.clear();
        zu_client_manager_cleanup(&manager_);
        for (int fd : peers_)
            close(fd);
        event_base_free(base_);
        zu_logger_destroy(zu_logger_current());
    }

    // A new client over a fresh socketpair; `peer` receives the test's end.
    zu_client_t *connect(int *peer = nullptr) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
        peers_.push_back(fds[1]);
        if (peer) *peer = fds[1];
        bufferevent *bev = bufferevent_socket_new(base_, fds[0], BEV_OPT_CLOSE_ON_FREE);
        if (!bev) {
            close(fds[0]);
            return nullptr;
        }
        zu_client_t *client = zu_client_create(&manager_, fds[0], bev);
        if (!client) bufferevent_free(bev);
        return client;
    }

    // True once the registry's end of the pair has been closed. libevent finishes freeing a
    // bufferevent (and closes its socket) from the loop, so the loop runs once first.
    bool closed(int peer) {
        event_base_loop(base_, EVLOOP_NONBLOCK);
        char byte;
        ssize_t got = recv(peer, &byte, 1, MSG_DONTWAIT);
        return got == 0;
    }

    // The session server's part when a connection ends: the record becomes invisible and the
    // connection's own reference goes.
    void disconnect(zu_client_t *client) {
        zu_client_set_state(client, ZU_CONNECTION_CLOSED);
        zu_client_unref(&manager_, client);
    }

    std::string log() const { return TempDir::read(log_path_); }

    TempDir dir_;
    std::string log_path_;
    event_base *base_ = nullptr;
    zu_client_manager_t manager_;
    std::vector<int> peers_;
};

TEST_F(ClientManagerTest, IdentifiersBucketsAndLookup) {
    zu_client_set_uid_source(scripted_uid);
    g_draws = {1, 2, 3, 252};
    zu_client_t *first = connect();
    zu_client_t *second = connect();
    zu_client_t *third = connect();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->uid, 1u);
    EXPECT_EQ(manager_.count, 3u);
    EXPECT_EQ(first->ref_count, 1);
    EXPECT_EQ(first->state, ZU_CONNECTION_AWAITING_AUTHORIZATION);
    EXPECT_EQ(first->last_index, 0u);
    EXPECT_FALSE(zu_client_is_authorized(first));
    ASSERT_NE(first->mouse_filter, nullptr);
    EXPECT_FLOAT_EQ(first->mouse_filter->pointer_scale, 1.0f);
    EXPECT_LE(time(nullptr) - first->connected_at, 5);

    zu_client_t *same_bucket = connect();
    ASSERT_NE(same_bucket, nullptr);
    EXPECT_EQ(same_bucket->uid, 252u);
    EXPECT_EQ(manager_.buckets[1], same_bucket) << "a new record goes to the head of its bucket";
    EXPECT_EQ(same_bucket->next, first);
    EXPECT_EQ(manager_.buckets[2], second);

    EXPECT_EQ(zu_client_find_by_uid(&manager_, 1), first);
    EXPECT_EQ(zu_client_find_by_uid(&manager_, 252), same_bucket);
    EXPECT_EQ(zu_client_find_by_uid(&manager_, 3), third);
    EXPECT_EQ(zu_client_find_by_uid(&manager_, 0), nullptr);
    EXPECT_EQ(zu_client_find_by_uid(&manager_, 503), nullptr);
    std::set<zu_client_t *> walked;
    zu_client_for_each(&manager_, [&](zu_client_t *c) { EXPECT_TRUE(walked.insert(c).second); });
    EXPECT_EQ(walked, (std::set<zu_client_t *>{first, second, third, same_bucket}));
    EXPECT_EQ(zu_client_get_count(&manager_), 4u);
    EXPECT_NE(log().find("[TRACE] Created new client with UID: 252\n"), std::string::npos);
}

// A uid is what a datagram proves its sender with: it must not be guessable from the ones before,
// never 0, and never one a record still holds, connected or not (its requests may be in flight).
TEST_F(ClientManagerTest, UidsAreRandomNeverZeroNorHeld) {
    std::set<uint32_t> seen;
    uint32_t largest = 0;
    for (int i = 0; i < 64; ++i) {
        zu_client_t *client = connect();
        ASSERT_NE(client, nullptr);
        EXPECT_NE(client->uid, 0u);
        EXPECT_LT(client->uid, 1u << 31) << "the header reads a uid as a signed 32-bit integer";
        EXPECT_TRUE(seen.insert(client->uid).second) << client->uid;
        largest = std::max(largest, client->uid);
    }
    // 64 draws all below 2^24 happen once in 2^512 runs; a counter does it every time.
    EXPECT_GE(largest, 1u << 24) << "uids look sequential";

    zu_client_set_uid_source(scripted_uid);
    g_draws = {77};
    zu_client_t *held = connect();
    ASSERT_NE(held, nullptr);
    zu_client_ref(held);
    disconnect(held); // gone from lookups, but still held by a request in flight
    g_draws = {0, 0x80000000u, 77, 0x80000000u | 77, 78};
    zu_client_t *next = connect();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->uid, 78u) << "0 and a held uid are drawn again";
    zu_client_unref(&manager_, held);
    g_draws = {77};
    zu_client_t *reuse = connect();
    ASSERT_NE(reuse, nullptr);
    EXPECT_EQ(reuse->uid, 77u) << "a freed record's uid may come again";
}

TEST_F(ClientManagerTest, RefusesBadArguments) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peers_.push_back(fds[0]);
    peers_.push_back(fds[1]);
    bufferevent *bev = bufferevent_socket_new(base_, fds[0], 0);
    EXPECT_EQ(zu_client_create(&manager_, -1, bev), nullptr);
    EXPECT_EQ(zu_client_create(&manager_, fds[0], nullptr), nullptr);
    EXPECT_EQ(zu_client_create(nullptr, fds[0], bev), nullptr);
    bufferevent_free(bev);
    EXPECT_EQ(manager_.count, 0u);
    std::string text = log();
    size_t first = text.find("[ERROR] Invalid parameters for client creation\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("Invalid parameters", first + 1), std::string::npos);

    // Absent registry or client: nothing happens.
    zu_client_manager_init(nullptr);
    zu_client_manager_cleanup(nullptr);
    zu_client_ref(nullptr);
    zu_client_unref(&manager_, nullptr);
    EXPECT_EQ(zu_client_find_by_uid(nullptr, 1), nullptr);
    zu_client_for_each(nullptr, [](zu_client_t *) { ADD_FAILURE(); });
    EXPECT_EQ(zu_client_get_count(nullptr), 0u);
}

TEST_F(ClientManagerTest, DisconnectedRecordLivesUntilItsLastReference) {
    int peer = -1;
    zu_client_set_uid_source(scripted_uid);
    g_draws = {1, 2};
    zu_client_t *client = connect(&peer);
    zu_client_t *other = connect();
    ASSERT_TRUE(client && other);
    uint32_t uid = client->uid;

    // A frame is being handled (second reference) when the connection ends.
    zu_client_ref(client);
    EXPECT_EQ(client->ref_count, 2);
    disconnect(client);
    EXPECT_EQ(client->ref_count, 1);
    EXPECT_EQ(zu_client_find_by_uid(&manager_, uid), nullptr);
    int walked = 0;
    zu_client_for_each(&manager_, [&](zu_client_t *) { ++walked; });
    EXPECT_EQ(walked, 2) << "the walk sees records that are still held";
    EXPECT_EQ(zu_client_get_count(&manager_), 1u);
    EXPECT_EQ(manager_.count, 2u) << "still held";
    EXPECT_FALSE(closed(peer));
    EXPECT_EQ(log().find("freed"), std::string::npos);

    zu_client_unref(&manager_, client);
    EXPECT_EQ(manager_.count, 1u);
    EXPECT_EQ(manager_.buckets[uid % ZU_CLIENT_BUCKET_COUNT], nullptr);
    EXPECT_TRUE(closed(peer)) << "the record's connection is released with it";
    EXPECT_NE(log().find("[TRACE] Client 1 freed\n"), std::string::npos);
    EXPECT_EQ(zu_client_find_by_uid(&manager_, other->uid), other);

    // Without a second holder, the disconnect frees at once.
    int other_peer = peers_.back();
    disconnect(other);
    EXPECT_EQ(manager_.count, 0u);
    EXPECT_TRUE(closed(other_peer));
}

TEST_F(ClientManagerTest, UnbalancedUnrefOnlyWarns) {
    zu_client_set_uid_source(scripted_uid);
    g_draws = {1};
    zu_client_t *client = connect();
    ASSERT_NE(client, nullptr);
    zu_client_unref(&manager_, client); // connected: kept at 0 references
    EXPECT_EQ(client->ref_count, 0);
    zu_client_unref(&manager_, client);
    EXPECT_EQ(client->ref_count, 0);
    EXPECT_EQ(manager_.count, 1u);
    EXPECT_EQ(zu_client_find_by_uid(&manager_, client->uid), client);
    EXPECT_NE(log().find("[WARN] Attempted to unref client 1 with ref_count already at 0\n"),
              std::string::npos);
}

TEST_F(ClientManagerTest, CleanupFreesEveryRecord) {
    int connected_peer = -1;
    int held_peer = -1;
    ASSERT_NE(connect(&connected_peer), nullptr);
    zu_client_t *held = connect(&held_peer);
    ASSERT_NE(held, nullptr);
    zu_client_ref(held);
    disconnect(held); // disconnected, one reference left
    ASSERT_NE(connect(), nullptr);

    zu_client_manager_cleanup(&manager_);
    EXPECT_EQ(manager_.count, 0u);
    for (zu_client_t *bucket : manager_.buckets)
        EXPECT_EQ(bucket, nullptr);
    EXPECT_TRUE(closed(connected_peer));
    EXPECT_TRUE(closed(held_peer));

    // The registry is usable again from the start.
    zu_client_t *fresh = connect();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(manager_.count, 1u);
}

} // namespace
