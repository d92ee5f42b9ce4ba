// Loaded by WebKit into each web content process (see free_memory.h).

#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

namespace {

guint pendingRelease = 0;

void pageGone(gpointer, GObject*) {
  // A moment later, so that what the page's teardown frees after the page object itself is
  // counted too, and pages going together are handed back once.
  if (pendingRelease) return;
  pendingRelease = g_timeout_add_seconds(1, +[](gpointer) -> gboolean {
    pendingRelease = 0;
    malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void pageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_weak_ref(G_OBJECT(page), pageGone, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(pageCreated), nullptr);
}
