// A 2,000-character text of mixed scripts into a real terminal (xterm with a raw-mode tty reader
// inside) on a private Xvfb: through the real server (INPUT_TEXT over a session connection), and
// beside it `xdotool type` of the same text. Each iteration measures the time until the
// terminal's program holds the whole text and counts the keymap changes it took (counter
// keymap_changes, per text). ZU_BENCH_SERVER=PATH measures another build of the server.
#include "harness/input_server.h"
#include "harness/keymap_watch.h"
#include "harness/xterm.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::unique_ptr<InputServer> g_server;
std::unique_ptr<XTerm> g_term;
std::unique_ptr<SessionPeer> g_client;
std::string g_text;     // 2,000 code points of mixed scripts
std::string g_received; // what the terminal's program should have read so far

std::string mixed_text() {
    const std::string pattern = "The quick brown fox jumps over 13 lazy dogs; Grüße, ça va? "
                                "Привет, мир! Γειά σου. 日本語のテキスト 😀✓ ";
    std::string out;
    size_t points = 0;
    for (size_t i = 0;; i = (i + 1) % pattern.size()) {
        bool lead = (static_cast<unsigned char>(pattern[i]) & 0xC0) != 0x80;
        if (lead && points++ == 2000) break;
        out += pattern[i];
    }
    return out;
}

bool setup(benchmark::State &state) {
    if (g_term) return true;
    g_text = mixed_text();
    g_server = std::make_unique<InputServer>("", false);
    if (!g_server->xvfb.ok()) {
        state.SkipWithError("Xvfb did not start");
        return false;
    }
    g_term = std::make_unique<XTerm>(g_server->display(), g_server->dir);
    if (!g_term->ok()) {
        state.SkipWithError(g_term->why().c_str());
        return false;
    }
    const char *binary = getenv("ZU_BENCH_SERVER");
    g_server->start("", "INFO", binary && *binary ? binary : ZU_SERVER_BIN);
    g_client = std::make_unique<SessionPeer>(g_server->ports.session);
    if (!g_server->ok() || !g_client->authorize()) {
        state.SkipWithError("the server did not start");
        return false;
    }
    return true;
}

// Sends the text one way, waits until the terminal holds it; the time and the keymap changes.
template <typename Send> void run(benchmark::State &state, Send send) {
    if (!setup(state)) return;
    double changes = 0;
    for (auto _ : state) {
        KeymapWatch watch(g_server->display());
        auto start = std::chrono::steady_clock::now();
        if (!send()) {
            state.SkipWithError("sending failed");
            return;
        }
        g_received += g_text;
        if (!g_term->wait_received(g_received, 120000)) {
            state.SkipWithError("the terminal did not get the text exactly");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        changes += watch.changes();
    }
    state.counters["keymap_changes"] = changes / static_cast<double>(state.iterations());
}

void BM_ServerText(benchmark::State &state) {
    run(state, [] { return g_client->send_request(5, mp_str(g_text)); });
}

void BM_XdotoolType(benchmark::State &state) {
    run(state, [] {
        std::string command = "DISPLAY=" + g_server->display() + " xdotool type --delay 0 --file -";
        FILE *p = popen(command.c_str(), "w");
        if (!p) return false;
        fwrite(g_text.data(), 1, g_text.size(), p);
        return pclose(p) == 0;
    });
}

BENCHMARK(BM_ServerText)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XdotoolType)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
