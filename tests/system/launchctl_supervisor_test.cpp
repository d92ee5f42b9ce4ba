// The launchd stand-in with its built-in supervisor, run as the real executable against real
// processes (the rig: launchctl_rig.h).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/process_support.h"
#include "system/launchctl_rig.h"

namespace launchctl_rig {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using mw::test::isAlive;
using mw::test::readFile;
using mw::test::waitUntil;

TEST_F(LaunchctlTest, AgentPropertyListRunsTheServiceInItsFolderWithItsLog) {
  const std::string label = "app.marlwick.studio";
  for (const char* name : {"studio", "Design & Co", "Ampers&nd <Studio>"}) {
    SCOPED_TRACE(name);
    const std::string studioDir = root_ + "/" + name;
    fs::create_directories(studioDir + "/data");
    // The script appends its own pid to a relative file, so the pid file shows which folder the
    // program started in. It writes one line to stdout and one to stderr. It then execs sleep, so
    // the recorded pid stays the program's pid for the rest of the case.
    writeFile(studioDir + "/server.py",
              "echo $$ >> pids\necho \"serving from $(pwd)\"\necho warning >&2\nexec sleep 300\n");
    const std::string text = agentPlist(label, "/bin/sh", studioDir);
    // Eleven lines whose fixed parts come to 543 bytes, plus the six inserted values.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
    // The expected length counts the label once, the seven characters of "/bin/sh" once and the
    // escaped folder four times. For "Design & Co" the 11-byte name escapes to 15 bytes, so each
    // of the four copies grows by 4 bytes; a '&' written raw would make the size come out short.
    ASSERT_EQ(text.size(), 543 + label.size() + 7 + 4 * xmlEscaped(studioDir).size());
    const std::string plist = writePlist(label + ".plist", text);

    ToolRun loaded = bootstrap(plist, label);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(loaded.err, "");
    const std::string pids = studioDir + "/pids";  // relative in the script: the working folder
    // The second argument is the number of recorded starts to wait for; a result not above zero
    // means the expected start never showed, which the assertion stops on.
    pid_t program = waitForStart(pids, 1);
    ASSERT_GT(program, 0);

    const std::string log = studioDir + "/data/studio.log";
    // The log is written by a separately running program, so it is polled. The stderr line
    // "warning" and the stdout line checked next must both land in the same studio.log.
    EXPECT_TRUE(waitUntil(
        [&] { return readFile(log).value_or("").find("warning\n") != std::string::npos; }));
    EXPECT_NE(readFile(log).value_or("").find("serving from " + studioDir + "\n"),
              std::string::npos);
    // Only the permission bits are compared; the mask drops the file-type bits that st_mode also
    // carries.
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // The program leads its own group under a supervisor that has left our session.
    std::optional<ProcessStat> programStat = processStat(program);
    ASSERT_TRUE(programStat);
    // A group id equal to the program's pid lets the whole group be addressed through that pid,
    // which the bootout test relies on when it checks that no group member survives.
    EXPECT_EQ(programStat->group, program);
    // The program's parent is taken as the supervisor; it must be a process other than this test.
    pid_t supervisor = programStat->parent;
    EXPECT_NE(supervisor, ::getpid());
    EXPECT_TRUE(isAlive(supervisor));
    EXPECT_NE(processStat(supervisor)->session, ::getsid(0));

    // Bootstrapping a label that is already loaded must fail with a one-line error and must not
    // start a second copy, so the pid file still holds a single start.
    ToolRun again = bootstrap(plist, label);
    EXPECT_NE(again.status, 0);
    EXPECT_EQ(oneLine(again), "one line");
    EXPECT_EQ(starts(pids).size(), 1u);

    // Bootout runs inside the loop, so the next folder name starts with the label unloaded. The
    // program is checked once, without polling, so bootout must have stopped it before it returns.
    ASSERT_EQ(launchctl({"bootout", service(label)}).status, 0);
    EXPECT_FALSE(isAlive(program));
  }
}

TEST_F(LaunchctlTest, KickstartReplacesTheRunningProgramUnderTheSameSupervisor) {
  JobSpec job = sleeperJob();
  auto [first, supervisor] = load(job);
  ASSERT_GT(first, 0);

  // "-k" asks for the running program to be replaced. The pid file then records a second start,
  // which must come from a different pid under the supervisor found by load.
  ToolRun kicked = launchctl({"kickstart", "-k", service(job.label)});
  EXPECT_EQ(kicked.status, 0) << kicked.err;
  pid_t second = waitForStart(pidFile(job.label), 2);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  // Polled rather than checked once, so the old program may take a moment to die after kickstart
  // returns.
  EXPECT_TRUE(waitUntil([&] { return !isAlive(first); }));
  EXPECT_EQ(processStat(second)->parent, supervisor);
}

// With runAtLoad off, bootstrap only registers the job. print reports it as not running on the
// built-in backend and no start is recorded. A later kickstart starts it, and print then shows its
// pid.
TEST_F(LaunchctlTest, WithoutRunAtLoadTheJobWaitsForAKickstart) {
  JobSpec job = sleeperJob();
  job.runAtLoad = false;
  ASSERT_EQ(bootstrap(job).status, 0);
  ToolRun shown = launchctl({"print", service(job.label)});
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("state = not running"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("backend = built-in supervisor\n"), std::string::npos) << shown.out;
  EXPECT_TRUE(starts(pidFile(job.label)).empty());

  EXPECT_EQ(launchctl({"kickstart", "-k", service(job.label)}).status, 0);
  pid_t program = waitForStart(pidFile(job.label), 1);
  EXPECT_TRUE(isAlive(program));
  shown = launchctl({"print", service(job.label)});
  EXPECT_NE(shown.out.find("pid = " + std::to_string(program) + "\n"), std::string::npos)
      << shown.out;
}

TEST_F(LaunchctlTest, KeepAliveBringsBackAProgramThatDies) {
  JobSpec job = sleeperJob();
  ASSERT_EQ(bootstrap(job).status, 0);
  // count is the number of starts expected in the pid file; each kill must raise it by one.
  std::size_t count = 1;
  pid_t program = waitForStart(pidFile(job.label), count);
  // SIGTERM is tried as well as SIGKILL: a program that dies of SIGTERM it did not get from
  // bootout must still be restarted, not treated as stopped.
  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    ASSERT_GT(program, 0);
    ASSERT_EQ(::kill(program, signal), 0);
    pid_t next = waitForStart(pidFile(job.label), ++count);
    EXPECT_NE(next, program);
    EXPECT_TRUE(isAlive(next));
    program = next;
  }
}

TEST_F(LaunchctlTest, RestartsAreThrottledAndOnlyKeepAliveJobsRestart) {
  // Both programs exit at once. Consecutive starts of a job are at least the throttle apart
  // (0.5 s here), so n starts need at least (n - 1) * 0.5 s.
  JobSpec restarting = sleeperJob("test.marlwick.restarting");
  // With sh -c, the word after the script becomes $0 ("sh"), so the pid file arrives as "$1". The
  // script records its pid and exits with status 3 at once.
  restarting.arguments = {"/bin/sh", "-c", R"(echo $$ >> "$1"; exit 3)", "sh",
                          pidFile(restarting.label)};
  // once copies the restarting job but gets its own label and pid file and has KeepAlive off, so
  // it must start exactly once.
  JobSpec once = restarting;
  once.label = "test.marlwick.once";
  once.keepAlive = false;
  once.arguments.back() = pidFile(once.label);

  auto began = Clock::now();
  ASSERT_EQ(bootstrap(restarting).status, 0);
  ASSERT_EQ(bootstrap(once).status, 0);
  // Three recorded starts mean at least two restarts have already happened before the timed pause.
  waitForStart(pidFile(restarting.label), 3);
  std::this_thread::sleep_for(1s);  // room for a throttle fault to show
  std::size_t restarts = starts(pidFile(restarting.label)).size();
  std::chrono::duration<double> elapsed = Clock::now() - began;

  // elapsed runs from before the first bootstrap, so the bound is generous. For 1.6 s, 1.6 / 0.5 =
  // 3.2 truncates to 3, plus 1 allows at most 4 starts.
  EXPECT_LE(restarts, static_cast<std::size_t>(elapsed.count() / 0.5) + 1);
  EXPECT_EQ(starts(pidFile(once.label)).size(), 1u);
}

TEST_F(LaunchctlTest, BootoutStopsTheProgramItsGroupAndTheSupervisor) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"plain", kSleeper},
      {"ignores SIGTERM", R"(trap "" TERM; echo $$ >> "$1"; while :; do sleep 1; done)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobSpec job = sleeperJob();
    // Only the script is swapped; the job's other arguments are kept, so "$1" still names the pid
    // file in both scripts.
    job.arguments[2] = c.script;
    auto [program, supervisor] = load(job);
    ASSERT_GT(program, 0);

    ToolRun stopped = launchctl({"bootout", service(job.label)});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_TRUE(waitUntil([&] { return !isAlive(supervisor); }));
    EXPECT_TRUE(waitUntil([&] { return liveMembersOfGroup(program).empty(); }));
    // A stopped job leaves no job files behind in the state folder.
    EXPECT_EQ(jobFiles(stateFolder()), std::vector<std::string>{});

    // A second bootout of the same label reports kNotLoaded rather than succeeding quietly.
    ToolRun again = launchctl({"bootout", service(job.label)});
    EXPECT_EQ(again.status, kNotLoaded);
    EXPECT_EQ(oneLine(again), "one line");
    // Both cases use the same default label, so the pid file is cleared to let the next case's
    // load count its starts from zero.
    fs::remove(pidFile(job.label));
  }
}

TEST_F(LaunchctlTest, VerbsForAJobThatIsNotLoadedFail) {
  // Every verb that names a job must fail with kNotLoaded and a one-line error for an unknown
  // label, and none may create state.
  const std::vector<std::vector<std::string>> commands = {
      {"bootout", service("test.marlwick.absent")},
      {"kickstart", "-k", service("test.marlwick.absent")},
      {"print", service("test.marlwick.absent")},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    ToolRun run = launchctl(command);
    EXPECT_EQ(run.status, kNotLoaded);
    EXPECT_EQ(oneLine(run), "one line");
  }
  EXPECT_EQ(jobFiles(stateFolder()), std::vector<std::string>{});
}

TEST_F(LaunchctlTest, MalformedCommandLinesPrintUsage) {
  // The shapes covered are: no verb, the unsupported verb load, a missing path, a domain other
  // than gui, an empty or non-numeric uid, an extra argument, bootout with no label, an empty
  // label or a nested label, and kickstart without -k or with another flag.
  const std::vector<std::vector<std::string>> commands = {
      {},
      {"load", root_ + "/x.plist"},
      {"bootstrap", domain()},
      {"bootstrap", "user/501", root_ + "/x.plist"},
      {"bootstrap", "gui/", root_ + "/x.plist"},
      {"bootstrap", "gui/5o1", root_ + "/x.plist"},
      {"bootstrap", domain(), root_ + "/x.plist", "extra"},
      {"bootout", domain()},
      {"bootout", domain() + "/"},
      {"bootout", domain() + "/a/b"},
      {"kickstart", service("test.marlwick.job")},
      {"kickstart", "-p", service("test.marlwick.job")},
  };
  for (const auto& command : commands) {
    // The command is joined with spaces only to label failures in the trace.
    std::string shown;
    for (const std::string& arg : command) {
      shown += arg + " ";
    }
    SCOPED_TRACE(shown);
    ToolRun run = launchctl(command);
    EXPECT_EQ(run.status, kUsage);
    EXPECT_NE(run.err.find("Usage:"), std::string::npos) << run.err;
  }
}

TEST_F(LaunchctlTest, AListThatOthersCouldHaveWrittenStartsNothing) {
  // The program would leave a marker in the job folder if it were ever started.
  JobSpec job = sleeperJob();
  // The command creates "started" in the job's working folder, which the end of the test looks
  // for.
  job.arguments = {"/bin/sh", "-c", "touch started"};
  const std::string shared = root_ + "/shared";
  struct Case {
    const char* name;
    std::string folder;
    std::function<void(const std::string&)> spoil;  // given the list's path
    std::string why;
  };
  // Each case spoils a freshly written list in one way. The first two change the list itself; the
  // third opens the folder above it, with the expected message naming that folder.
  const Case cases[] = {
      {"writable by others", root_, [](const std::string& list) { ::chmod(list.c_str(), 0666); },
       "it is writable by others"},
      {"another user's", root_, [](const std::string& list) { ::chown(list.c_str(), 65534, -1); },
       "it is owned by user 65534"},
      {"in a folder others may write", shared,
       [&](const std::string&) { ::chmod(shared.c_str(), 0777); },
       "the folder " + shared + " above it is writable by others"},
  };
  // shared starts at 0755, and each case resets it to that, so only the third case's spoil leaves
  // it open to others.
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(shared.c_str(), 0755);
    const std::string list = c.folder + "/job.plist";
    // The list is removed and rewritten so a mode or owner set by an earlier case does not carry
    // over.
    fs::remove(list);
    writeFile(list, jobPlist(job));
    c.spoil(list);
    ToolRun run = bootstrap(list, job.label);
    // The refusal must carry this exit status and name both the list's path and the reason, and it
    // must leave neither state nor an autostart entry.
    EXPECT_EQ(run.status, 122);
    EXPECT_EQ(oneLine(run), "one line");
    EXPECT_NE(run.err.find("Path had bad ownership/permissions: " + list + ": " + c.why),
              std::string::npos)
        << run.err;
    EXPECT_EQ(jobFiles(stateFolder()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(autostartEntry(job.label)));
  }
  std::this_thread::sleep_for(200ms);  // room for a wrongly started program to show
  EXPECT_FALSE(fs::exists(work_ + "/started"));
}

TEST_F(LaunchctlTest, LinksPlantedAtTheOldTemporaryNamesAreNotFollowed) {
  // Earlier versions wrote NAME.tmp with O_TRUNC and renamed it into place: a link planted at
  // that name had the file it led to overwritten, and became the entry itself.
  JobSpec job = sleeperJob();
  const std::string victim = root_ + "/victim";
  writeFile(victim, "precious\n");
  const std::string entry = autostartEntry(job.label);
  const std::string record = stateFolder() + "/" + job.label + ".job";
  fs::create_directories(fs::path(entry).parent_path());
  fs::create_directories(stateFolder());
  fs::permissions(stateFolder(), fs::perms::owner_all);
  // A link to victim is planted at each temporary name next to the autostart entry and the job
  // record.
  for (const std::string& file : {entry, record}) {
    fs::create_symlink(victim, file + ".tmp");
  }

  // load and a later kickstart both run with the links in place. The victim must keep its text,
  // the real entry and record must be regular files, and the planted links must stay untouched.
  ASSERT_EQ(load(job).program > 0, true);
  EXPECT_EQ(launchctl({"kickstart", "-k", service(job.label)}).status, 0);
  waitForStart(pidFile(job.label), 2);
  EXPECT_EQ(readFile(victim), "precious\n");
  for (const std::string& file : {entry, record}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file + ".tmp")));
  }
  EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
}

TEST_F(LaunchctlTest, UnusablePropertyListsStartNothing) {
  // Each program would leave a marker in the job folder if it were ever started.
  auto plist = [](const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           "\n<plist version=\"1.0\"><dict>\n" +
           body + "\n</dict></plist>\n";
  };
  const std::string arguments =
      "<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string>"
      "<string>touch started</string></array>";
  const std::string label = "<key>Label</key><string>test.marlwick.job</string>";
  const std::string folder =
      "<key>WorkingDirectory</key><string>" + work_ + "</string><key>RunAtLoad</key><true/>";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file at all
  };
  const Case cases[] = {
      {"missing file", std::nullopt},
      {"not a property list", "Label=test.marlwick.job\n"},
      {"truncated", plist(label + arguments + folder).substr(0, 120)},
      {"unescaped ampersand", plist(label + arguments + "<key>StandardOutPath</key><string>" +
                                    work_ + "/Design & Co.log</string>" + folder)},
      {"not a dictionary", R"(<plist version="1.0"><array><string>x</string></array></plist>)"},
      {"no Label", plist(arguments + folder)},
      {"empty Label", plist("<key>Label</key><string></string>" + arguments + folder)},
      {"Label not a string", plist("<key>Label</key><integer>7</integer>" + arguments + folder)},
      {"no ProgramArguments", plist(label + folder)},
      {"empty ProgramArguments", plist(label + "<key>ProgramArguments</key><array/>" + folder)},
      {"ProgramArguments not strings",
       plist(label + "<key>ProgramArguments</key><array><integer>1</integer></array>" + folder)},
      {"KeepAlive not a boolean",
       plist(label + arguments + folder + "<key>KeepAlive</key><string>yes</string>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses one path, removed first so the "missing file" case really has no file.
    const std::string path = root_ + "/broken.plist";
    fs::remove(path);
    if (c.text) {
      writeFile(path, *c.text);
    }
    ToolRun run = bootstrap(path, "test.marlwick.job");
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(oneLine(run), "one line");
    // Each refusal must leave no job files; the marker is checked once, after all the cases.
    EXPECT_EQ(jobFiles(stateFolder()), std::vector<std::string>{});
  }
  // A folder is not a property list either.
  ToolRun run = bootstrap(work_, "test.marlwick.job");
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(oneLine(run), "one line");
  EXPECT_FALSE(fs::exists(work_ + "/started"));
}

TEST_F(LaunchctlTest, AJobWhoseSupervisorDiedStaysLoadedUntilAVerbDealsWithIt) {
  // A supervisor killed on its own leaves its program serving; a reboot kills both and leaves
  // only the record. Either way the job is still loaded: print shows it as it is, bootout
  // stops what is left, and bootstrap or kickstart stop it and start the job afresh under a
  // new supervisor, from its property list while there is one.
  enum class After { Unloaded, RunsAgain };
  enum class List { Kept, Gone, OpenToOthers };
  struct Case {
    const char* name;
    bool rebooted;  // the program died too
    const char* verb;
    List list;
    int status;
    After after;
  };
  const Case cases[] = {
      {"bootout, supervisor killed", false, "bootout", List::Kept, 0, After::Unloaded},
      {"bootout, rebooted", true, "bootout", List::Kept, 0, After::Unloaded},
      {"bootstrap, supervisor killed", false, "bootstrap", List::Kept, 0, After::RunsAgain},
      {"bootstrap, rebooted", true, "bootstrap", List::Kept, 0, After::RunsAgain},
      {"kickstart, supervisor killed", false, "kickstart", List::Kept, 0, After::RunsAgain},
      {"kickstart, rebooted", true, "kickstart", List::Kept, 0, After::RunsAgain},
      {"kickstart, property list gone", false, "kickstart", List::Gone, 5, After::Unloaded},
      {"kickstart, property list now writable by others", false, "kickstart", List::OpenToOthers, 5,
       After::Unloaded},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // number gives each case its own label, so a leftover from one case cannot pass for another.
    JobSpec job = sleeperJob("test.marlwick.dead" + std::to_string(++number));
    pid_t orphan = load(job).program;
    // killSupervisor returns the dead supervisor's pid; with rebooted set, the program is killed
    // as well.
    pid_t dead = killSupervisor(orphan, c.rebooted);
    ASSERT_GT(dead, 0);

    // print only looks.
    ToolRun shown = launchctl({"print", service(job.label)});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("supervisor = gone\n"), std::string::npos) << shown.out;
    // The old pid must be shown exactly when the program survived, that is, when there was no
    // reboot.
    EXPECT_EQ(shown.out.find("pid = " + std::to_string(orphan) + "\n") != std::string::npos,
              !c.rebooted)
        << shown.out;
    EXPECT_EQ(isAlive(orphan), !c.rebooted);

    // Kickstart restarts from the property list, so with the list removed or open to others it
    // must fail with status 5. The orphan is still stopped, as checked below.
    if (c.list == List::Gone) {
      fs::remove(plistOf(job));
    } else if (c.list == List::OpenToOthers) {
      fs::permissions(plistOf(job), fs::perms::others_write, fs::perm_options::add);
    }
    const std::string verb = c.verb;
    // The chained conditional picks the call for the case's verb; kickstart always gets "-k".
    ToolRun run = verb == "bootstrap"   ? bootstrap(job)
                  : verb == "kickstart" ? launchctl({"kickstart", "-k", service(job.label)})
                                        : launchctl({verb, service(job.label)});
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      EXPECT_EQ(oneLine(run), "one line");
    }
    EXPECT_FALSE(isAlive(orphan));

    if (c.after == After::RunsAgain) {
      // Two starts: the orphan's own start and the one made under the new supervisor.
      pid_t program = waitForStart(pidFile(job.label), 2);
      ASSERT_GT(program, 0);
      EXPECT_TRUE(isAlive(program));
      pid_t supervisor = processStat(program)->parent;
      EXPECT_NE(supervisor, dead);
      EXPECT_NE(supervisor, ::getpid());
      shown = launchctl({"print", service(job.label)});
      EXPECT_NE(shown.out.find("supervisor = " + std::to_string(supervisor) + "\n"),
                std::string::npos)
          << shown.out;
      EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
    } else {
      // Cases that end unloaded keep only the original start, and afterwards both print and
      // bootout report kNotLoaded.
      EXPECT_EQ(starts(pidFile(job.label)).size(), 1u);
      EXPECT_EQ(launchctl({"print", service(job.label)}).status, kNotLoaded);
      EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, kNotLoaded);
    }
    EXPECT_EQ(jobFiles(stateFolder()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(autostartEntry(job.label)));
  }
}

TEST_F(LaunchctlTest, SimultaneousBootstrapsLoadTheJobOnce) {
  JobSpec job = sleeperJob();
  const std::string plist = writePlist("job.plist", jobPlist(job));
  labels_.insert(job.label);
  ToolRun first, second;
  // Two bootstraps of the same list run at once, one on another thread. The multiset compares the
  // statuses without caring which call won.
  std::thread other([&] { second = launchctl({"bootstrap", domain(), plist}); });
  first = launchctl({"bootstrap", domain(), plist});
  other.join();

  std::multiset<int> statuses = {first.status, second.status};
  EXPECT_EQ(statuses, (std::multiset<int>{0, 5}));
  waitForStart(pidFile(job.label), 1);
  EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
  // After bootout the pid file still holds one start, so the losing bootstrap started nothing.
  EXPECT_EQ(starts(pidFile(job.label)).size(), 1u);
}

TEST_F(LaunchctlTest, StateIsKeptPrivatelyWhereALogoutLeavesIt) {
  struct Case {
    const char* name;
    std::optional<std::string> stateHome;
    std::string folder;
  };
  // Without XDG_STATE_HOME, state goes under the home's .local/state; with it set, under that
  // folder. Either way a marlwick-launchctl folder is used.
  const Case cases[] = {
      {"default", std::nullopt, root_ + "/home/.local/state/marlwick-launchctl"},
      {"XDG_STATE_HOME", root_ + "/state", root_ + "/state/marlwick-launchctl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setEnv("XDG_STATE_HOME", c.stateHome);
    JobSpec job = sleeperJob();
    ASSERT_EQ(bootstrap(job).status, 0);
    struct stat info {};
    ASSERT_EQ(::stat(c.folder.c_str(), &info), 0);
    // The state folder must be private (0700), and the runtime folder must hold no job files.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(jobFiles(c.folder).empty());
    EXPECT_TRUE(jobFiles(runtime_).empty());

    EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
    EXPECT_EQ(jobFiles(c.folder), std::vector<std::string>{});
  }
}

TEST_F(LaunchctlTest, RelativeBaseFoldersAreIgnored) {
  // Taken relative to the working folder, they would give each starting folder its own jobs:
  // a second copy of the service, fighting the first for its port.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                           "XDG_RUNTIME_DIR"}) {
    setEnv(name, "relative");
  }
  const std::string here = root_ + "/here", there = root_ + "/there";
  fs::create_directories(here);
  fs::create_directories(there);
  JobSpec job = sleeperJob();
  const std::string list = writePlist("job.plist", jobPlist(job));
  labels_.insert(job.label);
  // Run from here and later from there, with every base variable relative; the same job must be
  // found both times.
  ToolRun loaded = runProgram(toolPath(), {"bootstrap", domain(), list}, env_, here);
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  pid_t program = waitForStart(pidFile(job.label), 1);
  EXPECT_FALSE(jobFiles(stateFolder()).empty());
  EXPECT_TRUE(fs::exists(autostartEntry(job.label)));

  // Started elsewhere, the tool finds the same job.
  ToolRun shown = runProgram(toolPath(), {"print", service(job.label)}, env_, there);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("pid = " + std::to_string(program) + "\n"), std::string::npos);
  EXPECT_EQ(runProgram(toolPath(), {"bootout", service(job.label)}, env_, there).status, 0);
  EXPECT_FALSE(isAlive(program));
  // Neither working folder may receive any file, which shows that no relative base folder was
  // used.
  for (const std::string& folder : {here, there}) {
    EXPECT_TRUE(fs::is_empty(folder)) << folder;
  }
}

TEST_F(LaunchctlTest, AJobLoadedWhereEarlierVersionsKeptTheStateIsStoppedToo) {
  // Earlier versions kept the state in the runtime folder: loading with XDG_STATE_HOME there
  // gives the same layout. Loading the label again, or booting it out, must stop that job,
  // which would otherwise keep the port from the new one.
  for (const char* verb : {"bootstrap", "bootout"}) {
    SCOPED_TRACE(verb);
    JobSpec job = sleeperJob();
    // Each verb gets a fresh pid file, so the start counts below refer to this iteration only.
    fs::remove(pidFile(job.label));
    setEnv("XDG_STATE_HOME", runtime_);
    auto [old, oldSupervisor] = load(job);
    ASSERT_GT(old, 0);

    setEnv("XDG_STATE_HOME", std::nullopt);
    ToolRun run = std::string(verb) == "bootout" ? launchctl({"bootout", service(job.label)})
                                                 : bootstrap(job);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(isAlive(old));
    EXPECT_FALSE(isAlive(oldSupervisor));
    // Whichever verb is run, the job files in the earlier state location must be gone.
    EXPECT_EQ(jobFiles(runtime_ + "/marlwick-launchctl"), std::vector<std::string>{});
    if (std::string(verb) == "bootstrap") {
      // Two starts: the job loaded in the old layout and the one bootstrap starts afresh.
      EXPECT_TRUE(isAlive(waitForStart(pidFile(job.label), 2)));
      EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
    }
  }
}

TEST_F(LaunchctlTest, EveryCallerFindsTheOneJobWhateverItsRuntimeFolder) {
  JobSpec job = sleeperJob();
  auto [first, supervisor] = load(job);
  ASSERT_GT(first, 0);

  // A program started from a shell: another runtime folder, or none.
  const std::string other = root_ + "/other-runtime";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  // The print and bootstrap calls run with a different runtime folder, then with none. Both must
  // still see the running job: print shows its pid, and bootstrap reports it as already loaded
  // with status 5.
  for (const std::optional<std::string>& runtime :
       {std::optional<std::string>(other), std::optional<std::string>()}) {
    SCOPED_TRACE(runtime.value_or("no runtime folder"));
    setEnv("XDG_RUNTIME_DIR", runtime);
    ToolRun shown = launchctl({"print", service(job.label)});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("pid = " + std::to_string(first) + "\n"), std::string::npos);
    EXPECT_EQ(bootstrap(job).status, 5);
  }

  // A logout deletes the runtime folder; the supervisor lives on and stays in reach.
  setEnv("XDG_RUNTIME_DIR", runtime_);
  fs::remove_all(runtime_);
  ToolRun kicked = launchctl({"kickstart", "-k", service(job.label)});
  EXPECT_EQ(kicked.status, 0) << kicked.err;
  pid_t second = waitForStart(pidFile(job.label), 2);
  ASSERT_GT(second, 0);
  EXPECT_EQ(processStat(second)->parent, supervisor);

  ToolRun stopped = launchctl({"bootout", service(job.label)});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(waitUntil([&] { return !isAlive(supervisor) && !isAlive(second); }));
  // The job started exactly twice: once at load and once at kickstart.
  EXPECT_EQ(starts(pidFile(job.label)).size(), 2u);
}

TEST_F(LaunchctlTest, AProgramThatCannotStartIsReportedInItsErrorLog) {
  JobSpec job = sleeperJob();
  // The job's only argument is a path that does not exist. bootstrap still succeeds, and the
  // failure shows up in standardErrorPath as "cannot start" followed by the path.
  job.arguments = {work_ + "/no-such-program"};
  ASSERT_EQ(bootstrap(job).status, 0);
  EXPECT_TRUE(waitUntil([&] {
    return readFile(job.standardErrorPath)
               .value_or("")
               .find("cannot start " + work_ + "/no-such-program") != std::string::npos;
  }));
  EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
}

TEST_F(LaunchctlTest, TheReadmesStopCommandsNeedNoLaunchctl) {
  // The package's removal deletes the stand-in, while the supervisor it started runs on: the
  // README's commands must stop the service all the same.
  const std::string copy = root_ + "/libexec/marlwick-studio/launchctl";
  fs::create_directories(fs::path(copy).parent_path());
  // The tool runs from a copy at a packaged path, which is deleted before the README lines run, so
  // those lines cannot depend on it.
  fs::copy_file(toolPath(), copy);
  const std::string label = "app.marlwick.studio";
  JobSpec job = sleeperJob(label);
  const std::string plist = home() + "/Library/LaunchAgents/" + label + ".plist";
  fs::create_directories(fs::path(plist).parent_path());
  writeFile(plist, jobPlist(job));
  labels_.insert(label);
  ToolRun loaded = runProgram(copy, {"bootstrap", domain(), plist}, env_);
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  pid_t program = waitForStart(pidFile(label), 1);
  ASSERT_GT(program, 0);
  pid_t supervisor = processStat(program)->parent;
  fs::remove(copy);

  // Of these lines only pkill signals anything, matching on full command lines; the other two only
  // delete files.
  ToolRun typed = runReadmeLines(
      {R"(pkill -f "launchctl bootstrap gui/$(id -u) $HOME/Library/LaunchAgents/app.marlwick.studio.plist")",
       "rm -f ~/.config/autostart/launchctl-app.marlwick.studio.desktop",
       "rm -f ~/Library/LaunchAgents/app.marlwick.studio.plist"},
      env_);
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_TRUE(waitUntil([&] { return !isAlive(supervisor) && !isAlive(program); }));
  EXPECT_EQ(jobFiles(stateFolder()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(autostartEntry(label)));
  EXPECT_FALSE(fs::exists(plist));
}

// ---- login without a user manager: the autostart entry -------------------------------------

TEST_F(LaunchctlTest, AtLoginTheAutostartEntryLoadsTheJobAgainFromItsPropertyList) {
  // Where the application keeps the property list, in a home that needs quoting.
  const std::string agents = root_ + "/home/Stüdio & Co 100% $HOME/LaunchAgents";
  fs::create_directories(agents);
  JobSpec job = sleeperJob();
  const std::string plist = agents + "/" + job.label + ".plist";
  writeFile(plist, jobPlist(job));
  ASSERT_EQ(bootstrap(plist, job.label).status, 0);
  pid_t first = waitForStart(pidFile(job.label), 1);
  ASSERT_GT(first, 0);

  const std::string entry = autostartEntry(job.label);
  // desktop-file-validate must accept the entry without printing anything, despite the home
  // folder's quoting.
  ToolRun valid = runProgram("/usr/bin/desktop-file-validate", {entry}, env_);
  EXPECT_EQ(valid.status, 0);
  EXPECT_EQ(valid.out + valid.err, "");
  // The Exec line is split into words. The first word is run as the program, and the last argument
  // must be the list's path exactly as written.
  std::vector<std::string> command =
      mw::test::desktopEntryCommand(entry).value_or(std::vector<std::string>{});
  ASSERT_GE(command.size(), 1u);
  const std::string program = command.front();
  command.erase(command.begin());
  EXPECT_EQ(command.back(), plist);

  // A reboot: supervisor and program gone, the record left behind.
  ASSERT_GT(killSupervisor(first, true), 0);
  ToolRun login = runProgram(program, command, env_);
  EXPECT_EQ(login.status, 0) << login.err;
  pid_t second = waitForStart(pidFile(job.label), 2);
  EXPECT_TRUE(isAlive(second));
  // The restarted program's parent must not be the test, since the login command starts a
  // supervisor of its own.
  EXPECT_NE(processStat(second)->parent, ::getpid());

  // Quit with "Stop Studio Service and Quit…" lost its bootout: the list is gone, and the next
  // login starts nothing.
  ASSERT_GT(killSupervisor(second, true), 0);
  fs::remove(plist);
  login = runProgram(program, command, env_);
  // With the list gone, the login command fails, and the pid file stays at two starts.
  EXPECT_NE(login.status, 0);
  EXPECT_EQ(starts(pidFile(job.label)).size(), 2u);

  EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
  // bootout also removes the autostart entry.
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace launchctl_rig
