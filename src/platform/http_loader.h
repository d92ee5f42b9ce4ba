#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mw::platform {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  double timeoutSeconds = 60.0;  // the whole request, from start to the last byte
  // When false the loader adds no cookies of its own and keeps none from the reply.
  bool handleCookies = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The URL loader. Requests run on the loader's own thread, and so does each completion,
// called exactly once: with the final response, or with nothing on any transport failure.
class HttpLoader {
 public:
  using Completion = std::function<void(std::optional<HttpResponse>)>;
  virtual ~HttpLoader() = default;
  virtual void send(HttpRequest request, Completion completion) = 0;  // thread-safe
};

}  // namespace mw::platform
