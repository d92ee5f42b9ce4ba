#pragma once

#include <memory>
#include <string>
#include <vector>

namespace mw::test {

// An HTTP proxy on 127.0.0.1 that forwards nothing: it records the head of every request it
// receives (request line and headers, CONNECT included) and answers each one itself, so a
// test can see exactly what a client sent through it. Runs in a background thread.
class RecordingProxy {
 public:
  // `status` and `body` are what every request is answered with.
  explicit RecordingProxy(int status = 403, std::string body = "refused by the test proxy");
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  int port() const;
  // "http://127.0.0.1:" + port, as a proxy variable takes it.
  std::string url() const;
  // The heads received so far, in arrival order.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mw::test
