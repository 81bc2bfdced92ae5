// The life of one worker link and the shape of the threads bound to it.
//
// LinkLife: one established connection to the master. End() marks it over
// (the receiver found the connection ended or unusable, or a write
// failed); it is idempotent and may be called from any thread. Token() is
// stopped from then on, so every wait that watches it ends at once.
//
// LinkStop: the stop token of one thread of a link: stopped when the link
// ends or when the thread's group stops (the client stopping), whichever
// comes first. It lives on the thread's stack.
//
// SpawnLinkThread: starts one per-link thread in `group`. Each per-link
// thread kind has its own stop queue of one signal (in the node state),
// raised when a link drops. A signal still there when a thread starts
// belongs to an earlier link (the drop that raised it happened before this
// link was dialled), so it is taken and ignored; the thread itself ends
// when the link it started with ends, told by its LinkStop token rather
// than by the queue, so it never ends for another link's drop and never
// outlives its own.
//
// Thread-safety: LinkLife may be shared by any threads; a LinkStop belongs
// to one thread.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "toolchains/base/bounded_queue.hpp"
#include "toolchains/base/thread_group.hpp"

namespace vt_cluster_client {

class LinkLife {
 public:
  void End() { ended_.request_stop(); }
  [[nodiscard]] bool Ended() const { return ended_.stop_requested(); }
  [[nodiscard]] std::stop_token Token() const { return ended_.get_token(); }

 private:
  std::stop_source ended_;
};

class LinkStop {
 public:
  LinkStop(const std::stop_token& group, const LinkLife& life)
      : on_group_(group, Raise{&source_}), on_link_(life.Token(), Raise{&source_}) {}
  LinkStop(const LinkStop&) = delete;
  LinkStop& operator=(const LinkStop&) = delete;

  [[nodiscard]] std::stop_token Token() const { return source_.get_token(); }
  [[nodiscard]] bool Stopped() const { return source_.stop_requested(); }

 private:
  struct Raise {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;  // before the callbacks, which use it
  std::stop_callback<Raise> on_group_;
  std::stop_callback<Raise> on_link_;
};

// Runs body(token) in a new thread of `group` for the link `life`; `token`
// is the thread's LinkStop token. False when the group is stopping (nothing
// runs then).
inline bool SpawnLinkThread(toolchains::ThreadGroup& group, std::shared_ptr<const LinkLife> life,
                            toolchains::BoundedQueue<bool>& stop_queue,
                            std::function<void(std::stop_token)> body) {
  return group.Spawn(
      [life = std::move(life), &stop_queue, body = std::move(body)](std::stop_token group_stop) {
        const LinkStop stop(group_stop, *life);
        (void)stop_queue.try_pop();  // an earlier link's drop: stale here
        body(stop.Token());
      });
}

}  // namespace vt_cluster_client
