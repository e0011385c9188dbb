#include "host/runtime/work_pool.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/check.h"

namespace host::runtime {

namespace {
constexpr const char* kThreadName = "command";
}

struct WorkPool::State {
  struct Source {
    std::deque<Job> jobs;
    std::size_t running = 0;
    bool in_line = false;  // listed in `line`
  };

  State(Spawner s, Limits l) : spawner(std::move(s)), limits(l) {}

  const Spawner spawner;
  const Limits limits;
  std::mutex mutex;
  std::condition_variable_any work;
  // Guarded by `mutex`: the sources with queued jobs or running ones, and the line of
  // sources whose next job may start now, in turn.
  std::unordered_map<std::string, Source> sources;
  std::deque<std::string> line;
  std::size_t queued = 0;
  std::size_t threads = 0;
  std::size_t waiting = 0;  // threads waiting for work
  bool closed = false;

  // Puts `name` at the end of the line when its next job may start.
  void line_up(const std::string& name, Source& source) {
    if (source.in_line || source.jobs.empty() || source.running >= limits.per_source) return;
    source.in_line = true;
    line.push_back(name);
  }

  // The next job in turn, with its source's name; false when none may start now.
  bool take(Job& job, std::string& name) {
    if (line.empty()) return false;
    name = std::move(line.front());
    line.pop_front();
    Source& source = sources.at(name);
    source.in_line = false;
    job = std::move(source.jobs.front());
    source.jobs.pop_front();
    ++source.running;
    --queued;
    line_up(name, source);
    return true;
  }

  void finished(const std::string& name) {
    auto it = sources.find(name);
    VZ_CHECK(it != sources.end(), "a pool job finished for a source the pool forgot");
    Source& source = it->second;
    --source.running;
    if (source.jobs.empty() && source.running == 0) {
      sources.erase(it);
      return;
    }
    const bool lined_up = source.in_line;
    line_up(name, source);
    if (!lined_up && source.in_line && waiting > 0) work.notify_one();
  }

  static void run(const std::shared_ptr<State>& self, std::stop_token stop) {
    std::unique_lock lock(self->mutex);
    // A stop request ends the thread before its next job: the owner is ending, and drops
    // what is still queued with close().
    while (!stop.stop_requested()) {
      Job job;
      std::string name;
      if (!self->take(job, name)) {
        if (self->closed) break;
        ++self->waiting;
        const bool woke = self->work.wait_for(lock, stop, self->limits.linger,
                                              [&] { return !self->line.empty() || self->closed; });
        --self->waiting;
        if (!woke) break;
        if (!self->take(job, name)) continue;
      }
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        detail::report_failure(kThreadName, e.what());
      } catch (...) {
        detail::report_failure(kThreadName, "unknown exception");
      }
      job = nullptr;  // what the job held goes before the lock is taken again
      lock.lock();
      self->finished(name);
    }
    --self->threads;
  }
};

WorkPool::WorkPool(Spawner spawner, Limits limits)
    : state_(std::make_shared<State>(std::move(spawner), limits)) {
  VZ_CHECK(limits.workers > 0 && limits.per_source > 0,
           "WorkPool needs at least one thread and one job per source");
}

WorkPool::~WorkPool() { close(); }

support::Result<void, SpawnError> WorkPool::submit(const std::string& source, Job job) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed) return support::err(SpawnError{kThreadName, ECANCELED});
    State::Source& entry = s.sources[source];
    entry.jobs.push_back(std::move(job));
    ++s.queued;
    s.line_up(source, entry);
    if (s.waiting > 0) {
      s.work.notify_one();
      if (s.queued <= s.waiting) return {};
    }
    if (s.threads >= s.limits.workers) return {};
    ++s.threads;
  }
  auto started = s.spawner(
      kThreadName, [state = state_](std::stop_token stop) { State::run(state, std::move(stop)); });
  if (started) return {};
  Job dropped;
  {
    std::lock_guard lock(s.mutex);
    --s.threads;
    // The pool still has a thread that will get to the job; otherwise it is not run.
    if (s.threads > 0) return {};
    auto it = s.sources.find(source);
    if (it != s.sources.end() && !it->second.jobs.empty()) {
      dropped = std::move(it->second.jobs.back());
      it->second.jobs.pop_back();
      --s.queued;
      if (it->second.jobs.empty()) {
        std::erase(s.line, source);
        it->second.in_line = false;
        if (it->second.running == 0) s.sources.erase(it);
      }
    }
  }
  return support::err(std::move(started).error());
}

void WorkPool::close() {
  std::vector<Job> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& [name, source] : state_->sources) {
      for (auto& job : source.jobs) dropped.push_back(std::move(job));
      source.jobs.clear();
      source.in_line = false;
    }
    std::erase_if(state_->sources, [](const auto& entry) { return entry.second.running == 0; });
    state_->line.clear();
    state_->queued = 0;
  }
  state_->work.notify_all();
}

std::size_t WorkPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t WorkPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued;
}

}  // namespace host::runtime
