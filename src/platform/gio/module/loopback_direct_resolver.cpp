// The GIO module holding the loopback-direct proxy resolver (see loopback_direct_resolver.h).
// It is loaded by GIO itself, in the program and in the web engine's network process.

#include <gio/gio.h>

#include "platform/gio/loopback_direct_resolver.h"
#include "platform/gio/proxy_route.h"

namespace {

struct MwLoopbackDirectResolver {
  GObject parent;
  GMutex mutex;  // guards the two below
  bool chosen;
  // The resolver GIO would have chosen without this one; made on first use, then kept for
  // the life of the process, as GIO keeps its default resolver. Owned; null when GIO offers
  // none at all.
  GProxyResolver* desktop;
};

struct MwLoopbackDirectResolverClass {
  GObjectClass parent;
};

GType resolverType = G_TYPE_INVALID;

// The highest-priority resolver GIO offers, other than this one, that says it works here:
// the choice GIO makes by itself. GLib's own dummy resolver, which answers "direct" for
// everything, is always among them.
GProxyResolver* chooseDesktopResolver() {
  GIOExtensionPoint* point = g_io_extension_point_lookup(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
  if (!point) return nullptr;
  for (GList* item = g_io_extension_point_get_extensions(point); item; item = item->next) {
    auto* extension = static_cast<GIOExtension*>(item->data);
    const GType type = g_io_extension_get_type(extension);
    if (type == resolverType) continue;
    auto* candidate = static_cast<GProxyResolver*>(g_object_new(type, nullptr));
    if (g_proxy_resolver_is_supported(candidate)) return candidate;
    g_object_unref(candidate);
  }
  return nullptr;
}

GProxyResolver* desktopResolver(GProxyResolver* resolver) {
  auto* self = reinterpret_cast<MwLoopbackDirectResolver*>(resolver);
  g_mutex_lock(&self->mutex);
  if (!self->chosen) {
    self->desktop = chooseDesktopResolver();
    self->chosen = true;
  }
  GProxyResolver* desktop = self->desktop;
  g_mutex_unlock(&self->mutex);
  return desktop;
}

gchar** directOnly() {
  gchar** answer = g_new0(gchar*, 2);
  answer[0] = g_strdup(mw::gio::kDirect);
  return answer;
}

gboolean isSupported(GProxyResolver*) { return TRUE; }

gchar** lookup(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
               GError** error) {
  if (mw::gio::isLoopbackUrl(uri)) return directOnly();
  GProxyResolver* desktop = desktopResolver(resolver);
  if (!desktop) return directOnly();
  return g_proxy_resolver_lookup(desktop, uri, cancellable, error);
}

void lookupAsync(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                 GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(&lookupAsync));
  GProxyResolver* desktop = mw::gio::isLoopbackUrl(uri) ? nullptr : desktopResolver(resolver);
  if (!desktop) {
    g_task_return_pointer(task, directOnly(), reinterpret_cast<GDestroyNotify>(g_strfreev));
    g_object_unref(task);
    return;
  }
  // The task holds its own reference until the desktop's answer is passed on.
  g_proxy_resolver_lookup_async(
      desktop, uri, cancellable,
      +[](GObject* source, GAsyncResult* result, gpointer owned) {
        GTask* task = static_cast<GTask*>(owned);
        GError* error = nullptr;
        gchar** answer = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &error);
        if (answer)
          g_task_return_pointer(task, answer, reinterpret_cast<GDestroyNotify>(g_strfreev));
        else
          g_task_return_error(task, error);
        g_object_unref(task);
      },
      task);
}

gchar** lookupFinish(GProxyResolver*, GAsyncResult* result, GError** error) {
  return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

void initInterface(gpointer table, gpointer) {
  auto* interface = static_cast<GProxyResolverInterface*>(table);
  interface->is_supported = isSupported;
  interface->lookup = lookup;
  interface->lookup_async = lookupAsync;
  interface->lookup_finish = lookupFinish;
}

void finalize(GObject* object) {
  auto* self = reinterpret_cast<MwLoopbackDirectResolver*>(object);
  g_clear_object(&self->desktop);
  g_mutex_clear(&self->mutex);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void registerType(GTypeModule* module) {
  const GTypeInfo info = {
      .class_size = sizeof(MwLoopbackDirectResolverClass),
      .class_init = +[](gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->finalize = finalize; },
      .instance_size = sizeof(MwLoopbackDirectResolver),
      .instance_init =
          +[](GTypeInstance* instance, gpointer) {
            g_mutex_init(&reinterpret_cast<MwLoopbackDirectResolver*>(instance)->mutex);
          },
  };
  resolverType =
      g_type_module_register_type(module, G_TYPE_OBJECT, mw::gio::kLoopbackDirectResolverType,
                                  &info, static_cast<GTypeFlags>(0));
  const GInterfaceInfo resolver = {
      .interface_init = initInterface,
  };
  g_type_module_add_interface(module, resolverType, G_TYPE_PROXY_RESOLVER, &resolver);
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void g_io_module_load(GIOModule* module) {
  registerType(G_TYPE_MODULE(module));
  // Above every resolver GIO ships, so that it is chosen even without GIO_USE_PROXY_RESOLVER.
  g_io_extension_point_implement(G_PROXY_RESOLVER_EXTENSION_POINT_NAME, resolverType,
                                 mw::gio::kLoopbackDirectResolver, 1000);
  // Never unloaded: GIO keeps its default resolver for the life of the process.
  g_type_module_use(G_TYPE_MODULE(module));
}

G_MODULE_EXPORT void g_io_module_unload(GIOModule*) {}

G_MODULE_EXPORT char** g_io_module_query() {
  return g_strsplit(G_PROXY_RESOLVER_EXTENSION_POINT_NAME, "!", 0);
}

}  // extern "C"
