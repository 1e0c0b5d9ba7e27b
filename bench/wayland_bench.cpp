// The wlroots backend on a headless sway of its own (run as root: the compositor runs as a
// throwaway user): pointer motion and typing through the native input library, beside typing the
// same text with wtype, a separate virtual-keyboard program, as the baseline. The project's
// Wayland test client is the focused window, so every event is delivered to a client.
#include "harness/wayland_session.h"
#include "harness/wl_recorder.h"
#include "native_input.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::unique_ptr<WaylandSession> g_session;
std::unique_ptr<WlRecorder> g_recorder;

const std::string ASCII_TEXT = "The quick brown fox jumps over the lazy dog, 0123456789 times! "
                               "Pack my box with five dozen jugs.";
const std::string CJK_TEXT = "日本語の文章を入力する速さ";
// 4,000 characters of the ASCII text: long enough that pacing would show if it held back a
// client that keeps up.
const std::string LONG_TEXT = [] {
    std::string t;
    while (t.size() < 4000)
        t += ASCII_TEXT;
    return t.substr(0, 4000);
}();

size_t code_points(const std::string &text) {
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

void rate(benchmark::State &state, double per_iteration, const char *name) {
    state.counters[name] = benchmark::Counter(
        per_iteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MoveRelative(benchmark::State &state) {
    int dx = 1;
    for (auto _ : state) {
        if (ni_move_mouse(dx, 0, NI_RELATIVE) != 0) state.SkipWithError("move failed");
        dx = -dx;
    }
    rate(state, 1, "events/s");
}
BENCHMARK(BM_MoveRelative)->UseRealTime();

void BM_MoveAbsolute(benchmark::State &state) {
    int x = 100;
    for (auto _ : state) {
        if (ni_move_mouse(x, 200, NI_ABSOLUTE) != 0) state.SkipWithError("move failed");
        x = x == 100 ? 101 : 100;
    }
    rate(state, 1, "events/s");
}
BENCHMARK(BM_MoveAbsolute)->UseRealTime();

void BM_ButtonClick(benchmark::State &state) {
    for (auto _ : state)
        if (ni_mouse_button(NI_BUTTON_LEFT, NI_CLICK) != 0) state.SkipWithError("click failed");
    rate(state, 1, "clicks/s");
}
BENCHMARK(BM_ButtonClick)->UseRealTime();

// Types the text with the library, then with wtype, the baseline.
void BM_Type_Library(benchmark::State &state, const std::string &text) {
    for (auto _ : state)
        if (ni_enter_text(text.c_str()) != 0) state.SkipWithError("typing failed");
    rate(state, static_cast<double>(code_points(text)), "chars/s");
}
BENCHMARK_CAPTURE(BM_Type_Library, Ascii, ASCII_TEXT)->UseRealTime();
BENCHMARK_CAPTURE(BM_Type_Library, Cjk, CJK_TEXT)->UseRealTime();
BENCHMARK_CAPTURE(BM_Type_Library, Long4000, LONG_TEXT)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Type_Wtype(benchmark::State &state, const std::string &text) {
    for (auto _ : state)
        if (g_session->run({"/usr/bin/wtype", text}, "", 120000).status != 0)
            state.SkipWithError("wtype failed");
    rate(state, static_cast<double>(code_points(text)), "chars/s");
}
BENCHMARK_CAPTURE(BM_Type_Wtype, Ascii, ASCII_TEXT)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Type_Wtype, Cjk, CJK_TEXT)->UseRealTime()->Unit(benchmark::kMillisecond);
// wtype needs tens of seconds for it: one run.
BENCHMARK_CAPTURE(BM_Type_Wtype, Long4000, LONG_TEXT)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    g_session = std::make_unique<WaylandSession>(Compositor::SWAY);
    if (!g_session->ok()) {
        fprintf(stderr, "wayland_bench: %s\n", g_session->why().c_str());
        return 1;
    }
    g_recorder = std::make_unique<WlRecorder>(*g_session, true);
    if (!g_recorder->ok()) {
        fprintf(stderr, "wayland_bench: %s\n", g_recorder->error().c_str());
        return 1;
    }
    for (const auto &[name, value] : g_session->env())
        if (name == "WAYLAND_DISPLAY" || name == "XDG_RUNTIME_DIR")
            setenv(name.c_str(), value.c_str(), 1);
    setenv("ZU_INPUT_BACKEND", "wlroots", 1);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // This thread's synthesiser ends at exit, after the session: nothing is left to release.
    g_recorder.reset();
    g_session.reset();
    return 0;
}
