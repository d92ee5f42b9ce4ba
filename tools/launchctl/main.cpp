// launchctl: the stand-in for launchd's command-line tool on Linux.
//
// The application manages its Studio service exactly as it does on macOS, by running
// "launchctl bootstrap", "bootout" and "kickstart -k" with a launch agent's property list.
// This program gives those verbs the same meaning here: each loaded job gets a small detached
// supervisor that runs the job's program, appends its output to the job's logs and keeps it
// running. commands.h holds the verbs, job_control.h what they need from whatever runs the
// jobs, and supervised_jobs.h, state.h and supervisor.h the supervisor's side.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "launchctl/commands.h"
#include "launchctl/target.h"

namespace {

constexpr const char* kUsage =
    "Usage: launchctl <subcommand> ...\n"
    "  bootstrap gui/<uid> <plist>      load the job the property list describes\n"
    "  bootout gui/<uid>/<label>        stop the job and unload it\n"
    "  kickstart -k gui/<uid>/<label>   kill the job's program and start it again at once\n"
    "  print gui/<uid>/<label>          show the job's state\n";

int usage(const std::string& problem = {}) {
  if (!problem.empty()) {
    std::fprintf(stderr, "launchctl: %s\n", problem.c_str());
  }
  std::fputs(kUsage, stderr);
  return launchctl::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    return usage();
  }
  const std::string& verb = args[0];

  if (verb == "bootstrap" && args.size() == 3) {
    std::optional<uid_t> domain = launchctl::parseDomainTarget(args[1]);
    if (!domain) {
      return usage("unrecognized target specifier: " + args[1]);
    }
    return launchctl::bootstrap(*domain, args[2]);
  }
  if ((verb == "bootout" || verb == "print") && args.size() == 2) {
    std::optional<launchctl::ServiceTarget> service = launchctl::parseServiceTarget(args[1]);
    if (!service) {
      return usage("unrecognized target specifier: " + args[1]);
    }
    return verb == "bootout" ? launchctl::bootout(*service) : launchctl::print(*service);
  }
  if (verb == "kickstart" && args.size() == 3 && args[1] == "-k") {
    std::optional<launchctl::ServiceTarget> service = launchctl::parseServiceTarget(args[2]);
    if (!service) {
      return usage("unrecognized target specifier: " + args[2]);
    }
    return launchctl::kickstart(*service);
  }
  return usage();
}
