#pragma once

// The web engine runs its network in a process of its own, where it asks GIO's default proxy
// resolver about every connection when its proxy mode is the default one; it takes no list of
// hosts to keep direct in that mode. So that it keeps loopback direct all the same, and
// otherwise decides exactly as the URL loader does, the program ships a GIO module holding
// one more proxy resolver: it answers "direct" for loopback and passes every other question to
// the resolver GIO would have chosen without it (GNOME's, libproxy's). The program points GIO
// at the module (GIO_EXTRA_MODULES) and at the resolver (GIO_USE_PROXY_RESOLVER) in its own
// environment, which the engine's processes inherit.

namespace mw::gio {

// The module's file in its folder (the build's mw-loopback-direct target).
inline constexpr char kLoopbackDirectModuleFile[] = "libmw-loopback-direct.so";
// The resolver's name among GIO's proxy resolvers, and its GObject type's name.
inline constexpr char kLoopbackDirectResolver[] = "marlwick-studio-loopback-direct";
inline constexpr char kLoopbackDirectResolverType[] = "MwLoopbackDirectResolver";

}  // namespace mw::gio
