/*
 * Runs named bodies on threads that share one stop token, each after an optional pause that a stop
 * cuts short. Exceptions that leave a body go to on_exception_. Destruction requests a stop and
 * then joins, so a body that ignores the token blocks it.
 */
#include "vt_cluster_daemon/vt_cluster_state/state_threads.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>

namespace vt_cluster_state {

TVTThreadGroup::~TVTThreadGroup() {
  RequestStop();
  Join();
}

void TVTThreadGroup::Start(std::string name, Body body, std::chrono::milliseconds delay) {
  std::stop_token token = stop_.get_token();
  std::thread thread([this, name, body = std::move(body), delay, token] {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    if (delay.count() > 0 && !SleepFor(token, delay)) return;
    try {
      body(token);
    } catch (const std::exception& e) {
      if (on_exception_) on_exception_(name, e.what());
    } catch (...) {
      if (on_exception_) on_exception_(name, "unknown exception");
    }
  });
  toolchains::MutexLock lock(&mu_);
  threads_.push_back(std::move(thread));
}

void TVTThreadGroup::Join() {
  std::vector<std::thread> threads;
  {
    // The joins run without mu_, so a body that calls Count while it is being joined does not
    // deadlock.
    toolchains::MutexLock lock(&mu_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

size_t TVTThreadGroup::Count() {
  toolchains::MutexLock lock(&mu_);
  return threads_.size();
}

bool SleepFor(const std::stop_token& token, std::chrono::nanoseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

}  // namespace vt_cluster_state
