/*
 * Answers the platform's questions about the running process: the home folder, the real user ID,
 * the command line (copied once at construction), the wall clock, and the loopback port check,
 * which the socket-owner code answers.
 */
#include "platform/posix/posix_environment.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/posix/socket_owner.h"

namespace mw::posix {

PosixEnvironment::PosixEnvironment(int argc, char** argv) : arguments_(argv, argv + argc) {}

std::filesystem::path PosixEnvironment::homeDirectory() const {
  // $HOME first, so a test (or a user) can give the program another home.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // An unset or empty $HOME falls back to the password database entry for the real user; with
  // neither, the root folder.
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

std::uint32_t PosixEnvironment::userId() const { return static_cast<std::uint32_t>(getuid()); }

double PosixEnvironment::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool PosixEnvironment::loopbackPortHeldByOtherUser(const std::string& host, int port) const {
  return posix::loopbackPortHeldByOtherUser(host, port);
}

}  // namespace mw::posix
