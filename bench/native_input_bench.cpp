// The X11 path of the native input library on a private Xvfb: events posted per second with a
// round trip per event, and characters typed per second. Each figure has a baseline measured
// in the same run: the bare XTest call with XSync that the library wraps.
#include "native_input.h"

#include "harness/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

// Destroyed after the main thread's synthesiser (thread-local objects go before statics).
static std::unique_ptr<XvfbServer> g_xvfb;

static Display *g_raw = nullptr;

static void rate(benchmark::State &state, double per_iteration, const char *name) {
    state.counters[name] = benchmark::Counter(
        static_cast<double>(state.iterations()) * per_iteration, benchmark::Counter::kIsRate);
}

// Baseline: one XTest motion event and XSync.
static void BM_Baseline_XTestMotionSync(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) {
        XTestFakeMotionEvent(g_raw, -1, 100 + (i++ & 255), 100, CurrentTime);
        XSync(g_raw, False);
    }
    rate(state, 1, "events/s");
}
BENCHMARK(BM_Baseline_XTestMotionSync)->UseRealTime();

static void BM_MoveMouseAbsolute(benchmark::State &state) {
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ni_move_mouse(100 + (i++ & 255), 100, 0));
    rate(state, 1, "events/s");
}
BENCHMARK(BM_MoveMouseAbsolute)->UseRealTime();

static void BM_MoveMouseRelative(benchmark::State &state) {
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ni_move_mouse((i++ & 1) ? 3 : -3, 0, 1));
    rate(state, 1, "events/s");
}
BENCHMARK(BM_MoveMouseRelative)->UseRealTime();

static void BM_MouseButtonPressRelease(benchmark::State &state) {
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ni_mouse_button(0, i++ & 1));
    rate(state, 1, "events/s");
}
BENCHMARK(BM_MouseButtonPressRelease)->UseRealTime();

// Baseline: one XTest key event and XSync.
static void BM_Baseline_XTestKeySync(benchmark::State &state) {
    KeyCode kc = XKeysymToKeycode(g_raw, XK_a);
    int i = 0;
    for (auto _ : state) {
        XTestFakeKeyEvent(g_raw, kc, (i++ & 1) ? False : True, CurrentTime);
        XSync(g_raw, False);
    }
    rate(state, 1, "events/s");
}
BENCHMARK(BM_Baseline_XTestKeySync)->UseRealTime();

static void BM_KeyActionPressRelease(benchmark::State &state) {
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ni_key_action(10, i++ & 1));
    rate(state, 1, "events/s");
}
BENCHMARK(BM_KeyActionPressRelease)->UseRealTime();

static void BM_RawCodePressRelease(benchmark::State &state) {
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ni_key_action_with_platform_code(0, i++ & 1));
    rate(state, 1, "events/s");
}
BENCHMARK(BM_RawCodePressRelease)->UseRealTime();

static std::string repeat_chars(const char *piece, int chars_in_piece, int chars) {
    std::string s;
    for (int n = 0; n < chars; n += chars_in_piece)
        s += piece;
    return s;
}

static constexpr int TEXT_CHARS = 100;

// Baseline: a keymap character as one XTest press and release, then XSync.
static void BM_Baseline_XTestCharSync(benchmark::State &state) {
    KeyCode kc = XKeysymToKeycode(g_raw, XK_a);
    for (auto _ : state) {
        XTestFakeKeyEvent(g_raw, kc, True, CurrentTime);
        XTestFakeKeyEvent(g_raw, kc, False, CurrentTime);
        XSync(g_raw, False);
    }
    rate(state, 1, "chars/s");
}
BENCHMARK(BM_Baseline_XTestCharSync)->UseRealTime();

static void BM_EnterTextKeymap(benchmark::State &state) {
    std::string text = repeat_chars("abcdeABCDE", 10, TEXT_CHARS);
    for (auto _ : state)
        benchmark::DoNotOptimize(ni_enter_text(text.c_str()));
    rate(state, TEXT_CHARS, "chars/s");
}
BENCHMARK(BM_EnterTextKeymap)->UseRealTime();

static void append_utf8(std::string *s, char32_t c) {
    *s += static_cast<char>(0xE0 | (c >> 12));
    *s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *s += static_cast<char>(0x80 | (c & 0x3F));
}

// Ten CJK characters no keymap has, new ones on every call: one batch binding ten spare
// keycodes each time.
static void BM_EnterTextSpareKeysFresh(benchmark::State &state) {
    char32_t next = 0x4E00;
    for (auto _ : state) {
        std::string text;
        for (int i = 0; i < 10; i++)
            append_utf8(&text, next++);
        if (next > 0x9F00) next = 0x4E00;
        benchmark::DoNotOptimize(ni_enter_text(text.c_str()));
    }
    rate(state, 10, "chars/s");
}
BENCHMARK(BM_EnterTextSpareKeysFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 distinct new CJK characters per call: more than the spare keycodes, several batches.
static void BM_EnterTextSpareKeysDistinct100(benchmark::State &state) {
    char32_t next = 0x4E00;
    for (auto _ : state) {
        std::string text;
        for (int i = 0; i < TEXT_CHARS; i++)
            append_utf8(&text, next++);
        if (next > 0x9F00) next = 0x4E00;
        benchmark::DoNotOptimize(ni_enter_text(text.c_str()));
    }
    rate(state, TEXT_CHARS, "chars/s");
}
BENCHMARK(BM_EnterTextSpareKeysDistinct100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same ten characters on every call: their bindings are reused.
static void BM_EnterTextSpareKeysReused(benchmark::State &state) {
    std::string text;
    for (char32_t c = 0x4E00; c < 0x4E0A; c++)
        append_utf8(&text, c);
    for (auto _ : state)
        benchmark::DoNotOptimize(ni_enter_text(text.c_str()));
    rate(state, 10, "chars/s");
}
BENCHMARK(BM_EnterTextSpareKeysReused)->UseRealTime();

// New characters one call each: one binding and one pause per character.
static void BM_UnicodeActionPerCharacterFresh(benchmark::State &state) {
    char32_t next = 0x4E00;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ni_key_unicode_action(static_cast<int>(next++), 2));
        if (next > 0x9F00) next = 0x4E00;
    }
    rate(state, 1, "chars/s");
}
BENCHMARK(BM_UnicodeActionPerCharacterFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
    g_xvfb = std::make_unique<XvfbServer>();
    if (!g_xvfb->ok()) {
        fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    setenv("DISPLAY", g_xvfb->display().c_str(), 1);
    unsetenv("ZU_INPUT_BACKEND");
    g_raw = XOpenDisplay(g_xvfb->display().c_str());
    if (!g_raw) return 1;
    // warm the server and both connections up before the first measurement
    for (int i = 0; i < 3000; i++) {
        XTestFakeMotionEvent(g_raw, -1, i & 255, 10, CurrentTime);
        XSync(g_raw, False);
        ni_move_mouse(i & 255, 20, 0);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    XCloseDisplay(g_raw);
    return 0;
}
