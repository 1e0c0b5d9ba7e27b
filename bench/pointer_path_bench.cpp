// The MOUSE_MOVE path in process, over the trace backend writing to /dev/null: frame decoding,
// dispatch, throttle, filter and the injection call, in frames per second, beside baselines
// measured in the same run (the bare injection call; decoding alone). Also counts the heap
// allocations of the whole path, decoding included, which should be none.
#include "input/facade.h"
#include "native_input.h"
#include "core/clients.h"
#include "handlers/mouse_throttle.h"
#include "handlers/mouse_throttle_internal.h"
#include "wire/protocol.h"
#include "core/server_context.h"
#include "handlers/dispatch.h"

#include <benchmark/benchmark.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <sys/socket.h>

// Heap calls counted while `g_counting` is set: malloc and companions of this executable go
// through here to glibc's own.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
static thread_local bool g_counting = false;
static thread_local long g_allocations = 0;
extern "C" void *malloc(size_t n) {
    if (g_counting) g_allocations++;
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m) {
    if (g_counting) g_allocations++;
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n) {
    if (g_counting) g_allocations++;
    return __libc_realloc(p, n);
}

static zu_client_t *g_client = nullptr;
static zu_server_context_t g_server_context;

// A clock that moves 40 ms per read, so that the throttle lets every frame out.
static timespec g_fake_now = {1000, 0};
static void fake_clock(timespec *now) {
    g_fake_now.tv_nsec += 40000000;
    if (g_fake_now.tv_nsec >= 1000000000) {
        g_fake_now.tv_sec++;
        g_fake_now.tv_nsec -= 1000000000;
    }
    *now = g_fake_now;
}

static std::string move_frame(uint32_t uid, uint32_t index, int dx, int dy) {
    zu_event_t event = {};
    event.type = MOUSE_MOVE;
    event.kind = KIND_REQUEST;
    event.index = index;
    event.uid = uid;
    event.tag = ZU_BODY_MOVE;
    event.body.move = {dx, dy};
    char *frame = nullptr;
    int n = zu_serialize_event(&event, &frame);
    std::string out(frame, n > 0 ? static_cast<size_t>(n) : 0);
    free(frame);
    return out;
}

// Decodes one whole frame from its bytes the way the session read callback does once the frame
// is buffered; the caller releases the event.
static bool decode(const std::string &frame, zu_event_t *event) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(frame.data());
    zu_package_size_t size = zu_frame_lengths(bytes);
    *event = {};
    return zu_decode_frame(bytes + 8, frame.size() - 8, &size, event) == 0;
}

static void rate(benchmark::State &state, const char *name) {
    state.counters[name] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Baseline: the injection call alone.
static void BM_Baseline_InjectOnly(benchmark::State &state) {
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(input_mouse_move((i++ & 1) ? 3 : -3, 1));
    rate(state, "frames/s");
}
BENCHMARK(BM_Baseline_InjectOnly);

// Baseline: decoding a frame and releasing its body, nothing handled.
static void BM_Baseline_DecodeOnly(benchmark::State &state) {
    std::string frame = move_frame(g_client->uid, 1, 1234, -567);
    for (auto _ : state) {
        zu_event_t event;
        decode(frame, &event);
        benchmark::DoNotOptimize(event);
        zu_event_release(&event);
    }
    rate(state, "frames/s");
}
BENCHMARK(BM_Baseline_DecodeOnly);

// The whole path with every frame let out: decode, dispatch, throttle, filter, inject.
static void BM_MoveFrame_EveryFrameLetOut(benchmark::State &state) {
    zu_mouse_throttle_set_clock(fake_clock);
    zu_mouse_throttle_reset(&g_server_context.mouse_throttle);
    uint32_t index = g_client->last_index;
    long handled = 0, allocations = 0;
    std::string frames[2] = {move_frame(g_client->uid, 0, 1234, 567),
                             move_frame(g_client->uid, 0, -1234, -567)};
    for (auto _ : state) {
        // A fresh index each time; the frame's own is replaced after decoding.
        zu_event_t event;
        g_allocations = 0;
        g_counting = true;
        decode(frames[index & 1], &event);
        event.index = ++index;
        benchmark::DoNotOptimize(
            zu_handler_dispatch(&g_server_context, nullptr, &event, g_client, nullptr));
        zu_event_release(&event);
        g_counting = false;
        allocations += g_allocations;
        handled++;
    }
    rate(state, "frames/s");
    state.counters["allocs/frame"] =
        static_cast<double>(allocations) / static_cast<double>(handled);
}
BENCHMARK(BM_MoveFrame_EveryFrameLetOut);

// The same with the real clock: at this rate the throttle holds almost every frame.
static void BM_MoveFrame_RealClockThrottled(benchmark::State &state) {
    zu_mouse_throttle_set_clock(nullptr);
    zu_mouse_throttle_reset(&g_server_context.mouse_throttle);
    uint32_t index = g_client->last_index;
    std::string frames[2] = {move_frame(g_client->uid, 0, 1234, 567),
                             move_frame(g_client->uid, 0, -1234, -567)};
    for (auto _ : state) {
        // A fresh index each time; the frame's own is replaced after decoding.
        zu_event_t event;
        decode(frames[index & 1], &event);
        event.index = ++index;
        benchmark::DoNotOptimize(
            zu_handler_dispatch(&g_server_context, nullptr, &event, g_client, nullptr));
        zu_event_release(&event);
    }
    rate(state, "frames/s");
}
BENCHMARK(BM_MoveFrame_RealClockThrottled);

int main(int argc, char **argv) {
    setenv("ZU_INPUT_BACKEND", "trace:/dev/null", 1);
    event_base *base = event_base_new();
    zu_client_manager_init(&g_server_context.clients);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
    g_client = zu_client_create(&g_server_context.clients, fds[0],
                                bufferevent_socket_new(base, fds[0], BEV_OPT_CLOSE_ON_FREE));
    if (!g_client) return 1;
    zu_client_set_state(g_client, ZU_CONNECTION_READY);
    input_mouse_move(0, 0); // the trace backend is created outside the measurements

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    zu_client_manager_cleanup(&g_server_context.clients);
    event_base_free(base);
    return 0;
}
