#include <algorithm>
#include <mutex>

#include "common/url.h"
#include "server/suite_server.h"

namespace mw::SuiteServer {

namespace {

// The probe table of one discovery: shared by the probe completions on the loader's thread
// and guarded by its one lock.
struct Discovery {
  std::mutex lock;
  std::vector<std::string> candidates;
  std::vector<std::optional<bool>> reachable;  // none while the probe is still out
  bool reported = false;
  std::function<void(std::optional<std::string>)> done;
};

// The probe URL must name the candidate itself: a text that would smuggle in another host,
// a port, a path or credentials cannot be probed and counts as not reachable.
bool probeable(const std::string& host, const std::string& url) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == ':' ||
        c == '[' || c == ']' || c == '\\' || c == '%')
      return false;
  auto parsed = parseUrl(url);
  return parsed && parsed->host == host;
}

// Called with the lock held. The answer is certain once a candidate has answered reachable
// and every candidate before it has finished unreachable, or once all have finished
// unreachable; it is then exactly the answer that waiting for every probe would give.
std::optional<std::optional<std::string>> decision(const Discovery& d) {
  for (std::size_t i = 0; i < d.candidates.size(); ++i) {
    if (!d.reachable[i]) return std::nullopt;  // still out: not certain yet
    if (*d.reachable[i]) return std::optional<std::string>(d.candidates[i]);
  }
  return std::optional<std::string>();
}

void record(const std::shared_ptr<Discovery>& d, const platform::MainQueue::Poster& toMain,
            std::size_t index, bool reachable) {
  std::function<void(std::optional<std::string>)> done;
  std::optional<std::string> answer;
  {
    std::lock_guard guard(d->lock);
    d->reachable[index] = reachable;
    if (d->reported) return;
    auto decided = decision(*d);
    if (!decided) return;
    d->reported = true;
    done = std::move(d->done);
    answer = std::move(*decided);
  }
  toMain([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

}  // namespace

void resolve(platform::Platform& platform, std::int64_t port, const std::string& probe,
             std::function<void(std::optional<std::string>)> done,
             const std::optional<std::string>& typed) {
  auto d = std::make_shared<Discovery>();
  d->candidates.push_back("127.0.0.1");
  std::vector<std::string> known;
  if (typed) known.push_back(*typed);
  if (auto stored = saved(platform.environment)) known.push_back(*stored);
  for (auto& host : builtIn(platform.bundle)) known.push_back(std::move(host));
  for (auto& host : known)
    if (std::find(d->candidates.begin(), d->candidates.end(), host) == d->candidates.end())
      d->candidates.push_back(std::move(host));
  d->reachable.resize(d->candidates.size());
  d->done = std::move(done);

  const platform::MainQueue::Poster toMain = platform.mainQueue.poster();
  for (std::size_t i = 0; i < d->candidates.size(); ++i) {
    auto request = probeRequest(d->candidates[i], port, probe);
    if (!request) {
      record(d, toMain, i, false);
      continue;
    }
    platform.http.send(std::move(*request),
                       [d, toMain, i](std::optional<platform::HttpResponse> response) {
                         record(d, toMain, i, answered(response));
                       });
  }
}

std::optional<platform::HttpRequest> probeRequest(const std::string& host, std::int64_t port,
                                                  const std::string& probe) {
  std::string url = "http://" + host + ":" + std::to_string(port) + probe;
  if (!probeable(host, url)) return std::nullopt;
  return platform::HttpRequest{.url = std::move(url),
                               .timeoutSeconds = host == "127.0.0.1" ? 1.0 : 3.0};
}

bool answered(const std::optional<platform::HttpResponse>& response) {
  return response && response->status < 500;
}

}  // namespace mw::SuiteServer
