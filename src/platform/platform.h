#pragma once

#include <memory>

#include "platform/alert.h"
#include "platform/application.h"
#include "platform/bundle.h"
#include "platform/defaults.h"
#include "platform/environment.h"
#include "platform/http_loader.h"
#include "platform/main_queue.h"
#include "platform/notifications.h"
#include "platform/process_runner.h"
#include "platform/sound.h"
#include "platform/view.h"
#include "platform/web_view.h"
#include "platform/workspace.h"

namespace mw::platform {

// Makes the native objects the controller owns.
class ViewFactory {
 public:
  virtual ~ViewFactory() = default;
  virtual std::unique_ptr<WebView> makeWebView(const WebViewOptions& options) = 0;
  virtual std::unique_ptr<Window> makeWindow(double contentWidth, double contentHeight) = 0;
  virtual std::unique_ptr<ContainerView> makeContainerView(double width, double height) = 0;
};

// Every platform service the core uses, gathered so one object can be handed down from main.
// The references are owned by whoever built the platform and outlive the controller.
struct Platform {
  Application& application;
  MainQueue& mainQueue;
  ViewFactory& views;
  Defaults& defaults;
  Bundle& bundle;
  Environment& environment;
  HttpLoader& http;
  ProcessRunner& processes;
  Alerts& alerts;
  Workspace& workspace;
  Notifications& notifications;
  DockTile& dockTile;
  SoundFactory& sounds;
};

}  // namespace mw::platform
