// The GTK backend's state, shared by the files that implement it: the loop and the public
// methods (gtk_backend.cpp), windows (windows.cpp), web views (views.cpp), the page bridge
// (bridge.cpp), app-local pages (scheme.cpp) and the menu bar with its actions
// (menu_actions.cpp). Main thread only, like the backend.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/gtk/gtk_backend.h"
#include "host/post_queue.h"

namespace host::gtk {

// The icon as a pixbuf (a new reference), or null when absent or malformed.
GdkPixbuf* icon_pixbuf(const std::optional<Icon>& icon);

// A colour as GTK reads it ("#1A1A1A", "rgb(…)", names); nullopt when absent or unreadable.
std::optional<GdkRGBA> parse_colour(const std::optional<std::string>& text);

struct GtkBackend::Impl {
  // What a signal handler needs to find its object again: the backend (null once the
  // backend is gone) and a label. Handlers look the label up instead of holding pointers
  // to records, so a signal that arrives after its record went finds nothing.
  struct Target {
    std::shared_ptr<Impl*> impl;
    std::string label;
    Impl* get() const { return *impl; }
  };

  struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* overlay = nullptr;
    LogicalSize inner;  // the content area, logical pixels
    std::optional<PhysicalPosition> last_position;
    bool minimizable = true;
    bool title_hidden = false;
    bool resize_pending = false;
    std::vector<std::string> views;  // creation order
  };

  // The page bridge's records (bridge.cpp): a page call's answer channel, and the calls of
  // one web view waiting for the check that their document is still the one it shows.
  struct Reply;
  struct CallQueue;

  struct View {
    std::string label;
    std::string window_label;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;  // owned reference
    gulong message_handler = 0;
    LogicalRect rect;
    bool fill_window = false;
    std::shared_ptr<CallQueue> calls;  // made by the first call
    // The view's calls received and not yet answered; shared with their answer channels,
    // which count themselves out when answered or dropped.
    std::shared_ptr<std::size_t> pending = std::make_shared<std::size_t>(0);
    // Messages handed to the page that it has not taken yet; shared with their callbacks,
    // which may come after the view has gone.
    std::shared_ptr<std::size_t> messages_waiting = std::make_shared<std::size_t>(0);
    // When the view was last reloaded because its web process had ended (monotonic µs).
    std::optional<gint64> recovered_at;
  };

  std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);
  std::shared_ptr<PostQueue> posts;
  std::atomic<std::thread::id> main_thread{};
  bool started = false;
  bool tearing_down = false;
  bool activated = false;
  bool app_started = false;           // startup ran: actions exist, menus can be applied
  bool claimed = false;               // this launch is the running instance
  std::vector<guint> signal_sources;  // the quit signals' sources while they are handled
  BackendDelegate* delegate = nullptr;
  BackendConfig config;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  GdkPixbuf* icon = nullptr;  // the default window icon, owned
  std::map<std::string, Window> windows;
  std::map<std::string, View> views;
  std::optional<Menu> menu;
  std::vector<std::string> accel_actions;  // detailed action names given accelerators
  std::list<Reply*> replies;  // answer channels the host may still hold; each removes itself

  Impl();
  ~Impl() { *self = nullptr; }

  Target* target(std::string label = {}) { return new Target{self, std::move(label)}; }
  static void free_target(gpointer data, GClosure*) { delete static_cast<Target*>(data); }
  static void free_target_notify(gpointer data) { delete static_cast<Target*>(data); }

  template <typename F>
  gulong connect(gpointer instance, const char* signal, F handler, std::string label = {}) {
    return g_signal_connect_data(instance, signal, G_CALLBACK(handler), target(std::move(label)),
                                 free_target, GConnectFlags{});
  }

  Window* find_window(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  View* find_view(const std::string& label) {
    auto it = views.find(label);
    return it == views.end() ? nullptr : &it->second;
  }

  // The loop (gtk_backend.cpp).
  static void on_startup(GApplication* application, gpointer data);
  static gboolean on_ready_idle(gpointer data);
  static void on_activate(GApplication*, gpointer data);
  // SIGTERM, SIGINT and SIGHUP end the loop as Quit does, so the exit path runs; from the
  // first one on, or once the loop has ended, they take their default action again.
  static gboolean on_quit_signal(gpointer data);
  void handle_quit_signals();
  void end_signal_handling();
  void tear_down();

  // Windows (windows.cpp).
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static void on_window_destroy(GtkWidget*, gpointer data);
  static gboolean on_configure_event(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data);
  static void on_window_realize(GtkWidget* widget, gpointer data);
  static void on_content_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data);
  static gboolean on_resize_idle(gpointer data);
  static gboolean on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* out,
                                    gpointer data);
  PhysicalSize physical_inner(const Window& window) const;
  int chrome_height(GtkWidget* window);
  support::Result<void, std::string> create_window(const WindowOptions& options);

  // Web views (views.cpp).
  static void on_view_destroy(GtkWidget*, gpointer data);
  // A view's web process ended (crash, out of memory, killed): the view is reloaded, or shows
  // the reload page when its process ends again soon after such a reload.
  static void on_web_process_terminated(WebKitWebView* web_view,
                                        WebKitWebProcessTerminationReason reason, gpointer data);
  static gboolean on_recovery_idle(gpointer data);
  static void on_responsiveness(GObject* web_view, GParamSpec*, gpointer data);
  void forget_view(const std::string& label);
  static void add_script(WebKitUserContentManager* content, std::string_view source,
                         const char* world);
  support::Result<void, std::string> add_webview(const std::string& window_label,
                                                 const WebviewOptions& options);
  support::Result<View*, std::string> view_or_error(const std::string& label);

  // The page bridge (bridge.cpp).
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static void on_delivered(GObject* source, GAsyncResult* result, gpointer data);
  static void on_document_checked(GObject* source, GAsyncResult* result, gpointer data);
  // A new document took the view's place: the host is told that the one before is gone.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  void check_calls(const std::shared_ptr<CallQueue>& queue);
  // Lets go of the toolkit references of every answer channel the host still holds; called
  // on the main thread before posts end, after which the host may drop them on any thread.
  void release_replies();
  support::Result<void, std::string> deliver(const std::string& label, const std::string& document,
                                             const nlohmann::json& message);

  // App-local pages (scheme.cpp).
  static void on_app_request(WebKitURISchemeRequest* request, gpointer data);

  // The menu bar and its actions (menu_actions.cpp).
  static void on_menu_action(GSimpleAction* action, GVariant* parameter, gpointer data);
  GtkWindow* active_window() { return app ? gtk_application_get_active_window(app) : nullptr; }
  void run_standard(const std::string& action);
  void install_actions();
  void apply_menu();
};

}  // namespace host::gtk
