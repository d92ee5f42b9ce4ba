#include <filesystem>

#include "service/studio_service.h"

#include "common/files.h"
#include "common/text.h"

namespace mw {

namespace {

constexpr const char* kNoServiceHere = "There is no Studio service on this computer to restart.";
constexpr const char* kNoServiceHereDetail =
    "Restart it on the computer that holds the Studio. Marlwick Studio looks for the Studio "
    "folder on this computer at ";

}  // namespace

std::string StudioService::agentPropertyList() const {
  // Values go into XML text, so the characters that would end or break it are escaped: a
  // Studio folder named "Design & Co" still gives a well-formed list, and ordinary paths come
  // out byte for byte as written.
  const std::string label = text::escapeMarkupText(values_.AGENT_LABEL);
  const std::string interpreter = text::escapeMarkupText(python());
  const std::string dir = text::escapeMarkupText(studioDir());
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "  <key>Label</key><string>" + label + "</string>\n"
         "  <key>ProgramArguments</key><array><string>" + interpreter + "</string><string>" +
         dir + "/server.py</string></array>\n"
         "  <key>WorkingDirectory</key><string>" + dir + "</string>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "  <key>KeepAlive</key><true/>\n"
         "  <key>StandardOutPath</key><string>" + dir + "/data/studio.log</string>\n"
         "  <key>StandardErrorPath</key><string>" + dir + "/data/studio.log</string>\n"
         "</dict></plist>";
}

std::string StudioService::serviceTarget() const {
  return "gui/" + uid() + "/" + values_.AGENT_LABEL;
}

int StudioService::launchctl(const std::vector<std::string>& arguments) {
  return platform_.processes.run(platform_.bundle.helperTool("launchctl").string(), arguments);
}

void StudioService::installAgent() {
  const std::string text = agentPropertyList();
  // The launchd stand-in loads only a list nobody else could have written, so the list and a
  // folder made for it are writable by the user alone, whatever the umask.
  files::createDirectories(platform_.environment.homeDirectory() / "Library/LaunchAgents", 0755);
  files::createDirectories(studioDir() + "/data");
  files::writeAtomically(plistPath(), text, 0644);
  launchctl({"bootout", serviceTarget()});
  launchctl({"bootstrap", "gui/" + uid(), plistPath()});
}

void StudioService::restartService(std::function<void()> whenUp) {
  // A loaded agent is kick-started. None is loaded after "Stop Studio Service and Quit…", or
  // on a computer where it was never installed: where the Studio folder is, it is installed
  // as the start-up path does; elsewhere there is no service here to restart, and the user is
  // told so rather than left waiting.
  if (launchctl({"print", serviceTarget()}) == 0) {
    launchctl({"kickstart", "-k", serviceTarget()});
  } else {
    std::error_code ignored;
    if (!std::filesystem::exists(studioDir(), ignored)) {
      platform_.alerts.runModal({.messageText = kNoServiceHere,
                                 .informativeText = kNoServiceHereDetail + studioDir() + "."});
      return;
    }
    installAgent();
  }
  waitForServer(40, [whenUp = std::move(whenUp)](bool up) {
    if (up && whenUp) whenUp();
  });
}

void StudioService::quitAndStop() {
  const int answer = platform_.alerts.runModal(
      {.messageText = "Stop the Studio service?",
       .informativeText = "Designers on autopilot stop working, and Marlwick HQ can't reach the "
                          "Studio until you open it again. Projects resume where they left off.",
       .buttons = {"Stop and quit", "Cancel"},
       .destructiveButton = 0});
  if (answer != platform::firstButtonReturn) return;
  launchctl({"bootout", serviceTarget()});
  files::remove(plistPath());
  platform_.application.terminate();
}

}  // namespace mw
