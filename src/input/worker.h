// Input worker: one thread that performs every request touching the desktop's input (pointer,
// buttons, wheel, keys with their pauses, text and the clipboard, selected-text capture, the
// pointer scale, power scripts), one at a time.
//
// The event loop submits a request with the handler that performs it and the client record it
// acts for, and goes on serving. Each client's requests wait in a queue of its own, performed in
// the order the client sent them; the worker takes one request from each client with work
// waiting in turn, so a client with a thousand requests waiting delays another client's key by
// one request, not by a thousand. A small body is copied into its record, a text is handed over,
// not copied. The worker calls the handler on its own thread, which therefore owns the native
// library's synthesiser and clipboard. Finished requests come back to the loop through an event
// on the loop's base; the loop then sends an answer (to the session connection when it is still
// open, or to the datagram's sender) and drops the reference it took on the client record. The
// worker touches no object of the loop; of a client record it uses only the mouse filter, which
// no other thread uses.
//
// Waiting work is bounded per client, for slow requests (INPUT_GET, CONTROL) more tightly, and
// in all; a client is held back by its own bounds, and by the one in all only when it holds more
// than a small share itself, so a client with little waiting (its heartbeats above all) is always
// read. A session whose client has too much waiting is paused (no more frames are read from it,
// so TCP holds the client back) and resumed once enough of it is done; a datagram beyond the
// bound is dropped, with at most one WARN per second.
#pragma once

#include "wire/protocol.h"
#include "core/server_context.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

struct event_base;

// Bounds of the waiting work. A client may have this many requests, slow requests or text bytes
// waiting before it is held back. Once the requests or text of all clients reach the totals, a
// client with more than its share waiting is held back too.
constexpr uint32_t ZU_INPUT_CLIENT_REQUESTS = 1000;
constexpr size_t ZU_INPUT_CLIENT_TEXT = 1024 * 1024;
constexpr uint32_t ZU_INPUT_CLIENT_SLOW = 4;
constexpr uint32_t ZU_INPUT_TOTAL_REQUESTS = 16384;
constexpr size_t ZU_INPUT_TOTAL_TEXT = 8 * 1024 * 1024;
constexpr uint32_t ZU_INPUT_SHARE_REQUESTS = 64;
constexpr size_t ZU_INPUT_SHARE_TEXT = 64 * 1024;

// Starts the thread; finished requests are taken back on `base`, which must be the loop of the
// server's front ends. Null when the thread or its event cannot be created.
zu_worker_t *zu_worker_create(zu_server_context_t *server, event_base *base);
// Stops the worker: the request it is performing is finished, the ones still waiting are dropped
// unperformed (their texts freed, nothing answered), the keys and buttons clients still hold are
// released, the thread ends. Only once the loop no longer runs; the client references of waiting
// requests are dropped.
void zu_worker_destroy(zu_worker_t *worker);

// Whether a request of this type may be slow to perform (it waits for applications or scripts).
bool zu_worker_is_slow(uint32_t type);
// Whether one more request of this client, of this message type, may wait now; type 0 asks for
// any request that is not slow.
bool zu_worker_has_room(const zu_worker_t *worker, const zu_client_t *client, uint32_t type = 0);
// Hands a request over. The worker calls `handler` with the server, the client and the event;
// `event`'s body moves into the ring (a text is taken: the caller's event is left without a body
// and released by the caller as usual). `source` is the sender of a datagram, null for a session
// request; the answer goes to `reply` with it, on the loop (no reply: the answer is dropped). The
// caller has checked zu_worker_has_room. 0, or -1 for missing arguments (nothing taken).
int zu_worker_submit(zu_worker_t *worker, zu_event_handler_t handler, zu_client_t *client,
                     zu_event_t *event, const sockaddr_in *source,
                     const zu_reply_sink_t *reply = nullptr);
// The client's connection has closed: what it still has waiting is dropped unperformed (nothing
// answered), and `release` is queued behind the request being performed, if any, to let go of
// what the client holds, on the thread whose synthesiser pressed it. Never refused, whatever is
// waiting. Wake the worker with zu_worker_flush.
void zu_worker_client_gone(zu_worker_t *worker, zu_client_t *client, zu_event_handler_t release);
// Wakes the worker for what was submitted since it last looked. Submitting does not, so that a
// front end hands over all the frames of one read and wakes the worker once.
void zu_worker_flush(zu_worker_t *worker);
// Notes a datagram dropped for want of room; one WARN per second at most says how many were
// dropped since the last one (a count left over is told a second after the last WARN).
void zu_worker_note_dropped(zu_worker_t *worker, const zu_client_t *client);
// Holds the client's session back until it has room again: `resume` is then called with it on
// the loop (once; the session reads again and handles what it buffered meanwhile).
void zu_worker_pause(zu_worker_t *worker, zu_client_t *client, void (*resume)(zu_client_t *client));
