#pragma once

// The controller on a whole fake platform: what most controller tests start from.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/app_delegate.h"
#include "common/program_values.h"
#include "support/fake/fake_platform.h"

namespace mw::fake {

struct FakeController {
  FakePlatform p;
  ProgramValues values;
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>(p.platform, values);

  // Launches as the application does, and runs what the launch left due now.
  void launch() {
    p.app.setDelegate(app.get());
    p.app.run();
    p.queue.runPending();
  }

  FakeWebView& web() { return static_cast<FakeWebView&>(app->mainView().web()); }
  FakeWebView* overlay() { return static_cast<FakeWebView*>(app->introOverlay().view()); }
  FakeWindow& window() { return *static_cast<FakeWindow*>(app->window()); }

  // The suite's other applications share a login through this file.
  void writeSuiteSession(const std::string& value) {
    const auto folder = p.environment.home / "Library/Application Support/Marlwick";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "suite-session", std::ios::binary) << value;
  }
};

}  // namespace mw::fake
