// Jobs run as systemd user units, one unit per label, for users whose session has a systemd
// user manager.
//
// A job is loaded exactly when its unit file, written by load(), is in the user's unit folder
// ($XDG_CONFIG_HOME/systemd/user): the manager starts it at every login, as launchd loads the
// agents in ~/Library/LaunchAgents. Everything else goes through systemctl.
#pragma once

#include <optional>
#include <string>

#include "launchctl/job_control.h"
#include "launchctl/user_folders.h"

namespace launchctl {

class UserUnits : public JobControl {
 public:
  // The units go into systemd/user in `folders.config`, where the user manager looks for them.
  explicit UserUnits(const UserFolders& folders);

  std::string name() const override;
  Result load(const Job& job, const std::string& plistPath) override;
  Result unload(const std::string& label) override;
  Result restart(const std::string& label) override;
  Result status(const std::string& label, JobStatus& status) override;

 private:
  std::optional<std::string> unitFolder(std::string& error) const;
  struct Unit;
  std::optional<Unit> findUnit(const std::string& label, Result& result) const;

  std::string unitFolder_;  // empty without a home folder
};

}  // namespace launchctl
