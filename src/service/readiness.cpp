#include "app/app_delegate.h"

namespace mw {

void AppDelegate::ping(BoolCompletion completion) {
  platform::HttpRequest request{.url = values_.BASE + probePath, .timeoutSeconds = 1.5};
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  platform::MainQueue& queue = platform_.mainQueue;
  // The completion runs on the loader's thread: only the verdict crosses to the main queue.
  platform_.http.send(std::move(request), [weak, &queue, completion = std::move(completion)](
                                              std::optional<platform::HttpResponse> response) {
    const bool up = response && response->status == 200;
    queue.post([weak, completion, up] {
      if (weak.lock()) completion(up);
    });
  });
}

void AppDelegate::waitForServer(std::int64_t tries, BoolCompletion completion) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  ping([weak, tries, completion = std::move(completion)](bool up) {
    if (up) {
      completion(true);
      return;
    }
    if (tries <= 0) {
      completion(false);
      return;
    }
    auto self = weak.lock();
    if (!self) return;
    self->postToMainAfter(0.5, [tries, completion](AppDelegate& again) {
      again.waitForServer(tries - 1, completion);
    });
  });
}

void AppDelegate::ensureService(BoolCompletion completion) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  ping([weak, completion = std::move(completion)](bool up) {
    if (up) {
      completion(true);
      return;
    }
    auto self = weak.lock();
    if (!self) return;
    self->installAgent();
    self->waitForServer(40, completion);
  });
}

}  // namespace mw
