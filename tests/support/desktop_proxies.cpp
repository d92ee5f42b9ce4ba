/*
 * Points this process's proxy lookup at one host and port, either through GNOME's proxy settings
 * in a GLib key file or through a PAC script named in http_proxy. Both first remove every proxy
 * variable, in both letter cases, so nothing else competes.
 */
#include "support/desktop_proxies.h"

#include <cstdlib>
#include <fstream>

namespace mw::test {

namespace {

void removeProxyVariables() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
}

}  // namespace

void useGnomeProxySettings(const std::filesystem::path& configHome, const std::string& host,
                           int port) {
  removeProxyVariables();
  ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
  // GLib's own key-file settings store, in place of dconf, which the test session lacks.
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  // GIO asks GNOME's own proxy resolver on a GNOME desktop.
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  const auto folder = configHome / "glib-2.0" / "settings";
  std::filesystem::create_directories(folder);
  std::ofstream keyfile(folder / "keyfile");
  // Manual mode makes the per-scheme host and port apply; the empty string array lets no host
  // bypass the proxy.
  keyfile << "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n";
  for (const char* scheme : {"http", "https"})
    keyfile << "\n[system/proxy/" << scheme << "]\nhost='" << host << "'\nport=" << port << "\n";
}

void usePacScript(const std::filesystem::path& folder, const std::string& host, int port) {
  removeProxyVariables();
  std::filesystem::create_directories(folder);
  const auto script = folder / "proxy.pac";
  // The script answers the same PROXY host:port for every URL.
  std::ofstream(script) << "function FindProxyForURL(url, host) {\n  return \"PROXY " << host << ":"
                        << port << "\";\n}\n";
  ::setenv("http_proxy", ("pac+file://" + script.string()).c_str(), 1);
}

}  // namespace mw::test
