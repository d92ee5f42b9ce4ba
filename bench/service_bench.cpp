// Bringing the Studio service up from nothing: installAgent() through the launchctl stand-in
// to the demo service's first 200, and what the readiness wait adds on top of that.
//
// Each iteration starts with no job loaded (the previous one is booted out untimed) in a
// private home, runtime folder and port, so it measures a cold start of the service process.
//
//   BM_InstallToFirst200   installAgent(), then probes in a tight loop (short timeouts, 5 ms
//                          apart): when the service is really ready. Also models the
//                          product's 0.5-s probe pace over the same start to show which of
//                          its probes would be the first to see the 200.
//   BM_EnsureServiceFromNothing
//                          the product's own path, ensureService() on a real-time queue, until
//                          its completion: the probes and 0.5-s pauses it really spent.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_delegate.h"
#include "platform/posix/process_runner.h"
#include "support/real_time_queue.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToolsDir = MW_BINARY_DIR "/libexec/marlwick-studio";
const std::string kDemoServer = MW_SOURCE_DIR "/demo/Marlwick/studio/server.py";
constexpr double kProductPace = 0.5;  // the readiness wait's pause after a failed probe

double msSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Kills what the benchmark left running: the service works in `root`, its supervisor names
// the property list under it on its command line.
void killProcessesOf(const std::string& root) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::error_code error;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", error).string();
    const std::string cmdline = readFile(entry.path() / "cmdline");
    if (cwd.starts_with(root + "/") || cmdline.find(root + "/") != std::string::npos) {
      ::kill(pid, SIGKILL);
    }
  }
}

// A temporary home with a copy of the demo service, a private runtime folder for the
// stand-in and a free port, all inherited by the service through the environment; and the
// controller on the real loader, the real process runner and a real-time queue.
class ServiceRig {
 public:
  ServiceRig() {
    std::string pattern = (fs::temp_directory_path() / "mw-bench-runtime-XXXXXX").string();
    if (::mkdtemp(pattern.data())) runtime_ = pattern;
    setenvSaved("XDG_RUNTIME_DIR", runtime_.string());
    port_ = freePort();
    setenvSaved("MW_DEMO_PORT", std::to_string(port_));
    values_.PORT = port_;
    values_.BASE = "http://127.0.0.1:" + std::to_string(port_);

    const fs::path studio = net_.fakes.environment.home / "Desktop/Marlwick/studio";
    fs::create_directories(studio);
    fs::copy_file(kDemoServer, studio / "server.py", fs::copy_options::overwrite_existing);
    net_.fakes.bundle.toolsDir = kToolsDir;
    net_.fakes.bundle.setString("MWStudioDir", studio.string());
    net_.fakes.bundle.setString("MWPython", "/usr/bin/python3");
    app_ = std::make_shared<mw::AppDelegate>(platform_, values_);
  }

  ~ServiceRig() {
    unload();
    app_.reset();
    killProcessesOf(net_.fakes.environment.home.string());
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ignored;
    fs::remove_all(runtime_, ignored);
  }

  ServiceRig(const ServiceRig&) = delete;
  ServiceRig& operator=(const ServiceRig&) = delete;

  mw::AppDelegate& app() { return *app_; }
  mw::test::NetPlatform& net() { return net_; }
  const mw::test::CountingHttpLoader& counted() const { return counting_; }
  std::string probeUrl() const { return values_.BASE + mw::AppDelegate::probePath; }

  // Back to "nothing loaded": the service stopped and its property list gone.
  void unload() {
    app_->launchctl({"bootout", "gui/" + app_->uid() + "/" + values_.AGENT_LABEL});
    std::error_code ignored;
    fs::remove(app_->plistPath(), ignored);
  }

  // One probe with a short timeout, waited for on this thread.
  bool probe() {
    std::promise<bool> done;
    std::future<bool> answer = done.get_future();
    net_.http.send({.url = probeUrl(), .timeoutSeconds = 0.25},
                   [&done](std::optional<mw::platform::HttpResponse> response) {
                     done.set_value(response && response->status == 200);
                   });
    return answer.get();
  }

 private:
  void setenvSaved(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  mw::test::NetPlatform net_;
  mw::test::CountingHttpLoader counting_{net_.http};
  mw::posix::SpawnProcessRunner runner_;
  mw::fake::FakePlatform& f_ = net_.fakes;
  // The real loader (counted) and queue, and real processes in place of the fake runner.
  mw::platform::Platform platform_{
      f_.app,  net_.queue, f_.views,     f_.defaults,      f_.bundle, f_.environment, counting_,
      runner_, f_.alerts,  f_.workspace, f_.notifications, f_.dock,   f_.sounds};
  mw::ProgramValues values_;
  std::shared_ptr<mw::AppDelegate> app_;
  fs::path runtime_;
  int port_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void BM_InstallToFirst200(benchmark::State& state) {
  ServiceRig rig;
  double installMs = 0, first200Ms = 0, readyAfterInstallMs = 0, tightProbes = 0;
  double productPauses = 0, productFirst200Ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    rig.app().installAgent();
    const auto installed = Clock::now();
    // The last refused probe and the first answered one bracket the moment the service
    // became ready; their midpoint stands for it.
    auto lastMiss = installed;
    bool up = false;
    int probes = 0;
    while (Clock::now() - installed < 30s) {
      const auto sent = Clock::now();
      ++probes;
      if ((up = rig.probe())) {
        const auto answered = Clock::now();
        const double ready = (msSince(installed, lastMiss) + msSince(installed, sent)) / 2;
        // The product probes at once after installing and then after every 0.5-s pause,
        // each refused probe costing next to nothing: probe k starts at about k * 0.5 s.
        const double pauses = std::ceil(ready / (kProductPace * 1000));
        installMs += msSince(start, installed);
        first200Ms += msSince(start, answered);
        readyAfterInstallMs += ready;
        productPauses += pauses;
        productFirst200Ms +=
            msSince(start, installed) + pauses * kProductPace * 1000 + msSince(sent, answered);
        break;
      }
      lastMiss = Clock::now();
      std::this_thread::sleep_for(5ms);
    }
    tightProbes += probes;
    state.PauseTiming();
    rig.unload();
    state.ResumeTiming();
    if (!up) {
      state.SkipWithError("the demo service never answered 200");
      break;
    }
  }
  using benchmark::Counter;
  state.counters["install_ms"] = Counter(installMs, Counter::kAvgIterations);
  state.counters["first200_ms"] = Counter(first200Ms, Counter::kAvgIterations);
  state.counters["ready_after_install_ms"] = Counter(readyAfterInstallMs, Counter::kAvgIterations);
  state.counters["tight_probes"] = Counter(tightProbes, Counter::kAvgIterations);
  state.counters["product_pauses"] = Counter(productPauses, Counter::kAvgIterations);
  state.counters["product_first200_ms"] = Counter(productFirst200Ms, Counter::kAvgIterations);
}
BENCHMARK(BM_InstallToFirst200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_EnsureServiceFromNothing(benchmark::State& state) {
  ServiceRig rig;
  double probes = 0, pauses = 0, ensureMs = 0;
  for (auto _ : state) {
    const int before = rig.counted().sent(rig.probeUrl());
    const auto start = Clock::now();
    std::optional<bool> result;
    rig.app().ensureService([&](bool up) { result = up; });
    rig.net().runUntil([&] { return result.has_value(); }, 60s);
    ensureMs += msSince(start);
    const int sent = rig.counted().sent(rig.probeUrl()) - before;
    probes += sent;
    // The first probe finds nothing and triggers the install; every further failed probe of
    // the wait is followed by one pause.
    pauses += std::max(0, sent - 2);
    state.PauseTiming();
    rig.unload();
    state.ResumeTiming();
    if (result != true) {
      state.SkipWithError("ensureService did not bring the demo service up");
      break;
    }
  }
  using benchmark::Counter;
  state.counters["ensure_ms"] = Counter(ensureMs, Counter::kAvgIterations);
  state.counters["probes"] = Counter(probes, Counter::kAvgIterations);
  state.counters["pauses"] = Counter(pauses, Counter::kAvgIterations);
}
BENCHMARK(BM_EnsureServiceFromNothing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace
