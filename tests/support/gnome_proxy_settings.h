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

}  // namespace mw::test
