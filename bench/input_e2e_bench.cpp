// The real server posting into a private Xvfb through the X11 backend, driven over a session
// connection: MOUSE_MOVE frames per second beside MOUSE_STOP frames (the session path without
// injection) and the bare relative move of the native library, and typing throughput of a mixed
// 1,000-character text until a recording window has all of it, beside `xdotool type` of the
// same text, and a second client's heartbeat round trips while a long text is typed. Everything
// is measured in the same run; ZU_BENCH_SERVER=PATH measures another build of the server.
#include "native_input.h"

#include "harness/input_server.h"
#include "harness/recorder.h"

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

std::unique_ptr<InputServer> g_server;
std::unique_ptr<Recorder> g_recorder;
std::unique_ptr<SessionPeer> g_client;
std::string g_text; // 1,000 code points of mixed scripts
size_t g_text_points = 0;

constexpr int BATCH = 1000;

std::string mixed_text() {
    const std::string pattern = "The quick brown fox jumps over 13 lazy dogs; Grüße, ça va? "
                                "Привет, мир! Γειά σου. 日本語のテキスト 😀✓ ";
    std::string out;
    size_t points = 0;
    for (size_t i = 0;; i = (i + 1) % pattern.size()) {
        bool lead = (static_cast<unsigned char>(pattern[i]) & 0xC0) != 0x80;
        if (lead && points++ == 1000) break;
        out += pattern[i];
    }
    return out;
}

// The frame of a CONTROL with operation 0: it does nothing, and its answer comes once everything
// sent before it has been performed (the heartbeat's answer no longer waits for input).
std::string barrier() {
    return g_client->request(9, mp_array({mp_int(0), mp_int(0)}));
}

// Waits for the answer of the barrier whose index is `index`; false when it did not come.
bool wait_barrier(uint32_t index) {
    std::string expected = frame(g_client->uid, 9, 2, index);
    for (;;) {
        std::optional<std::string> frame = g_client->read_frame(30s);
        if (!frame) return false;
        if (*frame == expected) return true;
    }
}

void rate(benchmark::State &state, double per_iteration, const char *name) {
    state.counters[name] = benchmark::Counter(
        static_cast<double>(state.iterations()) * per_iteration, benchmark::Counter::kIsRate);
}

// Baseline: the session path with a handler that injects nothing, 1,000 MOUSE_STOP frames
// (nothing pending) in one write, then a barrier whose answer says all were handled.
void BM_Baseline_StopFrames(benchmark::State &state) {
    for (auto _ : state) {
        std::string batch;
        for (int i = 0; i < BATCH; i++)
            batch += g_client->request(8);
        uint32_t index = g_client->next_index;
        batch += barrier();
        g_client->send(batch);
        if (!wait_barrier(index)) state.SkipWithError("no barrier answer");
    }
    rate(state, BATCH, "frames/s");
}
BENCHMARK(BM_Baseline_StopFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1,000 MOUSE_MOVE frames in one write, then a barrier whose answer says all were handled.
// The throttle lets the pending motion out at most every 8 or 32 ms, so few of them reach X.
void BM_MoveFrames_X11(benchmark::State &state) {
    for (auto _ : state) {
        std::string batch;
        for (int i = 0; i < BATCH; i++)
            batch += g_client->request(
                1, mp_array({mp_int((i & 1) ? 250 : -250), mp_int((i & 2) ? 120 : -120)}));
        uint32_t index = g_client->next_index;
        batch += barrier();
        g_client->send(batch);
        if (!wait_barrier(index)) state.SkipWithError("no barrier answer");
    }
    rate(state, BATCH, "frames/s");
}
BENCHMARK(BM_MoveFrames_X11)->UseRealTime()->Unit(benchmark::kMillisecond);

// Frames each sent alone and confirmed by a barrier before the next: the round trip a client sees
// per frame.
void BM_MoveFrameRoundTrip_X11(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) {
        std::string frames =
            g_client->request(1, mp_array({mp_int((i++ & 1) ? 250 : -250), mp_int(0)}));
        uint32_t index = g_client->next_index;
        frames += barrier();
        g_client->send(frames);
        if (!wait_barrier(index)) state.SkipWithError("no barrier answer");
    }
    rate(state, 1, "frames/s");
}
BENCHMARK(BM_MoveFrameRoundTrip_X11)->UseRealTime();

// Baseline: the library's relative move in this process on the same display (one round trip
// for the pointer position, one for the motion).
void BM_Baseline_LibraryRelativeMove(benchmark::State &state) {
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ni_move_mouse((i++ & 1) ? 3 : -3, 0, 1));
    rate(state, 1, "moves/s");
}
BENCHMARK(BM_Baseline_LibraryRelativeMove)->UseRealTime();

// Waits until the recorder has typed as many bytes as the text; true when it is exactly the text.
bool wait_typed(benchmark::State &state) {
    bool all = g_recorder->wait_until(
        [](const std::vector<RecordedEvent> &ev) {
            size_t n = 0;
            for (const RecordedEvent &e : ev)
                n += e.type == KeyPress ? e.text.size() : 0;
            return n >= g_text.size();
        },
        120000);
    if (!all) state.SkipWithError("the window did not get the whole text");
    return all && g_recorder->typed_text() == g_text;
}

void BM_Baseline_XdotoolType(benchmark::State &state) {
    std::string path = g_server->dir.write("text.txt", g_text);
    std::string command = "DISPLAY=" + g_server->display() + " xdotool type --file " + path;
    int exact = 0;
    for (auto _ : state) {
        state.PauseTiming();
        g_recorder->clear();
        state.ResumeTiming();
        if (system(command.c_str()) != 0) state.SkipWithError("xdotool failed");
        exact += wait_typed(state);
    }
    rate(state, static_cast<double>(g_text_points), "chars/s");
    state.counters["exact"] = static_cast<double>(exact) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Baseline_XdotoolType)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);

void BM_InputText_Server(benchmark::State &state) {
    // Bindings another client left on spare keycodes are gone before the server types.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    int exact = 0;
    for (auto _ : state) {
        state.PauseTiming();
        g_recorder->clear();
        state.ResumeTiming();
        g_client->send_request(5, mp_str(g_text));
        exact += wait_typed(state);
    }
    rate(state, static_cast<double>(g_text_points), "chars/s");
    state.counters["exact"] = static_cast<double>(exact) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_InputText_Server)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

// 2,000 characters none of which the keymap has (200 distinct CJK ideographs, ten times over).
std::string unmapped_text() {
    std::string out;
    for (int round = 0; round < 10; round++)
        for (uint32_t cp = 0x4E00; cp < 0x4E00 + 200; cp++) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    return out;
}

// Round trips of a second client's heartbeats, one every 10 ms, while the first client's long
// text is typed: p50, p99 and the worst, in milliseconds.
void BM_HeartbeatDuringLongText(benchmark::State &state) {
    SessionPeer other(g_server->ports.session);
    if (!other.authorize()) {
        state.SkipWithError("the second client was refused");
        return;
    }
    const std::string text = unmapped_text();
    std::vector<double> rtts;
    double typing_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        g_client->send_request(5, mp_str(text));
        uint32_t index = g_client->next_index;
        g_client->send(barrier());
        std::atomic<bool> done{false};
        std::thread waiter([&] { done = wait_barrier(index); });
        uint32_t beat = 0;
        while (!done) {
            ++beat;
            auto sent = std::chrono::steady_clock::now();
            bool answered = other.send(frame(other.uid, 11, 1, beat)) &&
                            other.read_frame(60s) == frame(other.uid, 11, 2, beat);
            std::chrono::duration<double, std::milli> rtt = std::chrono::steady_clock::now() - sent;
            rtts.push_back(answered ? rtt.count() : 60000.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        waiter.join();
        typing_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::sort(rtts.begin(), rtts.end());
    auto at = [&](double p) {
        size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(rtts.size())));
        return rtts.empty() ? 0.0 : rtts[std::min(rtts.size(), std::max<size_t>(rank, 1)) - 1];
    };
    state.counters["beats"] = static_cast<double>(rtts.size());
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = at(1.0);
    state.counters["text_s"] = typing_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HeartbeatDuringLongText)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int fail(const char *why) {
    fprintf(stderr, "input_e2e_bench: %s\n", why);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    g_text = mixed_text();
    for (unsigned char c : g_text)
        g_text_points += (c & 0xC0) != 0x80;
    g_server = std::make_unique<InputServer>("", false);
    if (!g_server->xvfb.ok()) return fail("Xvfb did not start");
    g_recorder = std::make_unique<Recorder>(g_server->display());
    if (!g_recorder->ok()) return fail("the recording window did not get the focus");
    // ZU_BENCH_SERVER names another build of the server to measure, for a baseline in the same run.
    const char *binary = getenv("ZU_BENCH_SERVER");
    g_server->start("", "DEBUG", binary ? binary : ZU_SERVER_BIN); // nothing per frame below TRACE
    if (!g_server->ok()) return fail(("the server did not start\n" + g_server->log()).c_str());
    g_client = std::make_unique<SessionPeer>(g_server->ports.session);
    if (!g_client->authorize()) return fail("the server refused the session");
    setenv("DISPLAY", g_server->display().c_str(), 1);
    unsetenv("ZU_INPUT_BACKEND");

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_client.reset();
    g_server->server->stop();
    // The display stays until after this thread's synthesiser is gone, at exit.
    return 0;
}
