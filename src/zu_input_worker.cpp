#include "zu_input_worker.h"

#include "input/held.h"
#include "zu_client_manager.h"
#include "zu_logger.h"
#include "zu_server.h"
#include "zu_server_command.h"
#include "zu_server_session.h"
#include "zu_unique.h"

#include <event2/event.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

// One request in the ring, its body in the event (a text is owned by the job until freed).
struct zu_input_job_t {
    zu_event_handler_t handler;
    zu_client_t *client; // one reference, taken at submit and dropped when the loop takes it back
    zu_event_t event;
    size_t text_size;   // bytes counted against the text bounds
    bool datagram;      // answered to `source` instead of the client's connection
    sockaddr_in source; // sender of a datagram
    zu_event_t *response;
};

struct zu_worker_t {
    zu_server_context_t *server;
    event_base *base;
    zu_fd_t wake_fd;         // eventfd the worker writes when it has finished requests
    zu_event_ptr done_event; // the loop's side of `wake_fd`, released before it

    // The ring's two ends: the loop fills slots and then moves `head`, the worker performs them
    // and then moves `done`; neither waits for the other. The mutex only lets the worker sleep.
    std::atomic<uint64_t> head{0}; // next slot the loop fills
    std::atomic<uint64_t> done{0}; // slots before it are performed
    std::atomic<bool> stopping{false};
    std::atomic<bool> idle{false};     // the worker sleeps, or is about to, on `wake`
    std::atomic<bool> notified{false}; // wake_fd was written and the loop has not taken the news
    std::mutex mutex;
    std::condition_variable wake;

    // The loop's own: slots before `tail` are taken back; text held by the waiting requests;
    // clients whose session is paused, linked through paused_next.
    uint64_t tail = 0;
    size_t text = 0;
    zu_client_t *paused = nullptr;
    void (*resume)(zu_client_t *client) = nullptr;
    // Datagrams dropped since the last WARN, and when that was (monotonic seconds).
    uint32_t dropped = 0;
    int64_t last_warn = -1;

    std::thread thread;
    zu_input_job_t ring[ZU_INPUT_RING_SIZE];
};

static zu_input_job_t &slot(zu_worker_t *worker, uint64_t position) {
    return worker->ring[position % ZU_INPUT_RING_SIZE];
}

static int64_t monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// Performs one request on the worker thread; the text is freed as soon as it is typed.
static void perform(zu_worker_t *worker, zu_input_job_t &job) {
    job.response = job.handler(worker->server, job.client, nullptr, &job.event);
    zu_event_release(&job.event);
}

// How many requests without an answer the worker performs before it tells the loop, when it has
// not caught up; the loop also takes back what is done whenever it hands requests over.
static constexpr uint64_t NOTIFY_EVERY = 64;

static void run(zu_worker_t *worker) {
    uint64_t next = 0;
    for (;;) {
        if (worker->stopping) break;
        if (worker->head == next) {
            // Sleeps only after announcing it: a loop that hands a request over either sees
            // `idle` and wakes the worker, or its new head is seen here (both sequentially
            // consistent).
            std::unique_lock<std::mutex> lock(worker->mutex);
            worker->idle = true;
            worker->wake.wait(lock, [&] { return worker->stopping || worker->head != next; });
            worker->idle = false;
            continue;
        }
        zu_input_job_t &job = slot(worker, next);
        perform(worker, job);
        bool answered = job.response != nullptr;
        worker->done = ++next;
        bool tell = answered || next == worker->head || next % NOTIFY_EVERY == 0;
        if (tell && !worker->notified.exchange(true)) {
            uint64_t one = 1;
            // The counter cannot overflow from a few writes; a failed write leaves the loop to
            // find the requests at the next one.
            (void)!write(worker->wake_fd.get(), &one, sizeof one);
        }
    }
    // What clients still hold goes up on the thread whose synthesiser pressed it.
    zu_input_release_all();
}

// Whether the client, and the ring as a whole, have drained far enough to read again. Half of
// each bound keeps a busy client from being paused and resumed at every request.
static bool may_resume(const zu_worker_t *worker, const zu_client_t *client) {
    return client->queued_requests <= ZU_INPUT_CLIENT_REQUESTS / 2 &&
           client->queued_text <= ZU_INPUT_CLIENT_TEXT / 2 &&
           worker->head - worker->tail <= ZU_INPUT_RING_SIZE / 2 &&
           worker->text <= ZU_INPUT_TOTAL_TEXT / 2;
}

// Forgets a taken-back request: its counts, its answer (sent when it can still arrive), the
// client reference.
static void finish(zu_worker_t *worker, zu_input_job_t &job, bool answer) {
    zu_client_t *client = job.client;
    client->queued_requests--;
    client->queued_text -= job.text_size;
    worker->text -= job.text_size;
    zu_event_release(&job.event);
    if (job.response) {
        if (!answer) {
            zu_free_event(job.response);
        } else if (job.datagram) {
            zu_cmd_send(job.response, &job.source);
        } else if (client->state == ZU_CLIENT_STATE_CONNECTED && client->bev) {
            zu_session_send(client->bev, job.response);
        } else {
            zu_free_event(job.response);
        }
    }
    job = {};
    zu_client_unref(&worker->server->clients, client);
}

static void resume_paused(zu_worker_t *worker) {
    zu_client_t **link = &worker->paused;
    while (*link) {
        zu_client_t *client = *link;
        if (!may_resume(worker, client)) {
            link = &client->paused_next;
            continue;
        }
        *link = client->paused_next;
        client->paused_next = nullptr;
        client->paused = false;
        if (client->state == ZU_CLIENT_STATE_CONNECTED && worker->resume) worker->resume(client);
        zu_client_unref(&worker->server->clients, client);
    }
}

// Takes back, on the loop, what the worker has performed.
static void take_back(zu_worker_t *worker) {
    uint64_t done = worker->done;
    while (worker->tail != done) {
        finish(worker, slot(worker, worker->tail), true);
        ++worker->tail;
    }
}

// The loop's side of the worker's news: takes back what is done and resumes paused sessions.
static void on_done(evutil_socket_t fd, short, void *arg) {
    auto *worker = static_cast<zu_worker_t *>(arg);
    uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
    // Cleared before `done` is read, so that a request finished after that read is told again.
    worker->notified = false;
    take_back(worker);
    if (worker->paused) resume_paused(worker);
}

zu_worker_t *zu_worker_create(zu_server_context_t *server, event_base *base) {
    if (!server || !base) return nullptr;
    std::unique_ptr<zu_worker_t> worker(new (std::nothrow) zu_worker_t());
    if (!worker) return nullptr;
    worker->server = server;
    worker->base = base;
    worker->wake_fd.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (worker->wake_fd)
        worker->done_event.reset(
            event_new(base, worker->wake_fd.get(), EV_READ | EV_PERSIST, on_done, worker.get()));
    if (!worker->done_event || event_add(worker->done_event.get(), nullptr) != 0) {
        LOG_ERROR("Failed to set up the input worker's event: %s", strerror(errno));
        return nullptr;
    }
    worker->thread = std::thread(run, worker.get());
    LOG_DEBUG("Input worker started");
    return worker.release();
}

void zu_worker_destroy(zu_worker_t *worker) {
    if (!worker) return;
    {
        std::lock_guard<std::mutex> lock(worker->mutex);
        worker->stopping = true;
    }
    worker->wake.notify_one();
    worker->thread.join();
    uint32_t dropped = static_cast<uint32_t>(worker->head - worker->done);
    while (worker->tail != worker->head) {
        finish(worker, slot(worker, worker->tail), false);
        ++worker->tail;
    }
    while (worker->paused) {
        zu_client_t *client = worker->paused;
        worker->paused = client->paused_next;
        client->paused_next = nullptr;
        client->paused = false;
        zu_client_unref(&worker->server->clients, client);
    }
    if (dropped > 0)
        LOG_DEBUG("Input worker stopped: %u requests not performed", dropped);
    else
        LOG_DEBUG("Input worker stopped");
    delete worker;
}

bool zu_worker_has_room(const zu_worker_t *worker, const zu_client_t *client) {
    return client->queued_requests < ZU_INPUT_CLIENT_REQUESTS &&
           client->queued_text < ZU_INPUT_CLIENT_TEXT &&
           worker->head - worker->tail < ZU_INPUT_RING_SIZE && worker->text < ZU_INPUT_TOTAL_TEXT;
}

int zu_worker_submit(zu_worker_t *worker, zu_event_handler_t handler, zu_client_t *client,
                     zu_event_t *event, const sockaddr_in *source) {
    if (!worker || !handler || !client || !event) return -1;
    if (worker->head - worker->tail >= ZU_INPUT_RING_SIZE) return -1;
    zu_input_job_t &job = slot(worker, worker->head);
    job = {};
    job.handler = handler;
    job.client = client;
    // The body moves into the job: a text by its pointer, the caller keeps none.
    job.event = *event;
    if (event->tag == ZU_BODY_TEXT) {
        event->tag = ZU_BODY_NONE;
        event->body.text = nullptr;
        job.text_size = job.event.body.text ? strlen(job.event.body.text) + 1 : 0;
    }
    if (source) {
        job.datagram = true;
        job.source = *source;
    }
    zu_client_ref(client);
    client->queued_requests++;
    client->queued_text += job.text_size;
    worker->text += job.text_size;
    // The slot is filled before the worker may see it.
    worker->head.store(worker->head.load(std::memory_order_relaxed) + 1);
    return 0;
}

void zu_worker_flush(zu_worker_t *worker) {
    if (!worker) return;
    if (worker->idle && worker->head != worker->done) {
        std::lock_guard<std::mutex> lock(worker->mutex);
        worker->wake.notify_one();
    }
    take_back(worker);
}

void zu_worker_note_dropped(zu_worker_t *worker, const zu_client_t *client) {
    worker->dropped++;
    int64_t now = monotonic_seconds();
    if (worker->last_warn >= 0 && now - worker->last_warn < 1) return;
    LOG_WARN("Input of client %u waits too long: dropped %u datagrams", client->uid,
             worker->dropped);
    worker->dropped = 0;
    worker->last_warn = now;
}

void zu_worker_pause(zu_worker_t *worker, zu_client_t *client,
                     void (*resume)(zu_client_t *client)) {
    worker->resume = resume;
    if (client->paused) return;
    client->paused = true;
    zu_client_ref(client);
    client->paused_next = worker->paused;
    worker->paused = client;
}
