// The HTTP admin interface of the real server: methods, status, configuration reading and
// writing, and the refusal of requests a web page could have made.
#include "harness/http_client.h"
#include "harness/server_process.h"
#include "harness/wire.h"
#include "core/config.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// A server on free loopback ports whose HTTP interface is up.
class HttpTest : public ServerTest {
  protected:
    // When start fails fatally, ASSERT_NO_FATAL_FAILURE returns from SetUp before the file is
    // read, so original_ stays empty rather than holding the text of a server that never came up.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            start("HTTP server listening on 127.0.0.1:" + std::to_string(ports_.http)));
        // The snapshot is taken after the server is up, so a later difference comes from the
        // requests of the test and not from the start.
        original_ = TempDir::read(server_->config_path());
    }

    // GET goes out without the admin token. The options pass through unchanged, so a test can vary
    // Host or Origin for a read as well as for a write.
    HttpResponse get(const std::string &path, const HttpOptions &o = {}) {
        return http_request(ports_.http, "GET", path, "", o);
    }
    // A POST with the server's admin token.
    HttpResponse post(const std::string &path, const std::string &body, const HttpOptions &o = {}) {
        // Works on a copy and appends, so headers the caller set, such as Origin, are sent along
        // with the token. A POST refused for its origin is therefore not refused for lack of a
        // token.
        HttpOptions with_token = o;
        with_token.headers.push_back(admin_authorization(runtime_dir(dir_)));
        return http_request(ports_.http, "POST", path, body, with_token);
    }
    // Reads the disk again at each call, so it shows what the server last wrote. Comparing it with
    // original_ tells whether a request changed the file.
    std::string config_file() const { return TempDir::read(server_->config_path()); }

    // GET "/config" as (section, key, value) triples, checking the answer's shape on the way.
    std::vector<ConfigEntry> listed_config() {
        // The checks here are EXPECT and not ASSERT because a gtest ASSERT needs a function that
        // returns void. After a failed check the helper goes on and returns what it could decode.
        HttpResponse r = get("/config");
        EXPECT_EQ(r.status, 200);
        MpValue list = mp_decode(r.body);
        EXPECT_EQ(list.type, MpValue::ARRAY);
        std::vector<ConfigEntry> out;
        for (const MpValue &e : list.items) {
            // Both sides are ordered lists, so the names must come in this order and an additional
            // key fails the check too.
            EXPECT_EQ(e.keys(), (std::vector<std::string>{"section", "key", "value"}));
            out.push_back({e["section"].str, e["key"].str, e["value"].str});
        }
        return out;
    }

    // Contents of the configuration file as SetUp found it, the reference for tests that expect a
    // refused request to leave the file alone.
    std::string original_;
};

// An empty origin adds no Origin header at all, so with(host) varies just the Host header, and a
// case that names both exercises the two together.
HttpOptions with(const std::string &host, const std::string &origin = "") {
    HttpOptions o;
    o.host = host;
    if (!origin.empty()) o.headers = {{"Origin", origin}};
    return o;
}

// Compares section, key and value and ignores the position. Where a test cares about the order, it
// looks at the vector itself.
bool lists(const std::vector<ConfigEntry> &entries, const ConfigEntry &e) {
    for (const ConfigEntry &x : entries)
        if (x.section == e.section && x.key == e.key && x.value == e.value) return true;
    return false;
}

// Ignores the section, so it suits keys that occur in one section, like "backend". Asking for
// "listener" would match the session, command and http entries alike.
bool lists_key(const std::vector<ConfigEntry> &entries, const std::string &key) {
    for (const ConfigEntry &x : entries)
        if (x.key == key) return true;
    return false;
}

// The answer map of POST "/command" and "/config": "success", or the error message.
std::string result_of(const HttpResponse &r) {
    // Turns a status other than 200 into text such as "HTTP 403", so a failed comparison with
    // "success" or with a message shows what the server answered.
    if (r.status != 200) return "HTTP " + std::to_string(r.status);
    MpValue v = mp_decode(r.body);
    // The key list must match exactly: a success that also carries a message is no success here
    // and ends as "malformed answer".
    if (v.keys() == std::vector<std::string>{"result"} && v["result"].str == "success")
        return "success";
    // A refused command or configuration change still arrives with status 200, so the error is
    // recognised by the body and not by the status.
    if (v.keys() == std::vector<std::string>{"result", "message"} && v["result"].str == "error")
        return v["message"].str;
    return "malformed answer";
}

TEST_F(HttpTest, StatusAnswersStateListenersClientsAndLogPath) {
    HttpResponse r = get("/status");
    // ASSERT, since decoding the body of a failed answer would add a row of misleading failures
    // below.
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/x-msgpack");
    MpValue status = mp_decode(r.body);
    EXPECT_EQ(status.keys(),
              (std::vector<std::string>{"server_status", "listeners", "connected_clients",
                                        "log_path", "input", "discovery", "pending", "addresses"}));
    EXPECT_TRUE(status["pending"].items.empty());
    EXPECT_EQ(status["addresses"].type, MpValue::ARRAY);
    // Here the type alone is checked: without a network namespace of its own the server may lack
    // the discovery port, so its state is not certain. HttpRunningTest checks the value.
    EXPECT_EQ(status["server_status"].type, MpValue::STR);
    const MpValue &l = status["listeners"];
    EXPECT_EQ(l.keys(), (std::vector<std::string>{"session", "command", "http"}));
    EXPECT_EQ(l["session"].str, "127.0.0.1:" + std::to_string(ports_.session));
    EXPECT_EQ(l["command"].str, "127.0.0.1:" + std::to_string(ports_.command));
    EXPECT_EQ(l["http"].str, "127.0.0.1:" + std::to_string(ports_.http));
    EXPECT_EQ(status["connected_clients"].type, MpValue::ARRAY);
    EXPECT_TRUE(status["connected_clients"].items.empty());
    EXPECT_EQ(status["log_path"].type, MpValue::STR);
    EXPECT_EQ(status["log_path"].str, "");
}

// The server reaches RUNNING only with its discovery responder on the fixed port 45101: these
// tests run in a network namespace of their own, so servers of other tests cannot hold that port.
class HttpRunningTest : public HttpTest {
  protected:
    // GTEST_SKIP returns from SetUp at once, so no server is started, and gtest then leaves out
    // the test body, which would otherwise use a server_ that was never set up.
    void SetUp() override {
        if (!in_private_netns())
            GTEST_SKIP() << "needs a network namespace of its own (root) for the discovery port";
        HttpTest::SetUp();
    }
};

TEST_F(HttpRunningTest, StatusListsConnectedClientsOnlyAndTheRunningState) {
    // The times before and after the three logins bracket connected_at. They are whole seconds, so
    // the comparisons below include both ends: a login within the same second gives three equal
    // numbers.
    uint64_t before = static_cast<uint64_t>(time(nullptr));
    SessionPeer a(ports_.session), b(ports_.session), gone(ports_.session);
    ASSERT_TRUE(a.authorize() && b.authorize() && gone.authorize()) << server_->log();
    uint64_t after = static_cast<uint64_t>(time(nullptr));
    // Closed after a successful login, so the server has known this client and must drop it from
    // the list, not merely never have added it.
    gone.close();

    MpValue status;
    // The server notices the close on its own time, so the status is polled up to 100 times with
    // 20 ms between, about 2 s. If the count never reaches 2, the last answer is kept and the
    // ASSERT on the size fails.
    for (int i = 0; i < 100; ++i) { // until the server has seen the close
        status = mp_decode(get("/status").body);
        if (status["connected_clients"].items.size() == 2) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status["server_status"].str, "RUNNING");
    const MpValue &clients = status["connected_clients"];
    ASSERT_EQ(clients.items.size(), 2u) << server_->log();
    // Collected in a set because the order of the clients is not part of what is tested. With
    // exactly two entries in the list, a repeated uid would leave one element and fail the
    // comparison.
    std::set<uint64_t> uids;
    for (const MpValue &c : clients.items) {
        EXPECT_EQ(c.keys(), (std::vector<std::string>{"uid", "address", "connected_at"}));
        EXPECT_EQ(c["uid"].type, MpValue::UINT);
        uids.insert(c["uid"].u);
        EXPECT_EQ(c["address"].str, "127.0.0.1");
        EXPECT_EQ(c["connected_at"].type, MpValue::UINT);
        EXPECT_GE(c["connected_at"].u, before);
        EXPECT_LE(c["connected_at"].u, after);
    }
    EXPECT_EQ(uids, (std::set<uint64_t>{a.uid, b.uid}));
    // Once the sets are equal, this can fail only if the closed client had the same uid as one of
    // the two still connected.
    EXPECT_EQ(uids.count(gone.uid), 0u);
}

// With all four components up the server runs, and a stop by SIGINT completes the lines.
TEST_F(HttpRunningTest, NormalRunLogsThreeStateChanges) {
    // The stop must not come before RUNNING is reached, or the log would lack the transitions
    // expected below.
    ASSERT_TRUE(server_->wait_for_log("Server state changed: INIT -> RUNNING")) << server_->log();
    ASSERT_EQ(server_->stop(), 0) << server_->log();
    // The log is copied out before server_ is reset, because the pointer can no longer be used
    // afterwards.
    std::string log = server_->log();
    server_.reset();
    std::vector<std::string> states;
    for (const std::string &line : log_lines(log)) {
        size_t at = line.find("[INFO] Server state changed: ");
        // Skips the 7 characters of "[INFO] ", so the stored text begins at "Server state changed"
        // and whatever stands before the level, which varies from run to run, is dropped.
        if (at != std::string::npos) states.push_back(line.substr(at + 7));
    }
    // Comparing the whole vector also rules out a repeated, additional or misplaced transition,
    // which three separate searches would not.
    EXPECT_EQ(states, (std::vector<std::string>{
                          "Server state changed: INIT -> RUNNING",
                          "Server state changed: RUNNING -> STOPPING",
                          "Server state changed: STOPPING -> STOPPED",
                      }))
        << log;
    // find gives npos, the largest size_t, for a missing text, so a missing left side fails. The
    // right sides are covered as well: two are transitions checked above, and "HTTP server
    // stopped." is the left side of the last line.
    EXPECT_LT(log.find("HTTP server listening on"), log.find("INIT -> RUNNING"));
    EXPECT_LT(log.find("RUNNING -> STOPPING"), log.find("HTTP server stopped."));
    EXPECT_LT(log.find("HTTP server stopped."), log.find("STOPPING -> STOPPED"));
}

TEST_F(HttpTest, WrongMethodsAreRefused) {
    struct Case {
        const char *method, *path;
        int status;
        const char *reason; // null: any
    } cases[] = {
        {"POST", "/status", 405, "Only GET method is allowed"},
        {"GET", "/command", 405, "Only POST method is allowed"},
        // Only GET and POST pass the HTTP layer; it answers the rest itself.
        {"PUT", "/config", 501, nullptr},
        {"PUT", "/status", 501, nullptr},
        {"DELETE", "/config", 501, nullptr},
        {"PATCH", "/command", 501, nullptr},
    };
    for (const Case &c : cases) {
        // Sent without the admin token, yet the expected status is about the method: a wrong
        // method is answered as such even to a caller who has not identified itself.
        HttpResponse r = http_request(ports_.http, c.method, c.path, "[]");
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        if (c.reason) {
            EXPECT_EQ(r.reason, c.reason) << c.method << " " << c.path;
        }
    }
    EXPECT_EQ(config_file(), original_);
}

TEST_F(HttpTest, CommandAnswersSuccessAndChangesNothing) {
    // An empty body, a MessagePack array and plain text all get the same answer, so success here
    // says nothing about the body having been understood.
    for (const std::string &body :
         {std::string(), std::string("\x91\x01", 2), std::string("junk")}) {
        HttpResponse r = post("/command", body);
        EXPECT_EQ(r.header("Content-Type"), "application/x-msgpack");
        EXPECT_EQ(result_of(r), "success");
    }
    EXPECT_EQ(config_file(), original_);
    EXPECT_TRUE(server_->running());
}

TEST_F(HttpTest, GetConfigListsTheStoreInOrder) {
    std::vector<ConfigEntry> entries = listed_config();
    std::string p = std::to_string(ports_.session), c = std::to_string(ports_.command),
                h = std::to_string(ports_.http);
    // The order counts as well as the content. PostConfigSavesANewEntryAndChangesAnExistingOne
    // relies on the logger level being the first entry.
    std::vector<ConfigEntry> expected = {
        {"logger", "level", "DEBUG"},
        {"logger", "use_console", "1"},
        {"logger", "use_system_log", "0"},
        {"session", "listener", "127.0.0.1:" + p},
        {"command", "listener", "127.0.0.1:" + c},
        {"http", "listener", "127.0.0.1:" + h},
    };
    // ASSERT guards the loop, which indexes entries by the size of expected and would read past
    // the end of a shorter list.
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].section, expected[i].section) << i;
        EXPECT_EQ(entries[i].key, expected[i].key) << i;
        EXPECT_EQ(entries[i].value, expected[i].value) << i;
    }
}

TEST_F(HttpTest, PostConfigWithoutAnArrayIsRefused) {
    // Nothing at all, an empty map and a string: well-formed MessagePack that is not an array is
    // refused just like a missing body.
    for (const std::string &body : {std::string(), std::string("\x80", 1), std::string("\xa1x")}) {
        EXPECT_EQ(result_of(post("/config", body)), "Invalid request format: expected an array.");
    }
    EXPECT_EQ(config_file(), original_);
}

TEST_F(HttpTest, PostConfigEmptyArrayRewritesTheFileFromTheStore) {
    // Saving an unchanged store must give back the file byte for byte, so a save by itself does
    // not reformat a configuration.
    EXPECT_EQ(result_of(post("/config", "\x90")), "success");
    EXPECT_EQ(config_file(), original_);
}

TEST_F(HttpTest, PostConfigSavesANewEntryAndChangesAnExistingOne) {
    // Entries are read by their keys, in whatever order they come.
    std::string reordered = "\x91\x83\xa5value\xa5TRACE\xa3key\xa5level\xa7section\xa6logger";
    // When editing the hand-written bytes of reordered, mind that a hex escape in C++ takes in
    // every hex digit that follows: "\xa5level" works because l is not one, while a word starting
    // with a to f would need a split literal.
    EXPECT_EQ(
        result_of(post("/config", mp_config_entries({{"input", "clipboard_paste_key", "ctrl_v"}}))),
        "success");
    EXPECT_EQ(result_of(post("/config", reordered)), "success");
    std::vector<ConfigEntry> entries = listed_config();
    EXPECT_TRUE(lists(entries, {"input", "clipboard_paste_key", "ctrl_v"}));
    EXPECT_TRUE(lists(entries, {"logger", "level", "TRACE"}));
    EXPECT_EQ(entries.front().value, "TRACE"); // changed in place, not appended
    std::string file = config_file();
    // The changed entry is expected with spaces around the equals sign, and the new one below
    // without them, under a section header that starts its own line.
    EXPECT_NE(file.find("[logger]\nlevel = TRACE\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\n[input]\nclipboard_paste_key=ctrl_v\n"), std::string::npos) << file;
}

// What the next start would not take as meant is refused with the reason, and nothing of the
// request stays: neither the entries before the refused one, in memory, nor the file.
TEST_F(HttpTest, PostConfigRefusesWhatTheNextStartWouldNotTake) {
    struct Case {
        ConfigEntry entry;
        const char *reason;
    } cases[] = {
        {{"security", "allow", "bogus"},
         "[security] allow 'bogus': expected private, any or IPv4 CIDR blocks separated by "
         "commas"},
        {{"logger", "level", "verbose"},
         "[logger] level 'verbose': expected TRACE, DEBUG, INFO, WARN, ERROR, FATAL or OFF"},
        {{"sesion", "listener", "0.0.0.0:1"}, "Unknown section 'sesion'"},
        {{"session", "listen", "0.0.0.0:1"}, "Unknown key 'listen' in section [session]"},
        {{"session", "listener", "localhost:45102"},
         "[session] listener 'localhost:45102': expected a numeric IPv4 address and port, like "
         "0.0.0.0:45102"},
        {{"command", "listener", "[::1]:45103"},
         "[command] listener '[::1]:45103': expected a numeric IPv4 address and port, like "
         "0.0.0.0:45102"},
        {{"session", "max_connections", "0"},
         "[session] max_connections '0': expected a number from 1 to 1000000"},
        {{"security", "approval", "maybe"},
         "[security] approval 'maybe': expected 1, true, on or yes, or 0, false, off or no"},
    };
    // All cases run against one server, so a refused request that left something behind would also
    // spoil the checks of the cases after it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        // The refused entry stands between two valid ones. The first would show up if entries were
        // applied as they are read, the last if the server went on after the refusal.
        std::string body = mp_config_entries(
            {{"input", "clipboard_fallback", "0"}, c.entry, {"logger", "level", "WARN"}});
        // The server joins the reason and a fixed ending, for example "Unknown section 'sesion'.
        // Nothing was changed."
        EXPECT_EQ(result_of(post("/config", body)), std::string(c.reason) + ". Nothing was changed.");
        EXPECT_EQ(config_file(), original_);
        std::vector<ConfigEntry> entries = listed_config();
        EXPECT_FALSE(lists_key(entries, "clipboard_fallback"));
        EXPECT_FALSE(lists(entries, c.entry));
        // The level is still the DEBUG of the start, so the WARN that followed the refused entry
        // was not applied either.
        EXPECT_TRUE(lists(entries, {"logger", "level", "DEBUG"}));
    }
}

TEST_F(HttpTest, PostConfigStopsAtAnOverlongValueAndKeepsTheFile) {
    // The value of 300 characters sits in the middle: clipboard_fallback before it must be undone,
    // and backend after it must not be taken.
    std::string body = mp_config_entries({{"input", "clipboard_fallback", "0"},
                                          {"input", "clipboard_paste_key", std::string(300, 'v')},
                                          {"input", "backend", "x11"}});
    EXPECT_EQ(result_of(post("/config", body)), "Failed to parse request data.");
    EXPECT_EQ(config_file(), original_);
    std::vector<ConfigEntry> entries = listed_config();
    EXPECT_FALSE(lists_key(entries, "clipboard_fallback"));
    EXPECT_FALSE(lists_key(entries, "clipboard_paste_key"));
    EXPECT_FALSE(lists_key(entries, "backend"));
}

// Texts that would not read back from the file as themselves: each is refused with the valid
// entries around it, and the file is not written. The only free text is the log file's path.
TEST_F(HttpTest, PostConfigRefusesEntriesThatWouldRewriteTheFile) {
    // Each entry would change meaning on its way through the file. The first value, for instance,
    // would come back as a new [session] header with a listener under it. The last makes a line of
    // 258 characters: 5 for "file=" and 253 for the value.
    struct Case {
        const char *name;
        ConfigEntry entry;
    } cases[] = {
        {"line feed in value", {"logger", "file", "x\n[session]\nlistener=0.0.0.0:1"}},
        {"carriage return in value", {"logger", "file", "x\r"}},
        {"tab in key", {"logger", "fi\tle", "x"}},
        {"DEL in section", {"log\x7fger", "file", "x"}},
        {"C1 next-line in value", {"logger", "file", "x\xc2\x85y"}},
        {"line feed in section", {"logger]\n[session", "file", "x"}},
        {"bracket in section", {"logger]x", "file", "x"}},
        {"equals in key", {"logger", "file=evil", "x"}},
        {"empty key", {"logger", "", "x"}},
        {"key read back as a header", {"logger", "[session]", "x"}},
        {"key read back as a comment (#)", {"logger", "#file", "x"}},
        {"key read back as a comment (;)", {"logger", ";file", "x"}},
        {"key trimmed on reading", {"logger", "file ", "x"}},
        {"section trimmed on reading", {" logger", "file", "x"}},
        {"value cut at a comment (;)", {"logger", "file", "a ; b"}},
        {"value cut at a comment (#)", {"logger", "file", "a #b"}},
        {"line longer than the reader takes", {"logger", "file", std::string(253, 'v')}},
    };
    for (const Case &c : cases) {
        std::string body = mp_config_entries(
            {{"input", "clipboard_fallback", "0"}, c.entry, {"input", "backend", "x11"}});
        // These get the general parse error and not a reason per entry, unlike the values the next
        // start would not take.
        EXPECT_EQ(result_of(post("/config", body)), "Failed to parse request data.") << c.name;
        EXPECT_EQ(config_file(), original_) << c.name;
        std::vector<ConfigEntry> entries = listed_config();
        EXPECT_FALSE(lists_key(entries, "clipboard_fallback")) << c.name;
        EXPECT_FALSE(lists(entries, c.entry)) << c.name;
        EXPECT_FALSE(lists_key(entries, "backend")) << c.name;
    }
    // Texts that are merely unusual are taken and saved.
    std::string unusual = "/tmp/a=b, [c] \xc3\xa9.log";
    // An equals sign is refused in a key and a bracket in a section, but in a value both are
    // harmless, so the check must depend on where the character stands.
    EXPECT_EQ(result_of(post("/config", mp_config_entries({{"logger", "file", unusual}}))),
              "success");
    std::string file = config_file();
    EXPECT_NE(file.find("file=" + unusual + "\n"), std::string::npos) << file;
    // This address came with the line feed case. The successful save writes out the store, so
    // anything that case had left in memory would now appear in the file.
    EXPECT_EQ(file.find("0.0.0.0:1"), std::string::npos) << file;
}

// Values the reader would trim or unquote are saved in quotes: the file reads back as sent.
TEST_F(HttpTest, PostConfigValuesReadBackFromTheFileAsSent) {
    // Spaces at either end, quotes around the whole, a lone opening quote and quotes inside: each
    // is a way in which trimming or unquoting could lose characters.
    for (const char *sent : {"  two words  ", "\"q\"", "\"x", "a \"b\" c", " lead"}) {
        ASSERT_EQ(result_of(post("/config", mp_config_entries({{"logger", "file", sent}}))),
                  "success");
        zu_config_t reread;
        // Parses the file with the configuration code itself instead of searching for text, so the
        // test does not depend on how the value is quoted on disk.
        zu_config_init(&reread);
        ASSERT_EQ(zu_config_parse(server_->config_path().c_str(), &reread), 0);
        const char *value = zu_config_get(&reread, "logger", "file");
        // A null result is turned into "(missing)" first, because building a std::string from a
        // null pointer is undefined.
        EXPECT_EQ(value ? std::string(value) : "(missing)", sent) << config_file();
        zu_config_free(&reread);
    }
}

TEST(HttpConfigFile, UnwritableConfigurationFileIsReported) {
    TempDir dir;
    ServerPorts ports = free_server_ports();
    // The configuration gets a directory of its own, so it can be removed while the rest of the
    // temporary directory stays. The token is read after the removal, so it must not lie in there.
    fs::create_directories(dir.file("conf"));
    ServerLaunch launch;
    launch.args = {dir.write("conf/server.conf", server_config_text(ports))};
    ServerProcess server(dir, launch);
    ASSERT_TRUE(server.wait_for_log("HTTP server listening on")) << server.log();
    // Even root cannot write into a directory that is gone.
    fs::remove_all(dir.file("conf"));
    HttpOptions token;
    token.headers = {admin_authorization(runtime_dir(dir))};
    // The empty array asks for no change, so the save is the one step left that can fail.
    EXPECT_EQ(result_of(http_request(ports.http, "POST", "/config", "\x90", token)),
              "Failed to save configuration file.");
    // A failed save must not bring the removed directory back, and the server must still stop
    // normally afterwards.
    EXPECT_FALSE(fs::exists(dir.file("conf")));
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(HttpTest, RequestsAWebPageCouldMakeAreForbidden) {
    std::string port = std::to_string(ports_.http);
    HttpOptions no_host;
    no_host.send_host = false;
    // Another port or scheme makes a different origin, even on the same address. As Host, numeric
    // addresses and localhost are accepted and other names refused, also when they merely begin
    // like an accepted one. "LocalHost" with a lower-case origin shows that case does not matter.
    struct Case {
        const char *name;
        HttpOptions options;
        int status;
    } cases[] = {
        {"foreign origin", with("", "http://evil.example"), 403},
        {"opaque origin", with("", "null"), 403},
        {"same host, other port", with("", "http://127.0.0.1:" + std::to_string(ports_.http + 1)),
         403},
        {"https origin", with("", "https://127.0.0.1:" + port), 403},
        {"rebinding host name", with("evil.example:" + port), 403},
        {"name under an address", with("127.0.0.1.evil.example:" + port), 403},
        {"localhost look-alike", with("localhost.evil.example:" + port), 403},
        {"own origin", with("", "http://127.0.0.1:" + port), 200},
        {"localhost host", with("localhost:" + port), 200},
        {"localhost origin", with("LocalHost:" + port, "http://localhost:" + port), 200},
        {"other address literal", with("10.1.2.3"), 200},
        {"IPv6 literal", with("[::1]:" + port), 200},
        {"no Host header", no_host, 200},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(get("/status", c.options).status, c.status) << c.name;
        // The name of the case is the value to save, so a request that got through can be told
        // from the others. A new name must therefore be a value the configuration accepts, without
        // a comment sign after a space, for example.
        HttpResponse r =
            post("/config", mp_config_entries({{"logger", "file", c.name}}), c.options);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 403) {
            // Looks in the file and then in memory, since a refused request could have reached the
            // store without being saved.
            EXPECT_EQ(config_file().find(c.name), std::string::npos) << c.name;
            EXPECT_FALSE(lists(listed_config(), {"logger", "file", c.name})) << c.name;
            EXPECT_EQ(r.header("Content-Type"), "application/x-msgpack") << c.name;
            EXPECT_EQ(mp_decode(r.body)["message"].str, "Forbidden") << c.name;
        } else {
            // Status 200 is not enough, because a refused configuration entry is answered with 200
            // too.
            EXPECT_EQ(result_of(r), "success") << c.name;
        }
    }
}

TEST(HttpListener, BindsAnIPv6ListenerInBrackets) {
    TempDir dir;
    ServerPorts ports = free_server_ports();
    std::string text = server_config_text(ports);
    std::string v4 = "listener = 127.0.0.1:" + std::to_string(ports.http);
    // The port in the searched text picks out the HTTP listener, and the other two stay on IPv4.
    // Should the wording of the generated configuration change, find gives npos and replace
    // throws, so the test fails instead of quietly testing IPv4.
    text.replace(text.find(v4), v4.size(), "listener = [::1]:" + std::to_string(ports.http));
    ServerProcess server(dir, text);
    ASSERT_TRUE(server.wait_for_log("HTTP server listening on [::1]:" + std::to_string(ports.http)))
        << server.log();
    HttpOptions v6;
    // The address to connect to is written without brackets. They belong to the address:port form,
    // as in the configuration, the log line and /status.
    v6.address = "::1";
    HttpResponse r = http_request(ports.http, "GET", "/status", "", v6);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(mp_decode(r.body)["listeners"]["http"].str, "[::1]:" + std::to_string(ports.http));
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
