#include "web/panels.h"

namespace mw::panels {

void runAlert(platform::Alerts& alerts, const std::string& message, std::function<void()> done) {
  alerts.runModal({.messageText = message});
  done();
}

void runConfirm(platform::Alerts& alerts, const std::string& message,
                std::function<void(bool)> done) {
  const int answer = alerts.runModal({.messageText = message, .buttons = {"OK", "Cancel"}});
  done(answer == platform::firstButtonReturn);
}

const std::string& foreignFramePanels() {
  // A frame that cannot read the top document's origin is of another origin (a sandboxed
  // frame's origin is opaque). The replacements cannot be taken back by the frame's scripts:
  // they are neither writable nor configurable.
  static const std::string script =
      "(function(){"
      "if(window===window.top)return;"
      "var same=false;"
      "try{same=window.top.location.origin===window.location.origin&&"
      "window.location.origin!=='null';}catch(e){}"
      "if(same)return;"
      "var quiet={alert:function(){},confirm:function(){return false;},"
      "prompt:function(){return null;}};"
      "Object.keys(quiet).forEach(function(name){"
      "Object.defineProperty(window,name,{value:quiet[name],writable:false,configurable:false});"
      "});"
      "})();";
  return script;
}

}  // namespace mw::panels
