#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

namespace mw::gio {

// One route for every connection the program makes, whether the URL loader or the web engine
// makes it: the desktop's proxy resolver (GIO's default one) decides, and loopback is always
// reached directly, whatever the resolver says. The local Studio service, and the login sent
// to it, never pass through a proxy.
//
// GIO's default resolver is GNOME's own where GNOME runs (its proxy settings, a PAC script
// through GLib's PAC runner) and libproxy's elsewhere (the environment's proxy variables,
// and KDE's or GNOME's settings and PAC scripts where libproxy's plugins for them are
// installed). It follows changes to those settings as they are made.

// The URI GIO gives for "no proxy".
inline constexpr char kDirect[] = "direct://";

// Whether the host of `url` is this computer's loopback: an address in 127.0.0.0/8, ::1,
// or "localhost" and the names below it. False for anything that does not read as a URL
// with a host.
bool isLoopbackUrl(const char* url);

// The proxies a connection for `url` may go through, in the order to try them, as GIO's URIs
// (kDirect for none): kDirect alone for loopback, without asking; otherwise the resolver's
// answer. Nothing when the resolver fails (a PAC script that cannot be fetched or run, say).
// May block while the resolver fetches or runs a PAC script: not for the main thread.
std::optional<std::vector<std::string>> proxiesFor(GProxyResolver* resolver, const char* url,
                                                   GCancellable* cancellable = nullptr);

}  // namespace mw::gio
