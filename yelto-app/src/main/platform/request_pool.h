// A few threads that serve queued requests of the page (the local-file scheme's, the commands'): a
// request waits in the queue until a thread is free. Each request names its lane (the listed place
// its file lies below), and one lane takes at most `per_lane` threads at once, a second one only
// while another stays free (started or not yet): requests below a folder that stops answering hold that many, wait in the queue behind
// them, and the others' requests go on. Several folders may hang at once (two listed folders of one
// network share): while every thread runs a request, a request of a lane that holds none gets a
// thread more, up to kMostThreads in all; a thread beyond the `threads` kept ends once nothing it
// could run waits.
//
// The queue is bounded too: a lane holds at most kMostQueuedPerLane requests waiting (those below a
// hung folder fill their own lane, not the others'), and all lanes kMostQueued. A request its
// sender gave up (the page cancelled it) goes unrun: it is dropped as a thread would take it, and
// whenever a request is queued (which also makes room in a full lane).
//
// The threads are detached and share the queue with the pool: a thread stuck in a request when the
// pool goes (a network mount that never answers) keeps what it needs and ends when it can. The
// requests still queued then are dropped unrun as the pool goes, on the thread that ends it; no
// thread is waited for.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace yelto::platform {

class RequestPool {
 public:
  // However many lanes hang, the threads of one pool never pass this.
  static constexpr std::size_t kMostThreads = 16;
  // Requests waiting in one lane, and in all lanes.
  static constexpr std::size_t kMostQueuedPerLane = 256;
  static constexpr std::size_t kMostQueued = 1024;

  // `threads` are kept once started; `name` names them.
  RequestPool(std::size_t threads, std::size_t per_lane, std::string name = "yelto-file");
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Queues `task` in `lane`; it runs on one of the pool's threads unless `dropped` (when set) says
  // its sender gave it up before then: it is then destroyed unrun, on whichever thread drops it.
  // False when the lane's queue or the whole queue is full, or when no thread could be started and
  // none runs: the task is then not queued.
  bool submit(std::string lane, std::function<void()> task, std::function<bool()> dropped = {});

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace yelto::platform
