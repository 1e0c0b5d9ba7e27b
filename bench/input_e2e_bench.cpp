// The real server posting into a private Xvfb through the X11 backend, driven over a session
// connection: MOUSE_MOVE frames per second beside MOUSE_STOP frames (the session path without
// injection) and the bare relative move of the native library, and typing throughput of a mixed
// 1,000-character text until a recording window has all of it, beside `xdotool type` of the
// same text. Everything is measured in the same run.
#include "native_input.h"

#include "harness/input_server.h"
#include "harness/recorder.h"

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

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

// Waits for the heartbeat echo that follows a batch; false when it did not come.
bool wait_heartbeat(uint32_t index) {
    std::string expected = frame(g_client->uid, 11, 2, index);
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
// (nothing pending) in one write, then a heartbeat whose answer says all were handled.
void BM_Baseline_StopFrames(benchmark::State &state) {
    for (auto _ : state) {
        std::string batch;
        for (int i = 0; i < BATCH; i++)
            batch += g_client->request(8);
        batch += frame(g_client->uid, 11, 1, 1);
        g_client->send(batch);
        if (!wait_heartbeat(1)) state.SkipWithError("no heartbeat answer");
    }
    rate(state, BATCH, "frames/s");
}
BENCHMARK(BM_Baseline_StopFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1,000 MOUSE_MOVE frames in one write, then a heartbeat whose answer says all were handled.
// The throttle lets the pending motion out at most every 8 or 32 ms, so few of them reach X.
void BM_MoveFrames_X11(benchmark::State &state) {
    for (auto _ : state) {
        std::string batch;
        for (int i = 0; i < BATCH; i++)
            batch += g_client->request(
                1, mp_array({mp_int((i & 1) ? 250 : -250), mp_int((i & 2) ? 120 : -120)}));
        batch += frame(g_client->uid, 11, 1, 2);
        g_client->send(batch);
        if (!wait_heartbeat(2)) state.SkipWithError("no heartbeat answer");
    }
    rate(state, BATCH, "frames/s");
}
BENCHMARK(BM_MoveFrames_X11)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1,000 frames, each sent alone and confirmed by a heartbeat before the next: the round trip a
// client sees per frame.
void BM_MoveFrameRoundTrip_X11(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) {
        g_client->send(g_client->request(1, mp_array({mp_int((i++ & 1) ? 250 : -250), mp_int(0)})) +
                       frame(g_client->uid, 11, 1, 3));
        if (!wait_heartbeat(3)) state.SkipWithError("no heartbeat answer");
    }
    rate(state, 1, "frames/s");
}
BENCHMARK(BM_MoveFrameRoundTrip_X11)->UseRealTime();

// Baseline: the library's relative move in this process on the same display (one round trip
// for the pointer position, one for the motion).
void BM_Baseline_LibraryRelativeMove(benchmark::State &state) {
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(move_mouse((i++ & 1) ? 3 : -3, 0, 1));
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
    g_server->start("", "DEBUG"); // nothing per frame below TRACE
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
