// Costs of the host runtime's channels: a ping-pong round trip between two threads, the
// throughput of a bounded queue, and a broadcast fan-out to 1, 4 and 16 receivers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "host/runtime/runtime.h"

namespace host::runtime {
namespace {

// One iteration: a value to the echo thread and back, over two bounded queues.
void MpscRoundTrip(benchmark::State& state) {
  auto [ping_tx, ping_rx] = mpsc::bounded<std::uint64_t>(1);
  auto [pong_tx, pong_rx] = mpsc::bounded<std::uint64_t>(1);
  std::thread echo([rx = std::move(ping_rx), tx = std::move(pong_tx)]() mutable {
    while (auto v = rx.recv()) {
      if (!tx.send(*v).has_value()) return;
    }
  });
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (!ping_tx.send(n).has_value()) state.SkipWithError("echo gone");
    auto back = pong_rx.recv();
    benchmark::DoNotOptimize(back);
    ++n;
  }
  { auto close = std::move(ping_tx); }
  echo.join();
}
BENCHMARK(MpscRoundTrip)->UseRealTime();

// Items per second from one producer to one consumer through a queue of the given
// capacity.
void MpscBoundedThroughput(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  constexpr std::int64_t kBatch = 100000;
  for (auto _ : state) {
    auto [tx, rx] = mpsc::bounded<std::uint64_t>(capacity);
    std::thread producer([tx = std::move(tx)]() mutable {
      for (std::int64_t i = 0; i < kBatch; ++i) {
        if (!tx.send(static_cast<std::uint64_t>(i)).has_value()) return;
      }
    });
    std::uint64_t sum = 0;
    while (auto v = rx.recv()) sum += *v;
    benchmark::DoNotOptimize(sum);
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(MpscBoundedThroughput)->Arg(1)->Arg(100)->Arg(1024)->UseRealTime();

// One iteration: a value sent to N receivers on threads of their own, and the sender
// waiting until every receiver has it (each acknowledges on a queue).
void BroadcastFanOutLatency(benchmark::State& state) {
  const auto receivers = static_cast<int>(state.range(0));
  auto [tx, first] = broadcast::channel<std::uint64_t>(100);
  auto [ack_tx, ack_rx] = mpsc::unbounded<int>();
  std::vector<broadcast::Receiver<std::uint64_t>> rxs;
  rxs.push_back(std::move(first));
  for (int i = 1; i < receivers; ++i) rxs.push_back(tx.subscribe());
  std::vector<std::thread> threads;
  for (auto& rx : rxs) {
    threads.emplace_back([&rx, ack = ack_tx]() mutable {
      while (!std::holds_alternative<broadcast::Closed>(rx.recv())) {
        if (!ack.send(1).has_value()) return;
      }
    });
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (!tx.send(n++).has_value()) state.SkipWithError("no receivers");
    for (int i = 0; i < receivers; ++i) benchmark::DoNotOptimize(ack_rx.recv());
  }
  { auto close = std::move(tx); }
  for (auto& t : threads) t.join();
}
BENCHMARK(BroadcastFanOutLatency)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// Values per second a sender pushes into a stream of capacity 100 (as the tab-event
// stream) read by N receivers on threads of their own as fast as they can; what they
// could not keep up with is counted as lag per receiver and iteration.
void BroadcastFanOut(benchmark::State& state) {
  const auto receivers = static_cast<int>(state.range(0));
  constexpr std::int64_t kBatch = 20000;
  std::int64_t lagged = 0;
  for (auto _ : state) {
    auto [tx, first] = broadcast::channel<std::uint64_t>(100);
    std::vector<broadcast::Receiver<std::uint64_t>> rxs;
    rxs.push_back(std::move(first));
    for (int i = 1; i < receivers; ++i) rxs.push_back(tx.subscribe());
    std::vector<std::int64_t> missed(static_cast<std::size_t>(receivers), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < receivers; ++i) {
      threads.emplace_back(
          [&rx = rxs[static_cast<std::size_t>(i)], &m = missed[static_cast<std::size_t>(i)]] {
            for (;;) {
              auto r = rx.recv();
              if (std::holds_alternative<broadcast::Closed>(r)) return;
              if (auto* lag = std::get_if<broadcast::Lagged>(&r))
                m += static_cast<std::int64_t>(lag->missed);
            }
          });
    }
    for (std::int64_t i = 0; i < kBatch; ++i) {
      auto sent = tx.send(static_cast<std::uint64_t>(i));
      benchmark::DoNotOptimize(sent);
    }
    { auto close = std::move(tx); }
    for (auto& t : threads) t.join();
    for (auto m : missed) lagged += m;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["lagged_per_recv"] =
      benchmark::Counter(static_cast<double>(lagged) / static_cast<double>(receivers),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BroadcastFanOut)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

}  // namespace
}  // namespace host::runtime
