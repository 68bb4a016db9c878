// Throughput of the build pipeline's in-process pieces: the Docker stream demultiplexer beside
// a plain memcpy of the same bytes, the work queue's publish+pull pairs, and the event bus's
// fan-out to many subscribers with the memory each subscriber costs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/builtin/builtin.h"
#include "docker/stdcopy.h"
#include "queue/builtin/builtin.h"

namespace {

using namespace kelpo;

constexpr std::size_t kGiB = std::size_t{1} << 30;

// 1 GiB of payload in frames of `payload` bytes, alternating standard output and error.
const std::string& frames(std::size_t payload) {
  static std::size_t built_for = 0;
  static std::string data;
  if (built_for != payload) {
    data.clear();
    data.shrink_to_fit();
    const std::size_t count = kGiB / payload;
    data.reserve(count * (payload + 8));
    std::string body(payload, 'x');
    for (std::size_t i = 0; i < count; ++i) {
      char h[8] = {static_cast<char>(1 + i % 2),
                   0,
                   0,
                   0,
                   static_cast<char>(payload >> 24),
                   static_cast<char>(payload >> 16),
                   static_cast<char>(payload >> 8),
                   static_cast<char>(payload)};
      data.append(h, 8);
      data.append(body);
    }
    built_for = payload;
  }
  return data;
}

// Hands out the source the way a socket does: as much as fits, at most 32 KiB per read.
class MemReader final : public docker::Reader {
 public:
  explicit MemReader(std::string_view data) : data_(data) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{32 * 1024}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

class SinkWriter final : public docker::Writer {
 public:
  Result<std::size_t> Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    bytes += data.size();
    return data.size();
  }
  std::size_t bytes = 0;
};

// The physical limit: the same bytes copied once, in 32 KiB reads into a 32 KiB buffer.
void copyOnce(const std::string& input, std::vector<char>& buf) {
  for (std::size_t pos = 0; pos < input.size(); pos += 32 * 1024) {
    std::size_t n = std::min(input.size() - pos, std::size_t{32 * 1024});
    std::memcpy(buf.data(), input.data() + pos, n);
    benchmark::ClobberMemory();
  }
}

// The demultiplexer, and in every iteration right before it a plain copy of the same bytes
// (outside the timing), so that the two rates come from the same moments of a shared machine.
void BM_StdCopy(benchmark::State& state) {
  const auto& input = frames(static_cast<std::size_t>(state.range(0)));
  std::vector<char> buf(32 * 1024 + 9);
  std::size_t payload = 0;
  std::chrono::duration<double> copying{0};
  for (auto _ : state) {
    state.PauseTiming();
    const auto copy_start = std::chrono::steady_clock::now();
    copyOnce(input, buf);
    copying += std::chrono::steady_clock::now() - copy_start;
    state.ResumeTiming();
    MemReader src(input);
    SinkWriter out, err;
    auto n = docker::StdCopy(out, err, src);
    if (!n) state.SkipWithError(n.error().Message().c_str());
    payload = out.bytes + err.bytes;
  }
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(payload) / 1e9,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["memcpy_GB/s"] = static_cast<double>(input.size()) *
                                  static_cast<double>(state.iterations()) / 1e9 / copying.count();
}
BENCHMARK(BM_StdCopy)->Arg(32 * 1024)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(8);

// N producers publish, N consumers pull (and acknowledge) the same number of works.
void BM_QueuePublishPull(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kPairs = 1 << 20;
  const int per_thread = kPairs / threads;
  std::vector<queue::WorkPtr> works(static_cast<std::size_t>(per_thread * threads));
  for (auto& w : works) w = std::make_shared<queue::Work>();
  for (auto _ : state) {
    queue::builtin::Queue q;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i)
          q.Publish(works[static_cast<std::size_t>(t * per_thread + i)]);
      });
      pool.emplace_back([&] {
        for (int i = 0; i < per_thread; ++i) q.Ack(q.Pull());
      });
    }
    for (auto& th : pool) th.join();
  }
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(per_thread * threads),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_QueuePublishPull)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One Send reaching 10,000 subscribers that each have a receive parked (as an open event
// stream does); the Send returns once every callback has run.
void BM_BusSendToParkedSubscribers(benchmark::State& state) {
  constexpr int kSubs = 10000;
  bus::builtin::Bus b;
  std::vector<bus::ChannelPtr> subs;
  std::atomic<int> reached{0};
  for (int i = 0; i < kSubs; ++i) {
    subs.push_back(std::make_shared<bus::Channel>());
    b.Subscribe(subs.back());
  }
  auto ev = std::make_shared<const bus::Event>(bus::Event{bus::KindRepo, "team/app", "{}"});
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& s : subs)
      s->RecvAsync([&reached](bus::EventPtr e) {
        if (e) ++reached;
      });
    reached = 0;
    state.ResumeTiming();
    b.Send(ev);
    if (reached.load() != kSubs) state.SkipWithError("not every subscriber was reached");
  }
  state.counters["subscribers"] = kSubs;
}
BENCHMARK(BM_BusSendToParkedSubscribers)->Unit(benchmark::kMicrosecond);

// One Send into 10,000 subscribers that are busy: the event waits in each mailbox.
void BM_BusSendToBusySubscribers(benchmark::State& state) {
  constexpr int kSubs = 10000;
  bus::builtin::Bus b;
  std::vector<bus::ChannelPtr> subs;
  for (int i = 0; i < kSubs; ++i) {
    subs.push_back(std::make_shared<bus::Channel>());
    b.Subscribe(subs.back());
  }
  auto ev = std::make_shared<const bus::Event>(bus::Event{bus::KindRepo, "team/app", "{}"});
  for (auto _ : state) {
    b.Send(ev);
    state.PauseTiming();
    for (auto& s : subs) s->TryRecv();
    state.ResumeTiming();
  }
  state.counters["subscribers"] = kSubs;
}
BENCHMARK(BM_BusSendToBusySubscribers)->Unit(benchmark::kMicrosecond);

// Heap bytes per subscriber: a channel subscribed on the bus with a receive parked whose
// callback holds a pointer, as an open event stream would.
void BM_BusMemoryPerSubscriber(benchmark::State& state) {
  constexpr int kSubs = 10000;
  double per_sub = 0;
  for (auto _ : state) {
    auto b = std::make_unique<bus::builtin::Bus>();
    std::vector<bus::ChannelPtr> subs;
    subs.reserve(kSubs);
    const auto before = mallinfo2().uordblks;
    for (int i = 0; i < kSubs; ++i) {
      auto ch = std::make_shared<bus::Channel>();
      b->Subscribe(ch);
      ch->RecvAsync([p = ch.get()](bus::EventPtr) { benchmark::DoNotOptimize(p); });
      subs.push_back(std::move(ch));
    }
    const auto after = mallinfo2().uordblks;
    per_sub = static_cast<double>(after - before) / kSubs;
    for (auto& s : subs) {
      b->Unsubscribe(s);
      s->Close();
    }
  }
  state.counters["bytes/subscriber"] = per_sub;
}
BENCHMARK(BM_BusMemoryPerSubscriber)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
