// The allowed networks, the per-address budget table and the neighbour table lookup.
#include "access/access.h"
#include "access/access_internal.h"
#include "core/host.h"

#include "harness/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

// Gives the address in network byte order, as inet_pton stores it. The check is a non-fatal EXPECT
// because a fatal one needs a function returning void; unparsable text yields 0 and a failed test.
uint32_t ip(const char *text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

TEST(Access, AllowListsAcceptTheirNetworksOnly) {
    zu_access_t access;
    struct Case {
        const char *allow; // null: the default
        const char *address;
        bool allowed;
    } cases[] = {
        {nullptr, "127.0.0.1", true},
        {nullptr, "127.255.0.9", true},
        {nullptr, "10.0.0.1", true},
        {nullptr, "172.16.0.1", true},
        {nullptr, "172.31.255.255", true},
        {nullptr, "172.32.0.1", false},
        {nullptr, "192.168.1.20", true},
        {nullptr, "192.169.0.1", false},
        {nullptr, "169.254.3.4", true},
        {nullptr, "100.64.0.1", true},
        {nullptr, "100.127.255.255", true},
        {nullptr, "100.128.0.1", false},
        {nullptr, "203.0.113.7", false},
        {nullptr, "8.8.8.8", false},
        {"private", "203.0.113.7", false},
        {"any", "203.0.113.7", true},
        {" any ", "8.8.8.8", true},
        {"192.0.2.0/24", "192.0.2.255", true},
        {"192.0.2.0/24", "192.0.3.0", false},
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.77/24", "192.0.2.1", true},
        {"10.1.0.0/16, 192.0.2.7/32", "192.0.2.7", true},
        {"10.1.0.0/16,192.0.2.7/32", "10.1.200.1", true},
        {"10.1.0.0/16,192.0.2.7/32", "127.0.0.1", false},
        {"0.0.0.0/0", "203.0.113.7", true},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(zu_access_configure(&access, c.allow), 0) << (c.allow ? c.allow : "null");
        EXPECT_EQ(zu_access_allows(&access, ip(c.address)), c.allowed)
            << (c.allow ? c.allow : "default") << " " << c.address;
    }
}

TEST(Access, UnparsableListsAreRefusedAndKeepThePreviousList) {
    zu_access_t access;
    ASSERT_EQ(zu_access_configure(&access, "10.0.0.0/8"), 0);
    for (const char *bad :
         {"", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0/8", "10.0.0.0/", "example.org", "10.0.0.0/8,",
          "10.0.0.0/8;192.168.0.0/16", "Any", "10.0.0.0/8x"}) {
        EXPECT_EQ(zu_access_configure(&access, bad), -1) << bad;
        EXPECT_TRUE(zu_access_allows(&access, ip("10.1.2.3"))) << bad;
        // The default list would accept this address, so the refusal shows that a failed configure
        // does not fall back to the default.
        EXPECT_FALSE(zu_access_allows(&access, ip("192.168.1.1"))) << bad;
    }
}

TEST(Access, RateTableLimitsEachAddressAndAllTogether) {
    // A window of 1000, two takes for each address, five for all together. Address 4 at t + 50
    // gets the fifth grant, so the refusal at t + 20 did not use up any of the total.
    zu_rate_table_t table = zu_rate_table(1000, 2, 5);
    int64_t t = 10000;
    EXPECT_TRUE(zu_rate_take(&table, 1, t));
    EXPECT_TRUE(zu_rate_take(&table, 1, t + 10));
    EXPECT_FALSE(zu_rate_take(&table, 1, t + 20)); // third in the window
    EXPECT_TRUE(zu_rate_take(&table, 2, t + 30));
    EXPECT_TRUE(zu_rate_take(&table, 3, t + 40));
    EXPECT_TRUE(zu_rate_take(&table, 4, t + 50));
    EXPECT_FALSE(zu_rate_take(&table, 5, t + 60));  // six in all
    EXPECT_TRUE(zu_rate_take(&table, 1, t + 1100)); // a new window
    // More addresses than slots: the table still counts, new ones reuse the oldest slots.
    zu_rate_table_t wide = zu_rate_table(60000, 1, 1000);
    // Times rise with the address, which makes the lowest addresses the oldest. The total of 1000
    // must be no less than 3 * ZU_RATE_SLOTS, or these takes would hit it.
    for (uint32_t a = 1; a <= 3 * ZU_RATE_SLOTS; ++a)
        EXPECT_TRUE(zu_rate_take(&wide, a, t + a));
    // The newest address still has its slot, so its second take within the window is refused.
    EXPECT_FALSE(zu_rate_take(&wide, 3 * ZU_RATE_SLOTS, t + 1000));
}

TEST(Access, NeighbourTableGivesCompleteEntriesOnly) {
    TempDir dir;
    // Flag bit 0x2 marks a complete entry. The 0x6 row has another bit set as well and must still
    // be found, so the flags cannot be compared for equality with 0x2.
    std::string table = dir.write(
        "arp", "IP address       HW type     Flags       HW address            Mask     Device\n"
               "10.0.0.2         0x1         0x2         02:00:00:00:00:AA     *        eth0\n"
               "10.0.0.3         0x1         0x0         00:00:00:00:00:00     *        eth0\n"
               "10.0.0.4         0x1         0x6         02:00:00:00:00:bb     *        eth0\n");
    // Seventeen characters of address and the terminating NUL.
    char mac[18];
    ASSERT_EQ(zu_neighbour_mac(ip("10.0.0.2"), mac, table.c_str()), 0);
    // The table has AA in capitals; the result is in lower case.
    EXPECT_STREQ(mac, "02:00:00:00:00:aa");
    ASSERT_EQ(zu_neighbour_mac(ip("10.0.0.4"), mac, table.c_str()), 0);
    EXPECT_STREQ(mac, "02:00:00:00:00:bb");
    EXPECT_EQ(zu_neighbour_mac(ip("10.0.0.3"), mac, table.c_str()), -1); // incomplete
    EXPECT_EQ(zu_neighbour_mac(ip("10.0.0.5"), mac, table.c_str()), -1);
    EXPECT_EQ(zu_neighbour_mac(ip("10.0.0.2"), mac, dir.file("none").c_str()), -1);
}

} // namespace
