// launchctl: the stand-in for launchd's command-line tool on Linux.
//
// The application manages its Studio service exactly as it does on macOS, by running
// "launchctl bootstrap", "bootout" and "kickstart -k" with a launch agent's property list.
// This program gives those verbs the same meaning here. commands.h holds the verbs and
// job_control.h what they need from whatever runs the jobs: a systemd user manager
// (user_units.h) or the stand-in's own supervisor (supervised_jobs.h, state.h, supervisor.h).
// This file reads the command line and the environment, and chooses.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launchctl/commands.h"
#include "launchctl/supervised_jobs.h"
#include "launchctl/systemctl.h"
#include "launchctl/target.h"
#include "launchctl/user_folders.h"
#include "launchctl/user_units.h"

namespace {

constexpr const char* kUsage =
    "Usage: launchctl <subcommand> ...\n"
    "  bootstrap gui/<uid> <plist>      load the job the property list describes\n"
    "  bootout gui/<uid>/<label>        stop the job and unload it\n"
    "  kickstart -k gui/<uid>/<label>   kill the job's program and start it again at once\n"
    "  print gui/<uid>/<label>          show the job's state\n";

// Chooses how jobs are run: "systemd" (units of the user's systemd manager) or "supervisor"
// (the built-in supervisor). Unset, a reachable user manager is used, else the supervisor.
// A test and diagnostic knob: a test sets it so that it never reaches a real user manager.
constexpr const char* kBackendVariable = "MW_LAUNCHCTL_BACKEND";
constexpr std::string_view kBackendSystemd = "systemd";
constexpr std::string_view kBackendSupervisor = "supervisor";

int usage(const std::string& problem = {}) {
  if (!problem.empty()) {
    std::fprintf(stderr, "launchctl: %s\n", problem.c_str());
  }
  std::fputs(kUsage, stderr);
  return launchctl::kExitUsage;
}

// Whether jobs are run as units of the user's systemd manager, as kBackendVariable or, unset,
// the machine says; none when the variable holds anything else.
std::optional<bool> useUserUnits() {
  const char* chosen = std::getenv(kBackendVariable);
  std::string_view choice = chosen != nullptr ? chosen : "";
  if (choice.empty()) {
    return launchctl::userManagerReachable();
  }
  if (choice == kBackendSystemd || choice == kBackendSupervisor) {
    return choice == kBackendSystemd;
  }
  std::fprintf(stderr, "launchctl: %s must be \"%s\" or \"%s\"\n", kBackendVariable,
               kBackendSystemd.data(), kBackendSupervisor.data());
  return std::nullopt;
}

// Runs `verb` with the ways of running jobs this user has.
template <typename Verb>
int run(Verb verb) {
  std::optional<bool> units = useUserUnits();
  if (!units) {
    return launchctl::kExitUsage;
  }
  // Read after the choice: finding the user manager may name the runtime folder.
  launchctl::UserFolders folders = launchctl::UserFolders::fromEnvironment();
  launchctl::SupervisedJobs supervised(folders);
  launchctl::UserUnits userUnits(folders);
  launchctl::JobControls controls{&supervised};
  if (*units) {
    controls.insert(controls.begin(), &userUnits);
  }
  launchctl::Commands commands(controls, launchctl::ListOwner{::geteuid(), folders.home}, std::cout,
                               std::cerr);
  return verb(commands);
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
    return run([&](launchctl::Commands& commands) { return commands.bootstrap(*domain, args[2]); });
  }
  if ((verb == "bootout" || verb == "print") && args.size() == 2) {
    std::optional<launchctl::ServiceTarget> service = launchctl::parseServiceTarget(args[1]);
    if (!service) {
      return usage("unrecognized target specifier: " + args[1]);
    }
    return run([&](launchctl::Commands& commands) {
      return verb == "bootout" ? commands.bootout(*service) : commands.print(*service);
    });
  }
  if (verb == "kickstart" && args.size() == 3 && args[1] == "-k") {
    std::optional<launchctl::ServiceTarget> service = launchctl::parseServiceTarget(args[2]);
    if (!service) {
      return usage("unrecognized target specifier: " + args[2]);
    }
    return run([&](launchctl::Commands& commands) { return commands.kickstart(*service); });
  }
  return usage();
}
