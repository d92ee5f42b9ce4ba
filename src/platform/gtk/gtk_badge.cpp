#include "platform/gtk/gtk_badge.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "platform/gtk/gtk_identity.h"

namespace mw::gtk {

namespace {

constexpr char kLauncherInterface[] = "com.canonical.Unity.LauncherEntry";
constexpr char kLauncherPath[] = "/app/marlwick/studio/launcher";

// The launcher entry the badge is for: the program's desktop entry.
std::string launcherAppUri() { return std::string("application://") + kDesktopId + ".desktop"; }

// The badge label is the pending total in decimal digits. A launcher shows counts only, so a
// number too large for 64 bits shows as the largest one, and a label that is not a whole
// number at all cannot be shown: the badge is hidden rather than showing a count it does not
// mean.
std::optional<std::int64_t> badgeCount(const std::string& label) {
  std::int64_t count = 0;
  const char* first = label.data();
  const char* last = first + label.size();
  auto [end, error] = std::from_chars(first, last, count);
  if (end != last || first == last) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    return label.front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                : std::numeric_limits<std::int64_t>::max();
  }
  if (error != std::errc()) return std::nullopt;
  return count;
}

}  // namespace

void LauncherBadge::setBadgeLabel(const std::optional<std::string>& label) {
  std::optional<std::int64_t> count = label ? badgeCount(*label) : std::nullopt;
  bus_.run([count](GDBusConnection* connection) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&properties, "{sv}", "count-visible",
                          g_variant_new_boolean(count.has_value()));
    // A broadcast: every launcher that shows this program's entry listens for it.
    GError* error = nullptr;
    g_dbus_connection_emit_signal(
        connection, nullptr, kLauncherPath, kLauncherInterface, "Update",
        g_variant_new("(s@a{sv})", launcherAppUri().c_str(), g_variant_builder_end(&properties)),
        &error);
    g_clear_error(&error);
  });
}

}  // namespace mw::gtk
