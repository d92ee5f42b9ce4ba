#pragma once

#include <filesystem>
#include <string>

namespace mw::test {

// Makes this process's desktop a GNOME one whose proxy settings, in a GSettings key file under
// `configHome`, send http: and https: URLs to `host`:`port`, with no host to ignore, not even
// loopback. Every proxy variable of the environment is removed, so these settings are the
// only source. Must run before GLib first reads the user's folders or its settings store.
void useGnomeProxySettings(const std::filesystem::path& configHome, const std::string& host,
                           int port);

// Makes a proxy auto-configuration (PAC) script in `folder` that sends every URL, loopback's
// included, to `host`:`port`, and names it as the environment's proxy for libproxy to run
// (http_proxy=pac+file://...); every other proxy variable is removed. Needs libproxy's plugin
// that runs PAC scripts.
void usePacScript(const std::filesystem::path& folder, const std::string& host, int port);

}  // namespace mw::test
