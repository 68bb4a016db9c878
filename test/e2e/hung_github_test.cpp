// GitHub hangs: the real binary receives 300 hook deliveries at once while GitHub accepts its
// calls and never answers them. Every delivery is answered within GitHub's 10-second delivery
// deadline (the configuration could not be had: 404), and requests that need no GitHub (the
// signed-in user, a badge, the web page) are answered at once meanwhile. On SQLite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "test/e2e/site.h"

namespace kelpo::e2e {
namespace {

constexpr const char* kName = "Hello-World";
constexpr int kDeliveries = 300;

// Holds every request it is given until released (or a minute has passed).
class Hang {
 public:
  fakes::github::Answer Wait(const fakes::github::Recorded&) {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.wait_for(lock, 60s, [&] { return released_; });
    return fakes::github::Answer{.status = 500, .body = Json{{"message", "released"}}};
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int held_ = 0;
};

TEST(HungGitHub, HooksAreAnsweredInTimeAndOtherRequestsStayServed) {
  Site site;
  // Remote agents: nothing runs the builds, so only the requests meet GitHub.
  if (!site.Begin({.agent_secret = "e2e-agent-secret"})) return;
  ASSERT_TRUE(site.Activate(kName, /*is_private=*/false));
  const std::string hook = site.gh.Hooks(kOwner, kName)[0]["config"]["url"].get<std::string>();
  const std::string payload = PushPayload(kName).dump();

  auto hang = std::make_shared<Hang>();
  const std::string repo = std::string("/repos/") + kOwner + "/" + kName;
  site.gh.Handle("GET", repo + "/contents/.kelpo.yml",
                 [hang](const fakes::github::Recorded& r) { return hang->Wait(r); });
  site.gh.Handle("POST", repo + "/statuses/" + HeadSha(PushPayload(kName)),
                 [hang](const fakes::github::Recorded& r) { return hang->Wait(r); });

  std::vector<int> statuses(kDeliveries, 0);
  std::vector<double> seconds(kDeliveries, 0);
  std::vector<std::thread> senders;
  for (int i = 0; i < kDeliveries; ++i) {
    senders.emplace_back([&, i] {
      const auto t0 = std::chrono::steady_clock::now();
      auto res = Kelpo::Fetch(
          "POST", hook, "X-GitHub-Event: push\r\nContent-Type: application/json\r\n", payload);
      seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      statuses[i] = res ? res->status : -1;
    });
  }

  // While the deliveries hang on GitHub: requests that need no GitHub.
  ASSERT_TRUE(Eventually([&] { return hang->Held() > 0; }, 10s));
  std::this_thread::sleep_for(500ms);
  double slowest = 0;
  int failed = 0;
  const std::vector<std::pair<std::string, std::string>> others = {
      {"/api/user", "Authorization: Bearer " + site.session + "\r\n"},
      {std::string("/api/badges/") + kOwner + "/" + kName + "/status.svg", ""},
      {"/", ""}};
  for (int round = 0; round < 5; ++round) {
    for (const auto& [target, headers] : others) {
      const auto t0 = std::chrono::steady_clock::now();
      auto res = site.kelpo->Do("GET", target, headers);
      slowest = std::max(
          slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      if (!res || res->status != 200) ++failed;
    }
  }
  for (auto& t : senders) t.join();
  hang->Release();

  EXPECT_EQ(failed, 0) << "requests that need no GitHub were not served";
  EXPECT_LT(slowest, 1.0) << "requests that need no GitHub waited";
  int in_time = 0;
  for (int i = 0; i < kDeliveries; ++i) {
    in_time += statuses[i] > 0 && seconds[i] < 10.0;
    EXPECT_EQ(statuses[i], 404) << "delivery " << i << " after " << seconds[i] << " s";
  }
  EXPECT_EQ(in_time, kDeliveries) << "deliveries answered within 10 s";
  // The server is itself again: the statuses the hung calls wanted are no concern here.
  auto user = site.kelpo->Do("GET", "/api/user", "Authorization: Bearer " + site.session + "\r\n");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->status, 200);
}

}  // namespace
}  // namespace kelpo::e2e
