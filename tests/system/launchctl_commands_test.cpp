// The stand-in's verbs in-process, on job controls that record what they are asked: launchd's
// exit statuses and messages, and which way of running jobs each verb asks, in which order.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "launchctl/commands.h"
#include "launchctl/job_control.h"
#include "system/launchctl_rig.h"

namespace launchctl_rig {
namespace {

namespace fs = std::filesystem;
using ::launchctl::Commands;
using ::launchctl::Job;
using ::launchctl::JobControl;
using ::launchctl::JobStatus;
using ::launchctl::Outcome;
using ::launchctl::Result;
using ::launchctl::ServiceTarget;

// Answers each verb as scripted (Done unless told otherwise) and writes every call to a log
// shared with the others, as "NAME VERB LABEL".
class RecordingJobControl : public JobControl {
 public:
  // The log is held by reference; the fixture declares log_ before both controls, so the log
  // exists first and goes last.
  RecordingJobControl(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}

  // A verb missing from answers gets Result{}, the Done answer.
  std::map<std::string, Result> answers;  // by verb: load, unload, restart, status
  JobStatus shown;
  // The plist path of the last load, so a test can see which path the verb passed on.
  std::string loadedFrom;

  std::string name() const override { return name_; }
  Result load(const Job& job, const std::string& plistPath) override {
    loadedFrom = plistPath;
    return answer("load", job.label);
  }
  Result unload(const std::string& label) override { return answer("unload", label); }
  Result restart(const std::string& label) override { return answer("restart", label); }
  Result status(const std::string& label, JobStatus& status) override {
    // shown is copied out even when the scripted answer is a failure.
    status = shown;
    return answer("status", label);
  }

 private:
  Result answer(const std::string& verb, const std::string& label) {
    // Every call is logged before its answer, failing ones included, so the log gives the full
    // order of calls across both controls.
    log_.push_back(name_ + " " + verb + " " + label);
    auto scripted = answers.find(verb);
    return scripted != answers.end() ? scripted->second : Result{};
  }

  std::string name_;
  std::vector<std::string>& log_;
};

// Outcomes with no message; failure() carries the text that a verb is expected to pass on.
const Result kNotLoadedResult{Outcome::NotLoaded, ""};
const Result kAlreadyLoaded{Outcome::AlreadyLoaded, ""};
Result failure(const std::string& why) { return Result{Outcome::Failed, why}; }

class LaunchctlCommandsTest : public testing::Test {
 protected:
  // Each test gets a private temporary root, holding a job.plist for a job that runs /bin/true.
  void SetUp() override {
    char pattern[] = "/tmp/mw-launchctl-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    root_ = pattern;
    JobSpec job;
    job.label = "test.marlwick.job";
    job.arguments = {"/bin/true"};
    plist_ = root_ + "/job.plist";
    writeFile(plist_, jobPlist(job));
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(root_, error);
  }

  Commands commands(const std::string& home = {}) {
    // Controls are passed units first and supervised second; that order is what the tests mean by
    // the first and the other. The home defaults to root_/home, a folder that is never made.
    return Commands({&units_, &supervised_}, {::geteuid(), home.empty() ? root_ + "/home" : home},
                    out_, err_);
  }
  // What the verb said on standard error, emptied for the next.
  std::string said() {
    std::string text = err_.str();
    // str("") empties the stream, so each call returns only what the last verb wrote.
    err_.str("");
    return text;
  }

  std::string root_, plist_;
  std::vector<std::string> log_;
  RecordingJobControl units_{"units", log_};
  RecordingJobControl supervised_{"supervised", log_};
  std::ostringstream out_, err_;
  // Domain 501, which the expected messages print as gui/501/test.marlwick.job.
  const ServiceTarget service_{501, "test.marlwick.job"};
};

TEST_F(LaunchctlCommandsTest, BootstrapStopsTheJobElsewhereThenLoadsItWithTheFirst) {
  struct Case {
    const char* name;
    Result otherUnload;
    Result load;
    int status;
    std::vector<std::string> calls;
    std::string said;  // on standard error
  };
  // both is the call order for every case but the last: unload under the other control, then load
  // under the first.
  const std::vector<std::string> both = {"supervised unload test.marlwick.job",
                                         "units load test.marlwick.job"};
  // Failures come back as status 5 with the Input/output error message; a failed unload under the
  // other control stops bootstrap before any load.
  const Case cases[] = {
      {"loaded", kNotLoadedResult, Result{}, 0, both, ""},
      {"stopped under the other, then loaded", Result{}, Result{}, 0, both, ""},
      {"already loaded", kNotLoadedResult, kAlreadyLoaded, 5, both,
       "Bootstrap failed: 5: Input/output error: service gui/501/test.marlwick.job is already "
       "loaded\n"},
      {"the manager refuses", kNotLoadedResult, failure("systemctl --user start: refused"), 5, both,
       "Bootstrap failed: 5: Input/output error: systemctl --user start: refused\n"},
      {"cannot stop it under the other",
       failure("stuck"),
       Result{},
       5,
       {"supervised unload test.marlwick.job"},
       "Bootstrap failed: 5: Input/output error: cannot stop the job under the supervised: "
       "stuck\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // answers is replaced whole for each case, so nothing scripted for an earlier case carries
    // over.
    supervised_.answers = {{"unload", c.otherUnload}};
    units_.answers = {{"load", c.load}};
    EXPECT_EQ(commands().bootstrap(501, plist_), c.status);
    EXPECT_EQ(log_, c.calls);
    EXPECT_EQ(said(), c.said);
  }
  // The job is loaded from the list's absolute path, whatever the caller's working folder.
  supervised_.answers.clear();
  units_.answers.clear();
  const fs::path before = fs::current_path();
  // Working from root_, ./job.plist names plist_; load must still receive the absolute path.
  fs::current_path(root_);
  EXPECT_EQ(commands().bootstrap(501, "./job.plist"), 0);
  fs::current_path(before);
  EXPECT_EQ(units_.loadedFrom, plist_);
}

// Each unusable list yields an errno as its exit status (2, 21, 22) and a message naming the path.
TEST_F(LaunchctlCommandsTest, AListThatCannotBeUsedLoadsNothingAndSaysWhy) {
  fs::create_directory(root_ + "/folder.plist");
  // A well-formed property list whose top level is an array, not a dictionary.
  writeFile(root_ + "/array.plist", R"(<plist version="1.0"><array/></plist>)");
  struct Case {
    std::string path;
    int status;
    std::string said;
  };
  const Case cases[] = {
      {root_ + "/missing.plist", ENOENT,
       "Bootstrap failed: 2: No such file or directory: " + root_ + "/missing.plist\n"},
      {root_ + "/folder.plist", EISDIR,
       "Bootstrap failed: 21: Is a directory: " + root_ + "/folder.plist\n"},
      {root_ + "/array.plist", EINVAL,
       "Bootstrap failed: 22: Invalid argument: " + root_ +
           "/array.plist: the property list is not a dictionary\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(commands().bootstrap(501, c.path), c.status);
    EXPECT_EQ(said(), c.said);
  }
  // No list reached either control.
  EXPECT_EQ(log_, std::vector<std::string>{});
}

TEST_F(LaunchctlCommandsTest, AListThatOthersCouldHaveWrittenIsRefused) {
  // The job runs whatever its list names, at every login: the list, and every folder above it
  // up to the home folder (or, outside the home, up to the root), must be safe from others.
  // Each case builds its folders in a fresh "case" folder under the temporary root, which is
  // the user's and private, below /tmp, which is root's and sticky.
  const uid_t me = ::geteuid();
  // Another uid to own files; chown() to it needs the right to change ownership, so the ASSERT on
  // chown() stops the test where that right is missing.
  const uid_t other = 65534;
  struct Change {
    const char* path;  // under the case folder
    mode_t mode;
    // Owner and group default to the test's own effective ids.
    uid_t owner = ::geteuid();
    gid_t group = ::getegid();
  };
  struct Case {
    const char* name;
    std::vector<Change> folders;  // made in order
    const char* list;             // the list's path under the case folder
    Change listMode;              // its path field unused
    const char* home;             // the home folder under the case folder
    std::string why;              // empty: loaded
  };
  // Mode 0644: readable by all, written only by its owner.
  const Change plain{"", 0644};
  // why names folders with CASE, which is replaced below by the case's real base; "skip" marks a
  // case that runs only as root.
  const Case cases[] = {
      {"a plain list in the agents folder",
       {{"home", 0700}, {"home/Library", 0755}},
       "home/Library/job.plist",
       plain,
       "home",
       ""},
      {"a list writable by others",
       {{"home", 0700}},
       "home/job.plist",
       {"", 0646},
       "home",
       "it is writable by others"},
      {"a list of another user",
       {{"home", 0700}},
       "home/job.plist",
       {"", 0644, other},
       "home",
       "it is owned by user 65534, not by user " + std::to_string(me)},
      {"a list its group may write, the group the user's alone",
       {{"home", 0700}},
       "home/job.plist",
       {"", 0664, me, 0},
       "home",
       me == 0 ? "" : "skip"},
      {"a list its group may write, a group without the user",
       {{"home", 0700}},
       "home/job.plist",
       {"", 0664, me, 100},
       "home",
       "it is writable by its group 100, not the user's alone"},
      {"a folder above it writable by others",
       {{"home", 0700}, {"home/Library", 0777}},
       "home/Library/job.plist",
       plain,
       "home",
       "the folder CASE/home/Library above it is writable by others"},
      {"a folder above it of another user",
       {{"home", 0700}, {"home/Library", 0755, other}},
       "home/Library/job.plist",
       plain,
       "home",
       "the folder CASE/home/Library above it is owned by user 65534"},
      {"a home folder writable by others",
       {{"home", 0777}, {"home/Library", 0755}},
       "home/Library/job.plist",
       plain,
       "home",
       "the folder CASE/home above it is writable by others"},
      {"a sticky folder in the home that others may write",
       {{"home", 0700}, {"home/drop", 01777}},
       "home/drop/job.plist",
       plain,
       "home",
       "the folder CASE/home/drop above it is writable by others"},
      {"outside the home, a sticky folder that others may write, as /tmp",
       {{"home", 0700}, {"drop", 01777}},
       "drop/job.plist",
       plain,
       "home",
       ""},
      {"outside the home, a folder others may write",
       {{"home", 0700}, {"shared", 0777}},
       "shared/job.plist",
       plain,
       "home",
       "the folder CASE/shared above it is writable by others"},
      {"above the home, the system's folders are not examined",
       {{"system", 0777, other}, {"system/home", 0700}},
       "system/home/job.plist",
       plain,
       "system/home",
       ""},
  };
  JobSpec job;
  job.arguments = {"/bin/true"};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.why == "skip") {
      continue;  // the user's own group is only known to be theirs alone for root here
    }
    // Only cases that run take a number, so a skipped case shifts the numbers of those after it.
    const std::string base = root_ + "/case" + std::to_string(++number);
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    for (const Change& folder : c.folders) {
      const std::string path = base + "/" + folder.path;
      // mkdir()'s mode is cut by the umask, so the wanted mode is set afterwards by chmod().
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
      ASSERT_EQ(::chmod(path.c_str(), folder.mode), 0);
      ASSERT_EQ(::chown(path.c_str(), folder.owner, folder.group), 0) << std::strerror(errno);
    }
    const std::string list = base + "/" + c.list;
    writeFile(list, jobPlist(job));
    ASSERT_EQ(::chmod(list.c_str(), c.listMode.mode), 0);
    ASSERT_EQ(::chown(list.c_str(), c.listMode.owner, c.listMode.group), 0);

    log_.clear();
    // Each case has its own home under the case folder, and that home decides which folders above
    // the list are examined.
    const int status = commands(base + "/" + c.home).bootstrap(501, list);
    std::string why = c.why;
    // For example, CASE/home/Library becomes root_/case6/home/Library.
    if (std::size_t at = why.find("CASE"); at != std::string::npos) {
      why.replace(at, 4, base);
    }
    if (why.empty()) {
      // said() in the failure message shows why a list that should have loaded was refused.
      EXPECT_EQ(status, 0) << said();
      // A loaded list makes two calls: unload under the other control, then load under the first.
      EXPECT_EQ(log_.size(), 2u);
    } else {
      // Refused lists end with status 122, and no control is asked anything.
      EXPECT_EQ(status, 122);
      EXPECT_EQ(said(), "Bootstrap failed: 122: Path had bad ownership/permissions: " + list +
                            ": " + why + "\n");
      EXPECT_EQ(log_, std::vector<std::string>{});
    }
  }

  // A link is followed to the list, and the folders examined are those of the list itself.
  const std::string shared = root_ + "/case6/home/Library/job.plist";
  ASSERT_TRUE(fs::exists(shared));
  fs::create_symlink(shared, root_ + "/link.plist");
  // The link itself sits in root_, which is private; the refusal comes from the folders above its
  // target.
  EXPECT_EQ(commands().bootstrap(501, root_ + "/link.plist"), 122);
  EXPECT_NE(said().find("home/Library above it is writable by others"), std::string::npos);
}

// Unload goes to both controls in order, whatever each answers: one having the job is enough for
// 0, neither having it gives 113, and a failure from either gives 5 with its message.
TEST_F(LaunchctlCommandsTest, BootoutAsksEveryoneAndFailsOnlyWhenNoneHadTheJob) {
  struct Case {
    const char* name;
    Result units;
    Result supervised;
    int status;
    std::string said;
  };
  const Case cases[] = {
      {"under the first", Result{}, kNotLoadedResult, 0, ""},
      {"under the other", kNotLoadedResult, Result{}, 0, ""},
      {"under both", Result{}, Result{}, 0, ""},
      {"nowhere", kNotLoadedResult, kNotLoadedResult, 113,
       "Boot-out failed: 113: Could not find specified service: gui/501/test.marlwick.job\n"},
      {"the first fails", failure("refused"), Result{}, 5,
       "Boot-out failed: 5: Input/output error: refused\n"},
      {"the other fails", Result{}, failure("stuck"), 5,
       "Boot-out failed: 5: Input/output error: stuck\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    units_.answers = {{"unload", c.units}};
    supervised_.answers = {{"unload", c.supervised}};
    EXPECT_EQ(commands().bootout(service_), c.status);
    EXPECT_EQ(log_, (std::vector<std::string>{"units unload test.marlwick.job",
                                              "supervised unload test.marlwick.job"}));
    EXPECT_EQ(said(), c.said);
  }
}

// kickstart asks each control to restart and print asks each for its status, in turn, stopping at
// the first that does not answer NotLoaded; a failure also stops the search and is reported.
TEST_F(LaunchctlCommandsTest, KickstartAndPrintGoToTheFirstThatHasTheJob) {
  const std::string notFound =
      "Could not find service \"test.marlwick.job\" in domain for user gui: 501\n";
  struct Case {
    const char* name;
    Result units;
    Result supervised;
    int status;
    std::vector<std::string> asked;  // who was asked, in order
    std::string said;
  };
  const Case cases[] = {
      {"the first", Result{}, Result{}, 0, {"units"}, ""},
      {"the other", kNotLoadedResult, Result{}, 0, {"units", "supervised"}, ""},
      {"nowhere", kNotLoadedResult, kNotLoadedResult, 113, {"units", "supervised"}, notFound},
      {"the first fails", failure("refused"), Result{}, 5, {"units"}, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* verb : {"restart", "status"}) {
      SCOPED_TRACE(verb);
      log_.clear();
      units_.answers = {{verb, c.units}};
      supervised_.answers = {{verb, c.supervised}};
      // The verb picks the command: restart for kickstart, status for print.
      int status = std::string(verb) == "restart" ? commands().kickstart(service_)
                                                  : commands().print(service_);
      EXPECT_EQ(status, c.status);
      std::vector<std::string> asked;
      for (const std::string& who : c.asked) {
        asked.push_back(who + " " + verb + " test.marlwick.job");
      }
      EXPECT_EQ(log_, asked);
      std::string line = said();
      // find() of an empty text always matches, so the next check makes sure that an expected
      // silence is silent.
      EXPECT_NE(line.find(c.said), std::string::npos) << line;
      EXPECT_EQ(line.empty(), c.said.empty()) << line;
      // print writes to standard output; it is cleared so the next round starts empty.
      out_.str("");
    }
  }
}

TEST_F(LaunchctlCommandsTest, PrintShowsTheJobAsItsControlSeesIt) {
  // The units control reports NotLoaded, so print falls through to the supervised control and
  // prints shown: a path, pid 4242 and a runs field.
  units_.answers = {{"status", kNotLoadedResult}};
  supervised_.shown = {"/home/ann/Library/LaunchAgents/test.plist", 4242, {{"runs", "3"}}};
  EXPECT_EQ(commands().print(service_), 0);
  // A nonzero pid prints state = running and a pid line; extra fields follow after it.
  EXPECT_EQ(out_.str(),
            "gui/501/test.marlwick.job = {\n"
            "\tbackend = supervised\n"
            "\tpath = /home/ann/Library/LaunchAgents/test.plist\n"
            "\tstate = running\n"
            "\tpid = 4242\n"
            "\truns = 3\n"
            "}\n");
  out_.str("");
  // With pid 0 the state reads not running, and no pid line appears between state and runs.
  supervised_.shown.pid = 0;
  EXPECT_EQ(commands().print(service_), 0);
  EXPECT_NE(out_.str().find("\tstate = not running\n\truns = 3\n"), std::string::npos)
      << out_.str();
}

}  // namespace
}  // namespace launchctl_rig
