#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mw::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a path answers.
struct Reply {
  int status = 200;
  std::string body;
  HeaderList headers;                  // sent with the answer, such as {"Set-Cookie", "a=b"}
  std::chrono::milliseconds delay{0};  // waited before answering; stop() cuts the wait short
};

// A real HTTP server inside the test process, listening on one address of this machine in
// background threads. Each path is scripted to answer, redirect, never answer or drop the
// connection; a path that was not scripted answers 404. Every request is counted and its
// headers kept, whatever the path did with it.
//
// Connections are not kept alive: every request arrives on a connection of its own.
// Scripting and the queries may be used from any thread while the server runs.
class LoopbackServer {
 public:
  // Listens on host at port; port 0 picks a free one. host must be an IPv4 address of
  // this machine, such as "127.0.0.1" or "127.0.0.2". Check listening() when a port is
  // given, since it may be taken.
  explicit LoopbackServer(std::string host = "127.0.0.1", int port = 0);
  ~LoopbackServer();  // stop()

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool listening() const;
  const std::string& host() const;
  int port() const;
  // "http://" + host + ":" + port + path.
  std::string url(std::string_view path) const;

  void answer(const std::string& path, Reply reply);
  void answer(const std::string& path, int status, std::string body = {});
  // Answers with status and a Location header.
  void redirect(const std::string& path, std::string location, int status = 302);
  // Never answers; the request is held until stop().
  void hang(const std::string& path);
  // Closes the connection once the request has arrived, without sending a byte.
  void drop(const std::string& path);

  // How many requests arrived for path (without its query).
  int hits(const std::string& path) const;
  // Waits until at least count requests for path have arrived; false when patience ran
  // out first.
  bool waitForHits(const std::string& path, int count,
                   std::chrono::milliseconds patience = std::chrono::seconds(30)) const;
  // The headers of each request for path, in arrival order.
  std::vector<HeaderList> requests(const std::string& path) const;
  // The value of a header (name compared without regard to case) of the latest request for
  // path; nothing when there was no such request or it had no such header.
  std::optional<std::string> lastHeader(const std::string& path, std::string_view name) const;

  // Releases held requests, closes the listener and waits for the server's threads. Later
  // calls do nothing. Call it from the thread that owns the server.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP port on 127.0.0.1 on which nothing listens (it was free a moment ago), for
// requests that must be refused.
int unusedPort();

}  // namespace mw::test
