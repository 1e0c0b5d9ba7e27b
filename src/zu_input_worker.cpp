#include "zu_input_worker.h"

#include "input/held.h"
#include "zu_client_manager.h"
#include "zu_logger.h"
#include "zu_server.h"
#include "zu_server_command.h"
#include "zu_server_session.h"

#include <event2/event.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

// One request in the ring. The event's params point into `body`, or are null.
struct zu_input_job_t {
    zu_event_handler_t handler;
    zu_client_t *client; // one reference, taken at submit and dropped when the loop takes it back
    zu_event_t event;
    union {
        zu_common_request_t common;
        zu_keyboard_request_t keyboard;
        zu_session_option_request_t option;
        zu_text_input_request_t text; // the text is owned by the job until the worker frees it
    } body;
    size_t text_size;   // bytes counted against the text bounds
    bool datagram;      // answered to `source` instead of the client's connection
    sockaddr_in source; // sender of a datagram
    zu_event_t *response;
};

struct zu_input_worker_t {
    zu_server_context_t *server;
    event_base *base;
    event *done_event; // the loop's side of `wake_fd`
    int wake_fd;       // eventfd the worker writes when it has finished requests

    std::mutex mutex; // guards head, done, stopping, idle, notified
    std::condition_variable wake;
    uint64_t head = 0; // next slot the loop fills
    uint64_t done = 0; // slots before it are performed
    bool stopping = false;
    bool idle = false;     // the worker waits for `wake`
    bool notified = false; // wake_fd was written and the loop has not taken the news yet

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

static zu_input_job_t &slot(zu_input_worker_t *worker, uint64_t position) {
    return worker->ring[position % ZU_INPUT_RING_SIZE];
}

static int64_t monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// Performs one request on the worker thread; the text is freed as soon as it is typed.
static void perform(zu_input_worker_t *worker, zu_input_job_t &job) {
    job.response = job.handler(worker->server, job.client, nullptr, &job.event);
    if (job.event.type == INPUT_TEXT) {
        free(job.body.text.text);
        job.body.text.text = nullptr;
    }
}

static void run(zu_input_worker_t *worker) {
    uint64_t next = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(worker->mutex);
            worker->idle = true;
            worker->wake.wait(lock, [&] { return worker->stopping || worker->head != next; });
            worker->idle = false;
            if (worker->stopping) break;
        }
        perform(worker, slot(worker, next));
        ++next;
        bool notify;
        {
            std::lock_guard<std::mutex> lock(worker->mutex);
            worker->done = next;
            notify = !worker->notified;
            worker->notified = true;
        }
        if (notify) {
            uint64_t one = 1;
            // The counter cannot overflow from a few writes; a failed write leaves the loop to
            // find the requests at the next one.
            (void)!write(worker->wake_fd, &one, sizeof one);
        }
    }
    // What clients still hold goes up on the thread whose synthesiser pressed it.
    zu_input_release_all();
}

// Whether the client, and the ring as a whole, have drained far enough to read again. Half of
// each bound keeps a busy client from being paused and resumed at every request.
static bool may_resume(const zu_input_worker_t *worker, const zu_client_t *client) {
    return client->queued_requests <= ZU_INPUT_CLIENT_REQUESTS / 2 &&
           client->queued_text <= ZU_INPUT_CLIENT_TEXT / 2 &&
           worker->head - worker->tail <= ZU_INPUT_RING_SIZE / 2 &&
           worker->text <= ZU_INPUT_TOTAL_TEXT / 2;
}

// Forgets a taken-back request: its counts, its answer (sent when it can still arrive), the
// client reference.
static void finish(zu_input_worker_t *worker, zu_input_job_t &job, bool answer) {
    zu_client_t *client = job.client;
    client->queued_requests--;
    client->queued_text -= job.text_size;
    worker->text -= job.text_size;
    if (job.event.type == INPUT_TEXT) free(job.body.text.text);
    if (job.response) {
        if (!answer) {
            zu_free_event(job.response);
        } else if (job.datagram) {
            zu_command_send(worker->server->command_sock, job.response, &job.source);
        } else if (client->state == ZU_CLIENT_STATE_CONNECTED && client->bev) {
            zu_session_send(client->bev, job.response);
        } else {
            zu_free_event(job.response);
        }
    }
    job = {};
    zu_client_unref(&worker->server->clients, client);
}

static void resume_paused(zu_input_worker_t *worker) {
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

// The loop's side: takes back what the worker has performed.
static void on_done(evutil_socket_t fd, short, void *arg) {
    auto *worker = static_cast<zu_input_worker_t *>(arg);
    uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
    uint64_t done;
    {
        std::lock_guard<std::mutex> lock(worker->mutex);
        worker->notified = false;
        done = worker->done;
    }
    while (worker->tail != done) {
        finish(worker, slot(worker, worker->tail), true);
        ++worker->tail;
    }
    if (worker->paused) resume_paused(worker);
}

zu_input_worker_t *zu_input_worker_create(zu_server_context_t *server, event_base *base) {
    if (!server || !base) return nullptr;
    auto *worker = new (std::nothrow) zu_input_worker_t();
    if (!worker) return nullptr;
    worker->server = server;
    worker->base = base;
    worker->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (worker->wake_fd >= 0)
        worker->done_event =
            event_new(base, worker->wake_fd, EV_READ | EV_PERSIST, on_done, worker);
    if (!worker->done_event || event_add(worker->done_event, nullptr) != 0) {
        LOG_ERROR("Failed to set up the input worker's event: %s", strerror(errno));
        if (worker->done_event) event_free(worker->done_event);
        if (worker->wake_fd >= 0) close(worker->wake_fd);
        delete worker;
        return nullptr;
    }
    worker->thread = std::thread(run, worker);
    LOG_DEBUG("Input worker started");
    return worker;
}

void zu_input_worker_destroy(zu_input_worker_t *worker) {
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
    event_free(worker->done_event);
    close(worker->wake_fd);
    if (dropped > 0)
        LOG_DEBUG("Input worker stopped: %u requests not performed", dropped);
    else
        LOG_DEBUG("Input worker stopped");
    delete worker;
}

bool zu_input_worker_has_room(const zu_input_worker_t *worker, const zu_client_t *client) {
    return client->queued_requests < ZU_INPUT_CLIENT_REQUESTS &&
           client->queued_text < ZU_INPUT_CLIENT_TEXT &&
           worker->head - worker->tail < ZU_INPUT_RING_SIZE && worker->text < ZU_INPUT_TOTAL_TEXT;
}

// Moves the event's body into the job: a text by its pointer, a small record by value. False for
// a body the job cannot hold (no decoder makes one).
static bool take_body(zu_input_job_t &job, zu_event_t *event) {
    job.event.params = nullptr;
    job.event.params_size = 0;
    if (!event->params) return true;
    if (event->type == INPUT_TEXT) {
        auto *record = static_cast<zu_text_input_request_t *>(event->params);
        job.body.text.text = record->text;
        record->text = nullptr;
        job.text_size = job.body.text.text ? strlen(job.body.text.text) + 1 : 0;
    } else if (event->type == INPUT_GET) {
        return true; // its body is not used
    } else if (event->params_size <= sizeof job.body) {
        memcpy(&job.body, event->params, event->params_size);
    } else {
        return false;
    }
    job.event.params = &job.body;
    job.event.params_size = event->params_size;
    return true;
}

int zu_input_worker_submit(zu_input_worker_t *worker, zu_event_handler_t handler,
                           zu_client_t *client, zu_event_t *event, const sockaddr_in *source) {
    if (!worker || !handler || !client || !event) return -1;
    if (worker->head - worker->tail >= ZU_INPUT_RING_SIZE) return -1;
    zu_input_job_t &job = slot(worker, worker->head);
    job = {};
    job.handler = handler;
    job.client = client;
    job.event = *event;
    if (!take_body(job, event)) {
        LOG_ERROR("Request type %u has a body of %zu bytes, more than it can carry", event->type,
                  event->params_size);
        job = {};
        return -1;
    }
    if (source) {
        job.datagram = true;
        job.source = *source;
    }
    zu_client_ref(client);
    client->queued_requests++;
    client->queued_text += job.text_size;
    worker->text += job.text_size;
    std::lock_guard<std::mutex> lock(worker->mutex);
    ++worker->head;
    return 0;
}

void zu_input_worker_flush(zu_input_worker_t *worker) {
    if (!worker) return;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(worker->mutex);
        wake = worker->idle && worker->head != worker->done;
    }
    if (wake) worker->wake.notify_one();
}

void zu_input_worker_note_dropped(zu_input_worker_t *worker, const zu_client_t *client) {
    worker->dropped++;
    int64_t now = monotonic_seconds();
    if (worker->last_warn >= 0 && now - worker->last_warn < 1) return;
    LOG_WARN("Input of client %u waits too long: dropped %u datagrams", client->uid,
             worker->dropped);
    worker->dropped = 0;
    worker->last_warn = now;
}

void zu_input_worker_pause(zu_input_worker_t *worker, zu_client_t *client,
                           void (*resume)(zu_client_t *client)) {
    worker->resume = resume;
    if (client->paused) return;
    client->paused = true;
    zu_client_ref(client);
    client->paused_next = worker->paused;
    worker->paused = client;
}
