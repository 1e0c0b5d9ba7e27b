#include "input/worker.h"

#include "input/held.h"
#include "core/clients.h"
#include "core/logger.h"
#include "core/unique.h"

#include <event2/event.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

// One request, its body in the event (a text is owned by the job until freed).
struct zu_input_job_t {
    zu_event_handler_t handler;
    zu_client_t *client; // one reference, taken at submit and dropped when the loop takes it back
    zu_event_t event;
    size_t text_size;   // bytes counted against the text bounds
    bool slow;          // counted against the client's slow requests
    bool datagram;      // `source` is the sender of a datagram
    bool performed;     // false: dropped unperformed, nothing is answered
    sockaddr_in source;
    zu_reply_sink_t reply; // where the answer goes; no function: nowhere
    zu_event_t *response;
};

namespace {
// The requests one client has waiting, oldest first: a ring that grows to the most the client
// had waiting at once, so that a steady stream allocates nothing.
struct client_queue_t {
    std::vector<zu_input_job_t> slots; // size a power of two, or 0
    size_t first = 0;
    size_t count = 0;
    bool listed = false; // in the worker's rotation
    bool gone = false;   // the connection has closed: forgotten once empty

    void push(const zu_input_job_t &job) {
        if (count == slots.size()) {
            std::vector<zu_input_job_t> grown(slots.empty() ? 8 : slots.size() * 2);
            for (size_t i = 0; i < count; ++i)
                grown[i] = slots[(first + i) % slots.size()];
            slots.swap(grown);
            first = 0;
        }
        slots[(first + count) % slots.size()] = job;
        ++count;
    }
    zu_input_job_t pop() {
        zu_input_job_t job = slots[first];
        first = (first + 1) % slots.size();
        --count;
        return job;
    }
};
} // namespace

struct zu_worker_t {
    zu_server_context_t *server;
    event_base *base;
    zu_fd_t wake_fd;         // eventfd the worker writes when it has finished requests
    zu_event_ptr done_event; // the loop's side of `wake_fd`, released before it
    zu_event_ptr warn_event; // tells a count of dropped datagrams left over

    // Shared by the loop and the worker, under the mutex.
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool sleeping = false; // the worker waits on `wake`
    bool notified = false; // wake_fd was written and the loop has not taken the news
    std::unordered_map<const zu_client_t *, std::unique_ptr<client_queue_t>> queues;
    std::deque<client_queue_t *> rotation; // clients with requests waiting, the next one first
    std::vector<zu_input_job_t> done;      // performed or dropped, for the loop to take back

    // The loop's own: requests and text handed over and not yet taken back; clients whose session
    // is paused (a reference each).
    uint32_t waiting = 0;
    size_t text = 0;
    std::vector<zu_input_job_t> taking; // the batch being taken back, kept for its capacity
    std::vector<zu_client_t *> paused;
    void (*resume)(zu_client_t *client) = nullptr;
    // Datagrams dropped since the last WARN, the client of the latest, and when the WARN was
    // (monotonic seconds).
    uint32_t dropped = 0;
    uint32_t dropped_uid = 0;
    int64_t last_warn = -1;

    std::thread thread;
};

static int64_t monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

bool zu_worker_is_slow(uint32_t type) {
    return type == INPUT_GET || type == CONTROL;
}

// Performs one request on the worker thread; the text is freed as soon as it is typed.
static void perform(zu_worker_t *worker, zu_input_job_t &job) {
    job.response = job.handler(worker->server, job.client, nullptr, &job.event);
    job.performed = true;
    zu_event_release(&job.event);
}

// How many requests without an answer the worker performs before it tells the loop, when it has
// not caught up; the loop also takes back what is done whenever it hands requests over.
static constexpr size_t NOTIFY_EVERY = 64;

// The next request in turn: the oldest of the client at the front of the rotation. That client
// leaves the rotation while its request is performed and goes back to its end afterwards (see
// requeue), so a client whose first request comes meanwhile is taken before the next of the
// client being served. False when nothing waits. Under the mutex.
static bool next_job(zu_worker_t *worker, zu_input_job_t *job, client_queue_t **serving) {
    if (worker->rotation.empty()) return false;
    client_queue_t *queue = worker->rotation.front();
    worker->rotation.pop_front();
    queue->listed = false;
    *job = queue->pop();
    *serving = queue;
    return true;
}

// After a request of `queue`'s client: back to the end of the rotation when it has more waiting
// (unless a submit has already put it there), forgotten when its connection is gone and nothing
// is left. Under the mutex.
static void requeue(zu_worker_t *worker, client_queue_t *queue, const zu_client_t *client) {
    if (queue->count > 0) {
        if (!queue->listed) {
            queue->listed = true;
            worker->rotation.push_back(queue);
        }
    } else if (queue->gone && !queue->listed) {
        worker->queues.erase(client);
    }
}

static void run(zu_worker_t *worker) {
    for (;;) {
        zu_input_job_t job;
        client_queue_t *serving = nullptr;
        {
            std::unique_lock<std::mutex> lock(worker->mutex);
            while (!worker->stopping && worker->rotation.empty()) {
                worker->sleeping = true;
                worker->wake.wait(lock);
                worker->sleeping = false;
            }
            if (worker->stopping) break;
            next_job(worker, &job, &serving);
        }
        const zu_client_t *client = job.client;
        perform(worker, job);
        bool tell = false;
        {
            std::lock_guard<std::mutex> lock(worker->mutex);
            requeue(worker, serving, client);
            bool answered = job.response != nullptr;
            worker->done.push_back(job);
            tell = !worker->notified && (answered || worker->rotation.empty() ||
                                         worker->done.size() % NOTIFY_EVERY == 0);
            if (tell) worker->notified = true;
        }
        if (tell) {
            uint64_t one = 1;
            // The counter cannot overflow from a few writes; a failed write leaves the loop to
            // find the requests at the next one.
            (void)!write(worker->wake_fd.get(), &one, sizeof one);
        }
    }
    // What clients still hold goes up on the thread whose synthesiser pressed it.
    zu_input_release_all(&worker->server->held);
}

// Whether the client, and the work as a whole, have drained far enough to read again. Half of
// each bound keeps a busy client from being paused and resumed at every request.
static bool may_resume(const zu_worker_t *worker, const zu_client_t *client) {
    if (client->queued_requests > ZU_INPUT_CLIENT_REQUESTS / 2 ||
        client->queued_text > ZU_INPUT_CLIENT_TEXT / 2 ||
        client->queued_slow >= ZU_INPUT_CLIENT_SLOW)
        return false;
    bool crowded =
        worker->waiting > ZU_INPUT_TOTAL_REQUESTS / 2 || worker->text > ZU_INPUT_TOTAL_TEXT / 2;
    return !crowded || (client->queued_requests < ZU_INPUT_SHARE_REQUESTS / 2 &&
                        client->queued_text < ZU_INPUT_SHARE_TEXT / 2);
}

// Forgets a taken-back request: its counts, its answer (sent when it can still arrive), the
// client reference.
static void finish(zu_worker_t *worker, zu_input_job_t &job, bool answer) {
    zu_client_t *client = job.client;
    client->queued_requests--;
    if (job.slow) client->queued_slow--;
    client->queued_text -= job.text_size;
    worker->waiting--;
    worker->text -= job.text_size;
    zu_event_release(&job.event);
    if (job.response) {
        if (answer && job.performed && job.reply.send)
            job.reply.send(job.reply.arg, client, job.response,
                           job.datagram ? &job.source : nullptr);
        else
            zu_free_event(job.response);
    }
    job = {};
    zu_client_unref(&worker->server->clients, client);
}

// Resumes the paused sessions that have drained far enough, in the order they were paused; a
// session that closed meanwhile is only forgotten.
static void resume_paused(zu_worker_t *worker) {
    std::vector<zu_client_t *> ready;
    std::erase_if(worker->paused, [&](zu_client_t *client) {
        bool go = client->state != ZU_CONNECTION_PAUSED || may_resume(worker, client);
        if (go) ready.push_back(client);
        return go;
    });
    for (zu_client_t *client : ready) {
        if (client->state == ZU_CONNECTION_PAUSED) {
            zu_client_set_state(client, ZU_CONNECTION_READY);
            if (worker->resume) worker->resume(client);
        }
        zu_client_unref(&worker->server->clients, client);
    }
}

// Takes back, on the loop, what the worker has performed or what was dropped.
static void take_back(zu_worker_t *worker, bool answer = true) {
    {
        std::lock_guard<std::mutex> lock(worker->mutex);
        if (worker->done.empty()) return;
        worker->taking.swap(worker->done);
    }
    for (zu_input_job_t &job : worker->taking)
        finish(worker, job, answer);
    worker->taking.clear();
}

// The loop's side of the worker's news: takes back what is done and resumes paused sessions.
static void on_done(evutil_socket_t fd, short, void *arg) {
    auto *worker = static_cast<zu_worker_t *>(arg);
    uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
    {
        // Cleared before `done` is read, so that a request finished after that read is told again.
        std::lock_guard<std::mutex> lock(worker->mutex);
        worker->notified = false;
    }
    take_back(worker);
    if (!worker->paused.empty()) resume_paused(worker);
}

static void warn_dropped(zu_worker_t *worker) {
    LOG_WARN("Input waits too long: dropped %u datagrams (the last of client %u)", worker->dropped,
             worker->dropped_uid);
    worker->dropped = 0;
    worker->last_warn = monotonic_seconds();
}

static void on_warn(evutil_socket_t, short, void *arg) {
    auto *worker = static_cast<zu_worker_t *>(arg);
    if (worker->dropped > 0) warn_dropped(worker);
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
    worker->warn_event.reset(evtimer_new(base, on_warn, worker.get()));
    if (!worker->done_event || !worker->warn_event ||
        event_add(worker->done_event.get(), nullptr) != 0) {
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
    // What was performed is taken back without answers; what still waits is dropped.
    uint32_t dropped = 0;
    for (client_queue_t *queue : worker->rotation)
        while (queue->count > 0) {
            zu_input_job_t job = queue->pop();
            worker->done.push_back(job);
            ++dropped;
        }
    worker->rotation.clear();
    take_back(worker, false);
    worker->queues.clear();
    for (zu_client_t *client : worker->paused) {
        if (client->state == ZU_CONNECTION_PAUSED) zu_client_set_state(client, ZU_CONNECTION_READY);
        zu_client_unref(&worker->server->clients, client);
    }
    worker->paused.clear();
    if (dropped > 0)
        LOG_DEBUG("Input worker stopped: %u requests not performed", dropped);
    else
        LOG_DEBUG("Input worker stopped");
    delete worker;
}

bool zu_worker_has_room(const zu_worker_t *worker, const zu_client_t *client, uint32_t type) {
    if (client->queued_requests >= ZU_INPUT_CLIENT_REQUESTS ||
        client->queued_text >= ZU_INPUT_CLIENT_TEXT)
        return false;
    if (zu_worker_is_slow(type) && client->queued_slow >= ZU_INPUT_CLIENT_SLOW) return false;
    bool full = worker->waiting >= ZU_INPUT_TOTAL_REQUESTS || worker->text >= ZU_INPUT_TOTAL_TEXT;
    return !full || (client->queued_requests < ZU_INPUT_SHARE_REQUESTS &&
                     client->queued_text < ZU_INPUT_SHARE_TEXT);
}

// Counts a job against its client and the worker, and queues it in its client's turn.
static void enqueue(zu_worker_t *worker, zu_input_job_t &job, bool gone) {
    zu_client_t *client = job.client;
    zu_client_ref(client);
    client->queued_requests++;
    if (job.slow) client->queued_slow++;
    client->queued_text += job.text_size;
    worker->waiting++;
    worker->text += job.text_size;
    std::lock_guard<std::mutex> lock(worker->mutex);
    std::unique_ptr<client_queue_t> &queue = worker->queues[client];
    if (!queue) queue.reset(new client_queue_t());
    if (gone) {
        // What the closed connection still has waiting is not performed; the loop takes it back.
        while (queue->count > 0)
            worker->done.push_back(queue->pop());
        queue->gone = true;
    }
    queue->push(job);
    if (!queue->listed) {
        queue->listed = true;
        worker->rotation.push_back(queue.get());
    }
}

int zu_worker_submit(zu_worker_t *worker, zu_event_handler_t handler, zu_client_t *client,
                     zu_event_t *event, const sockaddr_in *source, const zu_reply_sink_t *reply) {
    if (!worker || !handler || !client || !event) return -1;
    zu_input_job_t job = {};
    job.handler = handler;
    job.client = client;
    // The body moves into the job: a text by its pointer, the caller keeps none.
    job.event = *event;
    if (event->tag == ZU_BODY_TEXT) {
        event->tag = ZU_BODY_NONE;
        event->body.text = nullptr;
        job.text_size = job.event.body.text ? strlen(job.event.body.text) + 1 : 0;
    }
    job.slow = zu_worker_is_slow(event->type);
    if (reply) job.reply = *reply;
    if (source) {
        job.datagram = true;
        job.source = *source;
    }
    enqueue(worker, job, false);
    return 0;
}

void zu_worker_client_gone(zu_worker_t *worker, zu_client_t *client, zu_event_handler_t release) {
    if (!worker || !client || !release) return;
    zu_input_job_t job = {};
    job.handler = release;
    job.client = client;
    job.event.uid = client->uid;
    enqueue(worker, job, true);
}

void zu_worker_flush(zu_worker_t *worker) {
    if (!worker) return;
    {
        std::lock_guard<std::mutex> lock(worker->mutex);
        if (worker->sleeping && !worker->rotation.empty()) worker->wake.notify_one();
    }
    take_back(worker);
}

void zu_worker_note_dropped(zu_worker_t *worker, const zu_client_t *client) {
    worker->dropped++;
    worker->dropped_uid = client->uid;
    int64_t now = monotonic_seconds();
    if (worker->last_warn < 0 || now - worker->last_warn >= 1) {
        warn_dropped(worker);
        return;
    }
    // Within the second after a WARN: the count is told when the second is over.
    if (!evtimer_pending(worker->warn_event.get(), nullptr)) {
        timeval second = {1, 0};
        evtimer_add(worker->warn_event.get(), &second);
    }
}

void zu_worker_pause(zu_worker_t *worker, zu_client_t *client,
                     void (*resume)(zu_client_t *client)) {
    worker->resume = resume;
    if (client->state != ZU_CONNECTION_READY) return;
    zu_client_set_state(client, ZU_CONNECTION_PAUSED);
    zu_client_ref(client);
    worker->paused.push_back(client);
}
