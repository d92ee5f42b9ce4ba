#pragma once

// One part of the program on the fake platform, built without the controller: the part's own
// collaborators are made here, so a test shows that the part stands on its own.

#include <string>
#include <vector>

#include "app/connection_flow.h"
#include "app/main_view.h"
#include "common/program_values.h"
#include "server/suite_server.h"
#include "service/studio_service.h"
#include "support/fake/fake_platform.h"

namespace mw::fake {

struct PartRig {
  FakePlatform p;
  ProgramValues values;

  ServerInUse server(const std::string& host) const {
    return {host, SuiteServer::base(host, values.PORT)};
  }
};

// The main view, built, showing its starting page.
struct MainViewRig : PartRig {
  MainView view{p.platform, values};

  MainViewRig() { view.build(); }
  FakeWebView& web() { return static_cast<FakeWebView&>(view.web()); }
  // The view is told the server in use and shows `path` of it, loaded.
  void showStudio(const std::string& host, const std::string& path = "/") {
    view.serverChosen(server(host));
    view.loadStudio(server(host).base + path);
    web().finishNavigation();
  }
};

// The connection flow over a main view and a Studio service of its own, recording what it
// announces.
struct ConnectionRig : MainViewRig {
  StudioService service{p.platform, values};
  ConnectionFlow flow{p.platform, values, service, view};
  std::vector<ServerInUse> chosen;
  int gaveUp = 0;

  ConnectionRig() {
    flow.onServerChosen([this](const ServerInUse& s) {
      view.serverChosen(s);
      service.serverChosen(s);
      chosen.push_back(s);
    });
    flow.onGivingUp([this] { ++gaveUp; });
  }
};

// The suite's login cookie for `domain`, as a Studio server sets it.
inline platform::Cookie loginCookie(const std::string& value, const std::string& domain) {
  platform::Cookie cookie;
  cookie.name = "dadezaz";
  cookie.value = value;
  cookie.domain = domain;
  return cookie;
}

// The words a page shows, without its markup or style, entities decoded: what a reader sees
// (block ends become line feeds, so separate lines stay apart).
std::string visibleText(const std::string& html);

}  // namespace mw::fake
