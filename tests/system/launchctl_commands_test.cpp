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
  RecordingJobControl(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}

  std::map<std::string, Result> answers;  // by verb: load, unload, restart, status
  JobStatus shown;
  std::string loadedFrom;

  std::string name() const override { return name_; }
  Result load(const Job& job, const std::string& plistPath) override {
    loadedFrom = plistPath;
    return answer("load", job.label);
  }
  Result unload(const std::string& label) override { return answer("unload", label); }
  Result restart(const std::string& label) override { return answer("restart", label); }
  Result status(const std::string& label, JobStatus& status) override {
    status = shown;
    return answer("status", label);
  }

 private:
  Result answer(const std::string& verb, const std::string& label) {
    log_.push_back(name_ + " " + verb + " " + label);
    auto scripted = answers.find(verb);
    return scripted != answers.end() ? scripted->second : Result{};
  }

  std::string name_;
  std::vector<std::string>& log_;
};

const Result kNotLoadedResult{Outcome::NotLoaded, ""};
const Result kAlreadyLoaded{Outcome::AlreadyLoaded, ""};
Result failure(const std::string& why) { return Result{Outcome::Failed, why}; }

class LaunchctlCommandsTest : public testing::Test {
 protected:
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

  Commands commands() { return Commands({&units_, &supervised_}, out_, err_); }
  // What the verb said on standard error, emptied for the next.
  std::string said() {
    std::string text = err_.str();
    err_.str("");
    return text;
  }

  std::string root_, plist_;
  std::vector<std::string> log_;
  RecordingJobControl units_{"units", log_};
  RecordingJobControl supervised_{"supervised", log_};
  std::ostringstream out_, err_;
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
  const std::vector<std::string> both = {"supervised unload test.marlwick.job",
                                         "units load test.marlwick.job"};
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
  fs::current_path(root_);
  EXPECT_EQ(commands().bootstrap(501, "./job.plist"), 0);
  fs::current_path(before);
  EXPECT_EQ(units_.loadedFrom, plist_);
}

TEST_F(LaunchctlCommandsTest, AListThatCannotBeUsedLoadsNothingAndSaysWhy) {
  fs::create_directory(root_ + "/folder.plist");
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
  EXPECT_EQ(log_, std::vector<std::string>{});
}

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
      int status = std::string(verb) == "restart" ? commands().kickstart(service_)
                                                  : commands().print(service_);
      EXPECT_EQ(status, c.status);
      std::vector<std::string> asked;
      for (const std::string& who : c.asked) {
        asked.push_back(who + " " + verb + " test.marlwick.job");
      }
      EXPECT_EQ(log_, asked);
      std::string line = said();
      EXPECT_NE(line.find(c.said), std::string::npos) << line;
      EXPECT_EQ(line.empty(), c.said.empty()) << line;
      out_.str("");
    }
  }
}

TEST_F(LaunchctlCommandsTest, PrintShowsTheJobAsItsControlSeesIt) {
  units_.answers = {{"status", kNotLoadedResult}};
  supervised_.shown = {"/home/ann/Library/LaunchAgents/test.plist", 4242, {{"runs", "3"}}};
  EXPECT_EQ(commands().print(service_), 0);
  EXPECT_EQ(out_.str(),
            "gui/501/test.marlwick.job = {\n"
            "\tbackend = supervised\n"
            "\tpath = /home/ann/Library/LaunchAgents/test.plist\n"
            "\tstate = running\n"
            "\tpid = 4242\n"
            "\truns = 3\n"
            "}\n");
  out_.str("");
  supervised_.shown.pid = 0;
  EXPECT_EQ(commands().print(service_), 0);
  EXPECT_NE(out_.str().find("\tstate = not running\n\truns = 3\n"), std::string::npos)
      << out_.str();
}

}  // namespace
}  // namespace launchctl_rig
