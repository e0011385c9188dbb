// A bounded pool for work that many sources hand in at once (the page commands of many web
// views): at most `workers` threads, started as tasks through a Spawner while work waits and
// none is free, each ending after `linger` without work or when its task is asked to stop.
// Sources take turns: the next job comes from the next source in line, and at most
// `per_source` jobs of one source run at once, so a source with a long backlog never holds the
// others' jobs behind its own.
//
//   WorkPool pool(tasks.spawner(), {.workers = 8, .per_source = 2});
//   TRY(pool.submit(webview_label, [call] { call.resolver().respond(run(call)); }));
//
// Any thread may submit. A job runs on one of the pool's threads and must not wait for another
// job of the same pool. What a job holds is released on the thread that ran it, or by close().
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "host/runtime/spawn_error.h"
#include "host/runtime/task_set.h"
#include "support/result.h"

namespace host::runtime {

class WorkPool {
 public:
  using Job = std::function<void()>;
  struct Limits {
    std::size_t workers = 8;
    std::size_t per_source = 2;
    std::chrono::milliseconds linger{1000};
  };

  // `spawner` starts the pool's threads; their owner joins them (the pool never does). The
  // tasks it starts hold the pool's state, not the pool: the pool may go before they end.
  WorkPool(Spawner spawner, Limits limits);
  // Drops the jobs still queued (close()).
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job` for `source` and starts a thread for it when none is free and the pool has
  // room for one. Fails, with the job dropped unrun, once the pool is closed, and when it has
  // no thread left and none can be started.
  [[nodiscard]] support::Result<void, SpawnError> submit(const std::string& source, Job job);

  // Drops every queued job, outside the pool's lock, and refuses later ones; the jobs running
  // now finish. For the owner that is ending.
  void close();

  // Threads of the pool (busy or waiting for work), and jobs queued and not yet started.
  std::size_t threads() const;
  std::size_t queued() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace host::runtime
