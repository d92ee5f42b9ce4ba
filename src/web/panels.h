#pragma once

#include <functional>
#include <string>

#include "platform/alert.h"

namespace mw::panels {

// The page's alert: its message in a modal panel with the platform's one button; `done` runs
// once the panel has closed.
void runAlert(platform::Alerts& alerts, const std::string& message, std::function<void()> done);

// The page's confirm: "OK" and "Cancel"; `done` gets true only for "OK".
void runConfirm(platform::Alerts& alerts, const std::string& message,
                std::function<void(bool)> done);

// Run first in every frame of the main view, in the page's own world: a frame of another
// origin than the page it is shown in gets an alert that does nothing, a confirm that answers
// Cancel and a prompt that answers nothing, so no panel of the program ever speaks for it.
const std::string& foreignFramePanels();

}  // namespace mw::panels
