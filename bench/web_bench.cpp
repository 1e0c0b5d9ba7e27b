// HEARTBEAT round trips of the real server over the web page's WebSocket beside the same over a
// session connection, both on loopback in the same run (the trace backend: no input is
// performed). Loopback is always approved, so the WebSocket's browser gets its secret from
// GET /state first, as the page does.
#include "harness/http_client.h"
#include "harness/server_process.h"
#include "harness/web_peer.h"
#include "harness/wire.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

constexpr uint32_t T_AUTHORIZE = 10, T_HEARTBEAT = 11;

struct Fixture {
    TempDir dir;
    ServerPorts ports = free_server_ports();
    uint16_t web_port = free_tcp_port();
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<SessionPeer> session;
    std::unique_ptr<WebPeer> web;
};
std::unique_ptr<Fixture> g;

bool start() {
    g = std::make_unique<Fixture>();
    ServerLaunch launch;
    launch.args = {g->dir.write(
        "server.conf", server_config_text(g->ports, "INFO",
                                          "[web]\nlistener = 127.0.0.1:" +
                                              std::to_string(g->web_port) + "\n"))};
    launch.env = {{"ZU_INPUT_BACKEND", "trace:/dev/null"}};
    g->server = std::make_unique<ServerProcess>(g->dir, launch);
    if (!g->server->wait_for_log("Web server listening on")) return false;
    g->session = std::make_unique<SessionPeer>(g->ports.session);
    if (!g->session->authorize()) return false;
    std::string set = http_request(g->web_port, "GET", "/state").header("Set-Cookie");
    WebHandshake handshake;
    handshake.headers = {{"Cookie", set.substr(0, set.find(';'))}};
    g->web = std::make_unique<WebPeer>(g->web_port, handshake);
    if (!g->web->ok()) return false;
    if (!g->web->send(frame(0, T_AUTHORIZE, 1, 0, mp_array({mp_int(1), mp_int(1)})))) return false;
    return g->web->read_message(5s).has_value();
}

void BM_HeartbeatSession(benchmark::State &state) {
    std::string beat = frame(g->session->uid, T_HEARTBEAT, 1, 0);
    for (auto _ : state) {
        if (!g->session->send(beat) || !g->session->read_frame(5s)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HeartbeatWebSocket(benchmark::State &state) {
    std::string beat = frame(0, T_HEARTBEAT, 1, 0);
    for (auto _ : state) {
        if (!g->web->send(beat) || !g->web->read_message(5s)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Three repetitions each; bench/README.md compares the medians.
BENCHMARK(BM_HeartbeatSession)->UseRealTime()->MinTime(2.0)->Repetitions(3);
BENCHMARK(BM_HeartbeatWebSocket)->UseRealTime()->MinTime(2.0)->Repetitions(3);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (!start()) {
        fprintf(stderr, "the server did not start or refused the clients:\n%s\n",
                g && g->server ? g->server->log().c_str() : "");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    g->server->stop();
    g.reset();
    return 0;
}
