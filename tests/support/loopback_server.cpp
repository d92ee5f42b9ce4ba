#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace mw::test {
namespace {

enum class Behaviour { kAnswer, kHang, kDrop };

struct Script {
  Behaviour behaviour = Behaviour::kAnswer;
  Reply reply;
};

// The numeric address and port of a socket address; nothing for other families.
std::optional<std::pair<std::string, int>> endpoint(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::pair{std::string(text), static_cast<int>(ntohs(in.sin_port))};
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return std::pair{std::string(text), static_cast<int>(ntohs(in6.sin6_port))};
  }
  return std::nullopt;
}

// httplib gives a handler no way to drop its connection, but it does say which connection
// the request came in on. The socket is found among the process's descriptors by its two
// ends; it stays open while the handler runs, because httplib closes it only afterwards.
int connectionSocket(const httplib::Request& request) {
  const std::pair<std::string, int> local{request.local_addr, request.local_port};
  const std::pair<std::string, int> remote{request.remote_addr, request.remote_port};
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) {
      continue;
    }
    sockaddr_storage own{};
    sockaddr_storage peer{};
    socklen_t ownLength = sizeof own;
    socklen_t peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
      continue;
    }
    if (endpoint(own) == local && endpoint(peer) == remote) {
      return fd;
    }
  }
  return -1;
}

}  // namespace

struct LoopbackServer::Impl {
  std::string host;
  int port = -1;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> loopEnded{false};

  mutable std::mutex mutex;          // guards everything below
  std::condition_variable released;  // wakes held and slow requests when stopping
  std::condition_variable arrived;   // wakes waitForHits()
  bool stopping = false;
  std::map<std::string, Script> scripts;
  std::map<std::string, std::vector<HeaderList>> received;

  httplib::Server::HandlerResponse handle(const httplib::Request& request,
                                          httplib::Response& response);
  void script(const std::string& path, Script script) {
    std::lock_guard lock(mutex);
    scripts[path] = std::move(script);
  }
};

httplib::Server::HandlerResponse LoopbackServer::Impl::handle(const httplib::Request& request,
                                                              httplib::Response& response) {
  Script script;
  {
    std::unique_lock lock(mutex);
    received[request.path].emplace_back(request.headers.begin(), request.headers.end());
    arrived.notify_all();
    if (const auto found = scripts.find(request.path); found != scripts.end()) {
      script = found->second;
    } else {
      script.reply = Reply{404, "not found", {}, {}};
    }
    if (script.behaviour == Behaviour::kHang) {
      released.wait(lock, [&] { return stopping; });
    } else if (script.reply.delay.count() > 0) {
      released.wait_for(lock, script.reply.delay, [&] { return stopping; });
    }
  }

  if (script.behaviour == Behaviour::kDrop) {
    // Both directions end at once: the client reads the end of the stream where the status
    // line should be. httplib's own attempt to answer then fails quietly (it ignores
    // SIGPIPE), and it closes the descriptor as usual.
    if (const int fd = connectionSocket(request); fd >= 0) {
      shutdown(fd, SHUT_RDWR);
    }
  }

  // A held request released by stop() is answered too, but by then nobody waits for it.
  const Reply& reply = script.reply;
  response.status = script.behaviour == Behaviour::kAnswer ? reply.status : 503;
  std::string contentType = "text/plain";
  for (const auto& [name, value] : reply.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      contentType = value;
    } else {
      response.set_header(name, value);
    }
  }
  response.set_content(reply.body, contentType);
  return httplib::Server::HandlerResponse::Handled;
}

LoopbackServer::LoopbackServer(std::string host, int port) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.host = std::move(host);

  // httplib listens with a backlog of 5, too short for a burst of connections; the socket
  // is remembered here to listen again with a longer one.
  int listener = -1;
  // httplib's default options set SO_REUSEPORT, which would let two test servers share a
  // port without noticing; only the reuse of a recently closed port is wanted.
  impl.server.set_socket_options([&listener](int socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listener = socket;
  });
  // One request per connection, so a scripted drop or hang never strands a kept-alive
  // connection, and stop() never waits for an idle one.
  impl.server.set_keep_alive_max_count(1);
  impl.server.set_keep_alive_timeout(1);
  impl.server.set_read_timeout(std::chrono::seconds(2));
  // Held requests occupy a thread each until stop(); leave room for the others.
  impl.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  impl.server.set_pre_routing_handler(
      [&impl](const httplib::Request& request, httplib::Response& response) {
        return impl.handle(request, response);
      });

  if (port == 0) {
    impl.port = impl.server.bind_to_any_port(impl.host);
  } else if (impl.server.bind_to_port(impl.host, port)) {
    impl.port = port;
  }
  impl.server.set_socket_options([](int) {});  // listener is about to go
  if (impl.port <= 0) {
    impl.port = -1;
    return;
  }
  if (listener >= 0) {
    ::listen(listener, SOMAXCONN);
  }
  impl.thread = std::thread([&impl] {
    impl.server.listen_after_bind();
    impl.loopEnded = true;
  });
  // httplib's stop() does nothing before its loop has started; wait for that, so that
  // stop() right after construction cannot leave the thread listening forever.
  while (!impl.server.is_running() && !impl.loopEnded) {
    std::this_thread::yield();
  }
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
  }
  impl.released.notify_all();
  if (impl.thread.joinable()) {
    impl.server.stop();
    impl.thread.join();  // httplib joins its handler threads before its loop returns
  }
}

bool LoopbackServer::listening() const { return impl_->port > 0; }
const std::string& LoopbackServer::host() const { return impl_->host; }
int LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::url(std::string_view path) const {
  return "http://" + impl_->host + ":" + std::to_string(impl_->port) + std::string(path);
}

void LoopbackServer::answer(const std::string& path, Reply reply) {
  impl_->script(path, Script{Behaviour::kAnswer, std::move(reply)});
}

void LoopbackServer::answer(const std::string& path, int status, std::string body) {
  answer(path, Reply{status, std::move(body), {}, {}});
}

void LoopbackServer::redirect(const std::string& path, std::string location, int status) {
  answer(path, Reply{status, {}, {{"Location", std::move(location)}}, {}});
}

void LoopbackServer::hang(const std::string& path) {
  impl_->script(path, Script{Behaviour::kHang, {}});
}

void LoopbackServer::drop(const std::string& path) {
  impl_->script(path, Script{Behaviour::kDrop, {}});
}

int LoopbackServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->received.find(path);
  return found == impl_->received.end() ? 0 : static_cast<int>(found->second.size());
}

bool LoopbackServer::waitForHits(const std::string& path, int count,
                                 std::chrono::milliseconds patience) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, patience, [&] {
    const auto found = impl_->received.find(path);
    return found != impl_->received.end() && static_cast<int>(found->second.size()) >= count;
  });
}

std::vector<HeaderList> LoopbackServer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->received.find(path);
  return found == impl_->received.end() ? std::vector<HeaderList>{} : found->second;
}

std::optional<std::string> LoopbackServer::lastHeader(const std::string& path,
                                                      std::string_view name) const {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->received.find(path);
  if (found == impl_->received.end() || found->second.empty()) {
    return std::nullopt;
  }
  const HeaderList& headers = found->second.back();
  const auto header = std::find_if(headers.begin(), headers.end(), [&](const auto& entry) {
    return entry.first.size() == name.size() &&
           strncasecmp(entry.first.data(), name.data(), name.size()) == 0;
  });
  if (header == headers.end()) {
    return std::nullopt;
  }
  return header->second;
}

int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace mw::test
