// 2,000-character texts of mixed scripts into a real terminal (xterm with a raw-mode tty reader
// inside) on a private Xvfb: through the real server (INPUT_TEXT over a session connection), and
// beside it `xdotool type` of the same text. Each iteration measures the time until the
// terminal's program holds the whole text (or, when some of it never arrives, until the last
// byte that did) and counts the keymap changes it took. Counters, per text: keymap_changes,
// exact (the share of texts that arrived byte for byte), missing_bytes.
//   pasted: Latin, Cyrillic, Greek, CJK and emoji, more characters than the keymap and its spare
//           keycodes can give, so the server pastes it;
//   typed:  Latin with a few accented and Cyrillic letters, which the server types.
// ZU_BENCH_SERVER=PATH measures another build of the server.
#include "harness/input_server.h"
#include "harness/keymap_watch.h"
#include "harness/xterm.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

std::unique_ptr<InputServer> g_server;
std::unique_ptr<XTerm> g_term;
std::unique_ptr<SessionPeer> g_client;

// `points` code points of the pattern, repeated.
std::string repeat(const std::string &pattern, size_t points) {
    std::string out;
    size_t n = 0;
    for (size_t i = 0;; i = (i + 1) % pattern.size()) {
        bool lead = (static_cast<unsigned char>(pattern[i]) & 0xC0) != 0x80;
        if (lead && n++ == points) break;
        out += pattern[i];
    }
    return out;
}

const std::string &text_of(int which) {
    static const std::string pasted =
        repeat("The quick brown fox jumps over 13 lazy dogs; Grüße, ça va? "
               "Привет, мир! Γειά σου. 日本語のテキスト 😀✓ ",
               2000);
    static const std::string typed =
        repeat("The quick brown fox jumps over 13 lazy dogs; Grüße, ça va? Жук. ", 2000);
    return which == 0 ? pasted : typed;
}

bool setup(benchmark::State &state) {
    if (g_term) return true;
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

// Sends the text one way and waits until the terminal's program has read as many bytes, or,
// once the sender is done, until nothing more arrives for 2 s; the time until the last byte
// arrived, the keymap changes, and whether the bytes are the text.
template <typename Send> void run(benchmark::State &state, Send send) {
    if (!setup(state)) return;
    const std::string &text = text_of(static_cast<int>(state.range(0)));
    double changes = 0, exact = 0, missing = 0;
    for (auto _ : state) {
        size_t from = g_term->received().size();
        KeymapWatch watch(g_server->display());
        auto start = std::chrono::steady_clock::now();
        if (!send(text)) {
            state.SkipWithError("sending failed");
            return;
        }
        auto last = start;
        size_t got = 0;
        for (auto quiet = std::chrono::steady_clock::now(); got < text.size();) {
            size_t now = g_term->received().size() - from;
            auto t = std::chrono::steady_clock::now();
            if (now != got) {
                got = now;
                last = quiet = t;
            } else if (t - quiet > std::chrono::seconds(2)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        state.SetIterationTime(std::chrono::duration<double>(last - start).count());
        changes += watch.changes();
        std::string arrived = g_term->received().substr(from);
        exact += arrived == text ? 1 : 0;
        missing +=
            arrived.size() < text.size() ? static_cast<double>(text.size() - arrived.size()) : 0;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["keymap_changes"] = changes / n;
    state.counters["exact"] = exact / n;
    state.counters["missing_bytes"] = missing / n;
}

void BM_ServerText(benchmark::State &state) {
    run(state, [](const std::string &text) { return g_client->send_request(5, mp_str(text)); });
}

void BM_XdotoolType(benchmark::State &state) {
    run(state, [](const std::string &text) {
        std::string command = "DISPLAY=" + g_server->display() + " xdotool type --delay 0 --file -";
        FILE *p = popen(command.c_str(), "w");
        if (!p) return false;
        fwrite(text.data(), 1, text.size(), p);
        return pclose(p) == 0;
    });
}

// 0: the pasted text, 1: the typed one. xdotool goes first, while the keymap has none of the
// server's bindings (it would find the server's spare keycodes bound and type with them).
BENCHMARK(BM_XdotoolType)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XdotoolType)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerText)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerText)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
