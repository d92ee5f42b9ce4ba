/*
 * Impl holds the listening socket, the canned answer and the recorded heads. The constructor binds
 * a loopback socket on port 0 so the kernel picks the port, reads it back with getsockname(), and
 * starts a thread running run(). That thread serves one connection at a time: it reads the head,
 * records it under the mutex, writes the answer and closes. The destructor raises stopping and
 * joins the thread before closing the listener.
 */
#include "support/recording_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace mw::test {

struct RecordingProxy::Impl {
  int listener = -1;
  int port = 0;
  int status = 403;
  std::string body;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::thread thread;

  void serve(int connection) {
    std::string head;
    char buffer[4096];
    // The head ends at the first empty line; a body, if any, is not needed.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
      pollfd ready{connection, POLLIN, 0};
      // A client that is silent for 5 seconds ends the read; whatever part of a head had arrived
      // is still recorded.
      if (::poll(&ready, 1, 5000) <= 0) break;
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    if (!head.empty()) {
      std::lock_guard lock(mutex);
      // Without a blank line, substr(0, npos) keeps all that was read.
      requests.push_back(head.substr(0, head.find("\r\n\r\n")));
    }
    const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                               " Test Proxy\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] const ssize_t sent = ::write(connection, answer.data(), answer.size());
    ::shutdown(connection, SHUT_RDWR);
    ::close(connection);
  }

  void run() {
    while (!stopping) {
      pollfd ready{listener, POLLIN, 0};
      // The 100 ms poll bounds how long the destructor waits for the loop to see stopping, unless
      // a connection is being served.
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection >= 0) serve(connection);
    }
  }
};

RecordingProxy::RecordingProxy(int status, std::string body) : impl_(std::make_unique<Impl>()) {
  impl_->status = status;
  impl_->body = std::move(body);
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (impl_->listener < 0 ||
      ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 64) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (impl_->listener >= 0) ::close(impl_->listener);
    throw std::runtime_error("the recording proxy cannot listen");
  }
  impl_->port = ntohs(address.sin_port);
  // The thread keeps a raw Impl pointer; the destructor joins it before impl_ is freed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

RecordingProxy::~RecordingProxy() {
  impl_->stopping = true;
  impl_->thread.join();
  ::close(impl_->listener);
}

int RecordingProxy::port() const { return impl_->port; }

std::string RecordingProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> RecordingProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace mw::test
