// The launchd stand-in with the systemd user-unit backend, run as the real executable against
// a recording stand-in for systemctl (the rig: launchctl_rig.h).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process_support.h"
#include "system/launchctl_rig.h"

namespace launchctl_rig {
namespace {

namespace fs = std::filesystem;
using mw::test::isAlive;
using mw::test::readFile;

// These machines have no user manager. A stand-in `systemctl` first on PATH records every call
// and answers "show" from a file; systemd's own parser checks the units written.
class LaunchctlSystemdTest : public LaunchctlTest {
 protected:
  // The stub logs each call's arguments. With WATCH_PID set, a start call is also logged when that
  // process is still alive. A show call prints the show file, and any fail-VERB file makes that
  // verb exit 1 with "refused"; $2 is the verb because $1 is always --user.
  void SetUp() override {
    LaunchctlTest::SetUp();
    const std::string bin = root_ + "/bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    const std::string stub = bin + "/systemctl";
    writeFile(stub,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$*\" >> '" +
                  log() +
                  "'\n"
                  "if [ \"$2\" = start ] && [ -n \"$WATCH_PID\" ] && kill -0 \"$WATCH_PID\"; then\n"
                  "  echo 'watched process alive' >> '" +
                  log() +
                  "'\n"
                  "fi\n"
                  "if [ \"$2\" = show ] && [ -f '" +
                  root_ + "/show' ]; then cat '" + root_ +
                  "/show'; fi\n"
                  "if [ -f \"" +
                  root_ + "/fail-$2\" ]; then echo \"Failed to $2: refused\" >&2; exit 1; fi\n");
    ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    // Putting bin first on PATH makes the stub shadow any real systemctl; "/usr/bin:/bin" is used
    // when PATH is unset.
    setEnv("PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    setEnv("MW_LAUNCHCTL_BACKEND", "systemd");
    // LANG is fixed so the unit's Environment line for it is known in advance.
    setEnv("LANG", "C.UTF-8");
  }

  std::string log() const { return root_ + "/systemctl.log"; }
  std::string unitFolder() const { return root_ + "/home/.config/systemd/user"; }
  std::string unitPath(const std::string& label) const {
    return unitFolder() + "/" + label + ".service";
  }

  // The calls made since the last look, one line each: systemctl's arguments.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::istringstream text(readFile(log()).value_or(""));
    for (std::string line; std::getline(text, line);) {
      lines.push_back(line);
    }
    // Deleting the log after reading makes each calls() return only the calls made since the
    // previous one.
    fs::remove(log());
    return lines;
  }

  // The unit file is checked with systemd-analyze's verify.
  ToolRun verify(const std::string& unit) {
    return runProgram("/usr/bin/systemd-analyze", {"--user", "verify", unit}, env_);
  }
};

TEST_F(LaunchctlSystemdTest, TheAgentBecomesAUserUnitThatSystemdAccepts) {
  const std::string label = "app.marlwick.studio";
  const std::string unit = label + ".service";
  // The interpreter lives in the Studio folder, so that systemd's parser, which checks that
  // the program exists, sees whether its path came through the quoting intact. The manager
  // refuses a program path with quotes, so the last one is started through env(1).
  for (const char* name :
       {"studio", "Design & Co", "Stüdio Ærø 日本 & Co", "100%h $HOME", "Bob's \"Studio\""}) {
    SCOPED_TRACE(name);
    const std::string studioDir = root_ + "/" + name;
    fs::create_directories(studioDir + "/data");
    fs::create_directories(studioDir + "/bin");
    // The link places the interpreter inside the Studio folder, so the unit's ExecStart path
    // carries the folder's quoting.
    fs::create_symlink("/bin/sh", studioDir + "/bin/python");
    writeFile(studioDir + "/server.py", "exec sleep 300\n");
    const std::string plist =
        writePlist(label + ".plist", agentPlist(label, studioDir + "/bin/python", studioDir));

    ToolRun loaded = bootstrap(plist, label);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(loaded.err, "");
    // Loading must reload the manager, enable the unit quietly and start it, in that order.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"--user daemon-reload", "--user enable --quiet " + unit,
                                        "--user start " + unit}));
    ToolRun checked = verify(unitPath(label));
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.out + checked.err, "");

    const std::string text = readFile(unitPath(label)).value_or("");
    for (const std::string& line :
         {std::string("Restart=always"), std::string("RestartSec=500ms"),
          std::string("StartLimitIntervalSec=0"), std::string("TimeoutStopSec=3000ms"),
          std::string("WantedBy=default.target"), "Environment=\"HOME=" + root_ + "/home\"",
          std::string("Environment=\"LANG=C.UTF-8\"")}) {
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    }
    EXPECT_NE(text.find("\nEnvironment=\"PATH="), std::string::npos) << text;
    // Exact ExecStart quoting is checked only for the plain name; the other names rely on
    // systemd-analyze accepting the unit.
    if (std::string(name) == "studio") {
      EXPECT_NE(text.find("\nExecStart=\"" + studioDir + "/bin/python\" \"" + studioDir +
                          "/server.py\"\n" + "WorkingDirectory=" + studioDir + "\n"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("\nStandardOutput=append:" + studioDir + "/data/studio.log\n"),
                std::string::npos)
          << text;
    }

    // A second bootstrap fails with status 5 without calling systemctl at all.
    ToolRun again = bootstrap(plist, label);
    EXPECT_EQ(again.status, 5);
    EXPECT_EQ(oneLine(again), "one line");
    EXPECT_EQ(calls(), std::vector<std::string>{});

    ToolRun stopped = launchctl({"bootout", service(label)});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    // Bootout stops, disables, reloads and clears the failed state, in that order, then removes
    // the unit file.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"--user stop " + unit, "--user disable --quiet " + unit,
                                        "--user daemon-reload", "--user reset-failed " + unit}));
    EXPECT_FALSE(fs::exists(unitPath(label)));
    EXPECT_EQ(launchctl({"bootout", service(label)}).status, kNotLoaded);
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }
}

TEST_F(LaunchctlSystemdTest, KickstartRestartsTheUnitAndPrintAsksTheManager) {
  JobSpec job = sleeperJob();
  // Only daemon-reload is called, and the unit has no [Install] section, so nothing is enabled for
  // login.
  job.runAtLoad = false;  // loaded, not started, and nothing to start at login
  ASSERT_EQ(bootstrap(job).status, 0);
  EXPECT_EQ(calls(), std::vector<std::string>{"--user daemon-reload"});
  EXPECT_EQ(readFile(unitPath(job.label)).value_or("").find("[Install]"), std::string::npos);
  ToolRun checked = verify(unitPath(job.label));
  EXPECT_EQ(checked.out + checked.err, "");

  const std::string unit = job.label + ".service";
  ToolRun kicked = launchctl({"kickstart", "-k", service(job.label)});
  EXPECT_EQ(kicked.status, 0) << kicked.err;
  EXPECT_EQ(calls(), std::vector<std::string>{"--user restart " + unit});

  // The show file supplies the manager's answer. print turns ActiveState and SubState into "active
  // (running)" and also reports the pid and the restart count.
  writeFile(root_ + "/show", "ActiveState=active\nSubState=running\nMainPID=4242\nNRestarts=2\n");
  ToolRun shown = launchctl({"print", service(job.label)});
  EXPECT_EQ(shown.status, 0) << shown.err;
  for (const std::string& line :
       {std::string("backend = systemd user unit"), "path = " + root_ + "/" + job.label + ".plist",
        std::string("state = running"), std::string("pid = 4242"),
        std::string("active state = active (running)"), std::string("restarts = 2")}) {
    EXPECT_NE(shown.out.find("\t" + line + "\n"), std::string::npos) << line << "\n" << shown.out;
  }
  EXPECT_EQ(calls(), std::vector<std::string>{
                         "--user show --property=ActiveState,SubState,MainPID,NRestarts " + unit});

  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"kickstart", "-k", service("test.marlwick.absent")},
        std::vector<std::string>{"print", service("test.marlwick.absent")}}) {
    SCOPED_TRACE(command[0]);
    ToolRun run = launchctl(command);
    EXPECT_EQ(run.status, kNotLoaded);
    EXPECT_EQ(oneLine(run), "one line");
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }
}

TEST_F(LaunchctlSystemdTest, AManagerThatRefusesIsReportedAndLeavesNoHalfLoadedJob) {
  struct Case {
    const char* refused;
    bool loaded;  // the unit stays in place
  };
  // A refusal at daemon-reload or enable leaves no unit file, so bootout then reports kNotLoaded.
  // A refusal at start leaves the unit in place and bootout succeeds. No case leaves a wants link.
  for (const Case& c : {Case{"daemon-reload", false}, Case{"enable", false}, Case{"start", true}}) {
    SCOPED_TRACE(c.refused);
    const std::string refusal = root_ + "/fail-" + c.refused;
    writeFile(refusal, "");
    JobSpec job = sleeperJob();
    ToolRun loaded = bootstrap(job);
    EXPECT_EQ(loaded.status, 5);
    EXPECT_EQ(oneLine(loaded), "one line");
    EXPECT_NE(loaded.err.find("refused"), std::string::npos) << loaded.err;
    EXPECT_EQ(fs::exists(unitPath(job.label)), c.loaded);
    EXPECT_EQ(fs::exists(unitFolder() + "/default.target.wants/" + job.label + ".service"), false);
    fs::remove(refusal);
    EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, c.loaded ? 0 : kNotLoaded);
    // Clears the log so the next case starts with no recorded calls.
    calls();
  }
}

TEST_F(LaunchctlSystemdTest, BootoutTakesTheUnitOutEvenWhenTheManagerCannotBeTold) {
  // A user who is logged out has no manager to tell (the package's removal boots the job out
  // on their behalf then): the unit must still go, or their next login starts the job again.
  JobSpec job = sleeperJob();
  ASSERT_EQ(bootstrap(job).status, 0);
  const std::string wants = unitFolder() + "/default.target.wants/" + job.label + ".service";
  fs::create_directories(fs::path(wants).parent_path());
  // The wants link is made by hand, since the stub's enable creates nothing.
  fs::create_symlink(unitPath(job.label), wants);
  for (const char* verb : {"stop", "disable", "daemon-reload", "reset-failed"}) {
    writeFile(root_ + "/fail-" + verb, "");
  }
  ToolRun stopped = launchctl({"bootout", service(job.label)});
  // Every systemctl verb fails, so bootout returns status 5, yet the unit file and the wants link
  // must both be gone.
  EXPECT_EQ(stopped.status, 5);
  EXPECT_EQ(oneLine(stopped), "one line");
  EXPECT_FALSE(fs::exists(unitPath(job.label)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(wants)));
  EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, kNotLoaded);
}

TEST_F(LaunchctlSystemdTest, TheReadmesStopCommandsTakeTheUnitOut) {
  const std::string label = "app.marlwick.studio";
  ASSERT_EQ(bootstrap(sleeperJob(label)).status, 0);
  // Clears the calls made by bootstrap, so only the README lines are checked.
  calls();
  ToolRun typed = runReadmeLines({"systemctl --user disable --now app.marlwick.studio.service",
                                  "rm -f ~/.config/systemd/user/app.marlwick.studio.service",
                                  "systemctl --user daemon-reload"},
                                 env_);
  EXPECT_EQ(typed.status, 0) << typed.err;
  // The rm line is not a systemctl call, so only the other two lines appear in the log.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user disable --now " + label + ".service",
                                               "--user daemon-reload"}));
  EXPECT_FALSE(fs::exists(unitPath(label)));
  EXPECT_EQ(launchctl({"bootout", service(label)}).status, kNotLoaded);
}

TEST_F(LaunchctlSystemdTest, AJobUnderTheSupervisorIsStoppedBeforeItsUnitStarts) {
  JobSpec job = sleeperJob();
  setEnv("MW_LAUNCHCTL_BACKEND", "supervisor");
  auto [program, supervisor] = load(job);
  ASSERT_GT(program, 0);

  setEnv("MW_LAUNCHCTL_BACKEND", "systemd");
  // The stub logs "watched process alive" if start runs while the supervisor's program still
  // lives; its absence shows that program was stopped first.
  setEnv("WATCH_PID", std::to_string(program));
  ToolRun loaded = bootstrap(job);
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  std::vector<std::string> made = calls();
  EXPECT_EQ(std::find(made.begin(), made.end(), "watched process alive"), made.end());
  EXPECT_FALSE(isAlive(program));
  EXPECT_FALSE(isAlive(supervisor));
  EXPECT_EQ(jobFiles(stateFolder()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(autostartEntry(job.label)));
  EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);

  // One truth: a job only the supervisor runs is found and stopped all the same.
  setEnv("MW_LAUNCHCTL_BACKEND", "supervisor");
  ASSERT_EQ(bootstrap(job).status, 0);
  program = waitForStart(pidFile(job.label), 2);
  setEnv("MW_LAUNCHCTL_BACKEND", "systemd");
  calls();
  ToolRun shown = launchctl({"print", service(job.label)});
  EXPECT_NE(shown.out.find("backend = built-in supervisor\n"), std::string::npos) << shown.out;
  ToolRun stopped = launchctl({"bootout", service(job.label)});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_FALSE(isAlive(program));
  // Stopping a job that runs under the supervisor makes no systemctl calls, even with the systemd
  // backend chosen.
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(LaunchctlSystemdTest, ALinkPlantedAtTheOldTemporaryNameIsNotFollowed) {
  JobSpec job = sleeperJob();
  const std::string victim = root_ + "/victim";
  writeFile(victim, "precious\n");
  fs::create_directories(unitFolder());
  // A link to victim sits at the unit's temporary name before the first bootstrap.
  fs::create_symlink(victim, unitPath(job.label) + ".tmp");
  ASSERT_EQ(bootstrap(job).status, 0);
  EXPECT_EQ(readFile(victim), "precious\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(unitPath(job.label))));
  EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
  // The planted link outlives bootout and was never followed or replaced.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(unitPath(job.label) + ".tmp")));
}

TEST_F(LaunchctlSystemdTest, ARelativeConfigurationFolderIsIgnored) {
  // The relative value is ignored: the unit lands in the home's .config, and the working folder
  // stays empty.
  setEnv("XDG_CONFIG_HOME", "relative");
  const std::string here = root_ + "/here";
  fs::create_directories(here);
  JobSpec job = sleeperJob();
  const std::string list = writePlist("job.plist", jobPlist(job));
  labels_.insert(job.label);
  ToolRun loaded = runProgram(toolPath(), {"bootstrap", domain(), list}, env_, here);
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_TRUE(fs::exists(unitPath(job.label)));
  EXPECT_TRUE(fs::is_empty(here));
  EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
}

TEST_F(LaunchctlSystemdTest, ALabelThatNoUnitNameCanHoldIsEscaped) {
  JobSpec job = sleeperJob("test marlwick@job");
  ASSERT_EQ(bootstrap(job).status, 0);
  // The space and '@' in the label are written as the escapes \x20 and \x40, giving a unit name
  // systemd accepts.
  const std::string unit = "test\\x20marlwick\\x40job.service";
  const std::string path = unitFolder() + "/" + unit;
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"--user daemon-reload", "--user enable --quiet " + unit,
                                      "--user start " + unit}));
  ToolRun checked = verify(path);
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.out + checked.err, "");
  EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LaunchctlSystemdTest, WithoutTheUserManagersSocketTheSupervisorRunsTheJob) {
  // Unchosen, the backend is detected. This runtime folder has no manager's socket, so even
  // on a machine that runs systemd, with systemctl on PATH, the supervisor is used.
  setEnv("MW_LAUNCHCTL_BACKEND", std::nullopt);
  JobSpec job = sleeperJob();
  ASSERT_EQ(bootstrap(job).status, 0);
  EXPECT_TRUE(isAlive(waitForStart(pidFile(job.label), 1)));
  ToolRun shown = launchctl({"print", service(job.label)});
  EXPECT_NE(shown.out.find("backend = built-in supervisor\n"), std::string::npos) << shown.out;
  // The supervisor ran the job without any systemctl call and without writing a unit.
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(unitPath(job.label)));
}

TEST_F(LaunchctlSystemdTest, AnUnknownBackendIsAUsageError) {
  // An unrecognised backend name is refused with kUsage, and the message names the variable.
  setEnv("MW_LAUNCHCTL_BACKEND", "launchd");
  ToolRun run = launchctl({"print", service("test.marlwick.job")});
  EXPECT_EQ(run.status, kUsage);
  EXPECT_NE(run.err.find("MW_LAUNCHCTL_BACKEND"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace launchctl_rig
