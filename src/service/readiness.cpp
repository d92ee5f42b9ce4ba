#include "service/studio_service.h"

namespace mw {

void StudioService::ping(BoolCompletion completion) {
  platform::HttpRequest request{.url = base_ + probePath, .timeoutSeconds = 1.5};
  // The completion runs on the loader's thread: only the verdict crosses to the main queue,
  // and it is dropped there when the service has gone meanwhile.
  platform_.http.send(
      std::move(request),
      [toMain = platform_.mainQueue.poster(), done = lifetime_.guard(std::move(completion))](
          std::optional<platform::HttpResponse> response) mutable {
        const bool up = response && response->status == 200;
        toMain([done = std::move(done), up]() mutable { done(up); });
      });
}

void StudioService::waitForServer(std::int64_t tries, BoolCompletion completion) {
  ping([this, tries, completion = std::move(completion)](bool up) {
    if (up || tries <= 0) {
      completion(up);
      return;
    }
    platform_.mainQueue.postAfter(
        0.5, lifetime_.guard([this, tries, completion] { waitForServer(tries - 1, completion); }));
  });
}

void StudioService::ensureService(BoolCompletion completion) {
  ping([this, completion = std::move(completion)](bool up) {
    if (up) {
      completion(true);
      return;
    }
    installAgent();
    waitForServer(40, completion);
  });
}

}  // namespace mw
