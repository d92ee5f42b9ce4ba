#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "web/pages.h"

namespace mw::SuiteServer {

// The remembered server host, in ~/Library/Application Support/Marlwick/server-host.
std::filesystem::path file(const platform::Environment& environment);
std::optional<std::string> saved(const platform::Environment& environment);
void save(const platform::Environment& environment, const std::optional<std::string>& host);

// Hosts listed under "MWHosts" in the bundle information.
std::vector<std::string> builtIn(const platform::Bundle& bundle);

// The longest name DNS can carry.
inline constexpr std::size_t maxHostLength = 253;

// Turns what a user typed into a bare lower-case host, or nothing. A name with letters
// beyond ASCII comes out in the ASCII form DNS carries.
std::optional<std::string> clean(const std::string& typed);

// "http://" + host + ":" + port.
std::string base(const std::string& host, std::int64_t port);

// Probes this machine, the remembered host and the built-in hosts at once and reports, on the
// main queue, the first reachable one in that order, or nothing. A host the user has just
// typed is tried in the remembered host's place, also when it could not be remembered.
void resolve(platform::Platform& platform, std::int64_t port, const std::string& probe,
             std::function<void(std::optional<std::string>)> done,
             const std::optional<std::string>& typed = std::nullopt);

// The request that probes `host` for a Studio service on `port`, or nothing when the host
// cannot be probed (a text that would smuggle in another host, a port or a path). This
// machine gets a short time-out; another one, which may be waking up, a longer one.
std::optional<platform::HttpRequest> probeRequest(const std::string& host, std::int64_t port,
                                                  const std::string& probe);
// Whether a probe's answer shows a Studio server: any answer below 500.
bool answered(const std::optional<platform::HttpResponse>& response);

// The channel the connect page's buttons post to: the typed text, or "" to try again.
inline constexpr const char* serverChannel = "mwserver";

// What the user last typed on the connect page, and why it did not lead to a server.
struct Typed {
  std::string text;
  std::string note;
};

// The page that asks for the Studio machine's name or address. `error`, when given, stands
// in place of the whole explanation.
pages::Page askPage(const platform::Environment& environment, const platform::Bundle& bundle,
                    const std::string& app, const std::optional<std::string>& error,
                    const std::optional<Typed>& typed = std::nullopt);

}  // namespace mw::SuiteServer
