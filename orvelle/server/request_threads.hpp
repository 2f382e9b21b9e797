// The threads that serve the HTTP connections.
#pragma once

namespace httplib {
class TaskQueue;
}

namespace orvelle::server {

// Every connection gets a thread of its own: a request may wait on a mail server for a
// long time and must not hold up the others. A thread whose connection ended waits for the
// next one instead of ending: a fresh thread pays for its stack's first page faults, a
// malloc arena and new connections to the databases, which was most of what a page from
// the cache cost. When no such thread is idle a new one starts, so no connection ever
// waits for another; beyond eight idle threads, a thread ends with its connection.
//
// The server's task queue over those threads; the server owns and deletes it.
httplib::TaskQueue* new_request_task_queue();

}  // namespace orvelle::server
