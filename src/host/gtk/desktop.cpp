// The desktop services of the GTK backend: the clipboard (read asynchronously, never from a
// nested loop), opening URIs with the desktop's handlers without waiting for them, and
// showing files in the file manager over its D-Bus interface.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "host/gtk/gtk_backend.h"
#include "host/main_thread.h"

namespace host::gtk {
namespace {

using Done = std::function<void(std::optional<std::string>)>;

// Takes back the Done allocated by read_clipboard_text, so it is freed once it has run. A null
// text, such as from a clipboard with no text, becomes nullopt.
void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  (*done)(text ? std::optional<std::string>(text) : std::nullopt);
}

// Launches happen after the call has returned; a failure then has nobody to answer, so it
// goes to standard error.
void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  // Frees the copy made by launch_default, whether the launch worked or not.
  std::unique_ptr<std::string> uri(static_cast<std::string*>(data));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    std::fprintf(stderr, "failed to open %s: %s\n", uri->c_str(),
                 error ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

// Returns before the launch happens; a heap copy of the URI outlives the caller's string so that
// on_launched can name it in an error.
void launch_default(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_launched,
                                          new std::string(uri));
}

// Yields an empty string when GLib cannot turn the path into a URI, such as a relative path;
// callers skip such paths.
std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return {};
  std::string out(uri);
  g_free(uri);
  return out;
}

// Showing files: the file manager's ShowItems, or the first file's folder when no file
// manager answers.
struct Reveal {
  std::vector<std::string> paths;
  void fall_back() const {
    const std::string folder = std::filesystem::path(paths.front()).parent_path().string();
    if (auto uri = file_uri(folder); !uri.empty()) launch_default(uri);
  }
};

// Any reply means the file manager took the request. Every error, including no answer within 5000
// ms, falls back to opening the folder.
void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  g_clear_error(&error);
  reveal->fall_back();
}

// Takes the Reveal from reveal_items and passes it on to on_shown, or falls back when there is no
// session bus. Paths that cannot become URIs are left out of the list sent.
void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    g_clear_error(&error);
    reveal->fall_back();
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& path : reveal->paths) {
    if (auto uri = file_uri(path); !uri.empty()) g_variant_builder_add(&uris, "s", uri.c_str());
  }
  // NO_AUTO_START means D-Bus starts no file manager just to answer. The empty second argument is
  // the startup id, and the released Reveal is taken back by on_shown.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, on_shown, reveal.release());
  g_object_unref(bus);
}

}  // namespace

void GtkBackend::read_clipboard_text(std::function<void(std::optional<std::string>)> done) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_clipboard_text,
                             new Done(std::move(done)));
}

void GtkBackend::write_clipboard_text(const std::string& text) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                         static_cast<gint>(text.size()));
}

// With `with`, the program is looked up on PATH and started with the URI as its only argument;
// only a failure to start it is returned. Without `with`, a non-file scheme such as "mailto" must
// have a default handler, or an error is returned. Failures during the launch itself reach only
// standard error.
support::Result<void, std::string> GtkBackend::open_uri(const std::string& uri,
                                                        const std::optional<std::string>& with) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  if (with) {
    // The named program gets the URI as its one argument; GLib reaps it.
    const gchar* argv[] = {with->c_str(), uri.c_str(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                       nullptr, nullptr, &error)) {
      std::string text =
          "failed to start " + *with + ": " + (error ? error->message : "unknown error");
      g_clear_error(&error);
      return support::err(std::move(text));
    }
    return {};
  }
  gchar* scheme = g_uri_parse_scheme(uri.c_str());
  // A string with no scheme, such as a bare "/tmp/a", is refused here.
  if (!scheme) return support::err("not a URL: " + uri);
  std::string scheme_text(scheme);
  g_free(scheme);
  if (scheme_text != "file") {
    GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme_text.c_str());
    if (!handler) return support::err("no application is set to open " + scheme_text + " URLs");
    // The handler is looked up only to check that one exists, so its reference is dropped at once.
    g_object_unref(handler);
  }
  launch_default(uri);
  return {};
}

// Runs the chain g_bus_get, on_session_bus, ShowItems, on_shown, with one heap Reveal that each
// callback owns in turn. The early return on an empty list keeps fall_back's front() valid.
void GtkBackend::reveal_items(const std::vector<std::string>& paths) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  if (paths.empty()) return;
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, new Reveal{paths});
}

}  // namespace host::gtk
