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

// Why a request ended without a response, where the difference matters to the caller.
enum class HttpFailure {
  // Nothing answered: refused, timed out, cut off, not HTTP, or not sent at all.
  Unspecified,
  // The address is this computer's loopback and the program listening on the port belongs to
  // another user. Nothing of the request was sent to it.
  ForeignListener,
};

// How a request ended: the final response, or none. It is an optional response, so a
// completion written for std::optional<HttpResponse> takes it as it is; `failure` says more
// when there is no response.
struct HttpResult : std::optional<HttpResponse> {
  using std::optional<HttpResponse>::optional;
  HttpResult(std::optional<HttpResponse> response)
      : std::optional<HttpResponse>(std::move(response)) {}
  static HttpResult failed(HttpFailure why) {
    HttpResult result;
    result.failure = why;
    return result;
  }

  HttpFailure failure = HttpFailure::Unspecified;  // meaningful only without a response
};

// The URL loader. Requests run on the loader's own thread, and so does each completion,
// called exactly once: with the final response, or with none on any transport failure.
//
// A request whose connection leads to another user's program on this computer's loopback is
// never sent; it fails with HttpFailure::ForeignListener. Other computers are reached as
// they are.
class HttpLoader {
 public:
  using Completion = std::function<void(HttpResult)>;
  virtual ~HttpLoader() = default;
  virtual void send(HttpRequest request, Completion completion) = 0;  // thread-safe
};

}  // namespace mw::platform
