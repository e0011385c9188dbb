// "webview": pages open web views of their own (a child of a window, or a window with one web
// view) and show, hide, size and close them. The application's own web views (the tab bar,
// the tabs) belong to the code that made them: a page may read where they are, but only the
// web views that pages created can be changed or closed from a page, and no page may take a
// label that a window or web view already uses.
#include <cmath>
#include <map>
#include <set>
#include <string_view>

#include "host/app_inner.h"
#include "host/core/page_geometry.h"
#include "host/core/plugins.h"

namespace host::core {
namespace {

using support::err;

constexpr const char* kDevtoolsOff =
    "the web inspector is turned off; set \"devtools\": true in the \"webview\" plugin "
    "settings to turn it on";

Backend& backend(const Invoke& call) { return *call.app().inner()->backend; }

// Main thread only, like every command.
struct PageViews {
  std::set<std::string> labels;  // web views (and their windows) that pages created
  bool devtools = false;
};

bool label_in_use(const AppHandle& app, const std::string& label) {
  return app.get_window(label) || app.get_webview(label);
}

support::Result<std::string, std::string> new_label(const Invoke& call) {
  std::string label = TRY(call.string_arg("label"));
  if (label.empty()) return err(call.invalid_args("label", "a label must not be empty"));
  if (label_in_use(call.app(), label)) return err("label `" + label + "` is already in use");
  return label;
}

// The web view the call is about: the `label` argument, else the caller.
support::Result<WebviewHandle, std::string> target(const Invoke& call) {
  auto label = TRY(call.arg<std::optional<std::string>>("label"));
  const std::string name = label ? *label : call.webview_label();
  auto view = call.app().get_webview(name);
  if (!view) return err("webview not found: " + name);
  return *view;
}

// A web view a page may change: one that a page created.
support::Result<WebviewHandle, std::string> page_view(const Invoke& call, const PageViews& views) {
  WebviewHandle view = TRY(target(call));
  if (!views.labels.contains(view.label()))
    return err("webview `" + view.label() +
               "` belongs to the application; a page cannot change it");
  return view;
}

CallResult done(HostResult<void> r) {
  if (!r) return err(r.error().message);
  return nlohmann::json(nullptr);
}

support::Result<double, std::string> scale_of(const Invoke& call, const std::string& window) {
  return backend(call).scale_factor(window);
}

class WebviewPlugin final : public Plugin {
 public:
  std::string name() const override { return "webview"; }

  support::Result<void, std::string> read_settings(const nlohmann::json& settings) override {
    auto enabled = TRY(inspector_enabled(settings));
    views_->devtools = enabled;
    return {};
  }

  bool invoke(Invoke call) override {
    using Command = CallResult (WebviewPlugin::*)(const Invoke&);
    static const std::map<std::string_view, Command> table = {
        {"create_webview", &WebviewPlugin::create_webview},
        {"create_webview_window", &WebviewPlugin::create_webview_window},
        {"get_all_webviews", &WebviewPlugin::get_all_webviews},
        {"webview_close", &WebviewPlugin::webview_close},
        {"webview_show", &WebviewPlugin::webview_show},
        {"webview_hide", &WebviewPlugin::webview_hide},
        {"webview_position", &WebviewPlugin::webview_position},
        {"webview_size", &WebviewPlugin::webview_size},
        {"set_webview_size", &WebviewPlugin::set_webview_size},
        {"internal_toggle_devtools", &WebviewPlugin::internal_toggle_devtools},
    };
    auto it = table.find(call.command());
    if (it == table.end()) return false;
    call.resolver().respond((this->*(it->second))(call));
    return true;
  }

 private:
  // A child web view at a logical rect of a window (the caller's unless `window` names one).
  CallResult create_webview(const Invoke& call) {
    const std::string label = TRY(new_label(call));
    auto window_arg = TRY(call.arg<std::optional<std::string>>("window"));
    const std::string window_label = window_arg ? *window_arg : call.window_label();
    auto window = call.app().get_window(window_label);
    if (!window) return err("window not found: " + window_label);
    WebviewOptions options;
    options.label = label;
    options.url = TRY(page_url_arg(call, "url"));
    options.rect = {{TRY(position_arg(call, "x")), TRY(position_arg(call, "y"))},
                    {TRY(size_arg(call, "width")), TRY(size_arg(call, "height"))}};
    auto view = window->add_child(std::move(options));
    if (!view) return err(view.error().message);
    keep(call, label, window_label);
    return nlohmann::json(nullptr);
  }

  // A new window with one web view that fills it, both under `label`.
  CallResult create_webview_window(const Invoke& call) {
    WindowOptions options;
    options.label = TRY(new_label(call));
    const std::string url = TRY(page_url_arg(call, "url"));
    options.title = TRY(call.arg<std::optional<std::string>>("title")).value_or("");
    if (call.args().contains("width") || call.args().contains("height")) {
      options.inner_size = LogicalSize{TRY(size_arg(call, "width")), TRY(size_arg(call, "height"))};
    }
    if (call.args().contains("x") || call.args().contains("y")) {
      options.position =
          LogicalPosition{TRY(position_arg(call, "x")), TRY(position_arg(call, "y"))};
    }
    const std::string label = options.label;
    auto window = call.app().create_webview_window(std::move(options), url);
    if (!window) return err(window.error().message);
    keep(call, label, label);
    return nlohmann::json(nullptr);
  }

  CallResult get_all_webviews(const Invoke& call) {
    nlohmann::json out = nlohmann::json::array();
    if (auto registry = call.app().inner()->registry.lock()) {
      for (const auto& [label, window] : (*registry)->webview_window)
        out.push_back({{"label", label}, {"window_label", window}});
    }
    return out;
  }

  CallResult webview_close(const Invoke& call) {
    WebviewHandle view = TRY(page_view(call, *views_));
    views_->labels.erase(view.label());
    // A web view that fills a window of its own is closed with its window.
    if (view.label() == view.window_label()) {
      call.app().get_window(view.window_label())->close();
      return nlohmann::json(nullptr);
    }
    return done(view.close());
  }

  CallResult webview_show(const Invoke& call) {
    WebviewHandle view = TRY(page_view(call, *views_));
    return done(view.show());
  }

  CallResult webview_hide(const Invoke& call) {
    WebviewHandle view = TRY(page_view(call, *views_));
    return done(view.hide());
  }

  CallResult webview_position(const Invoke& call) {
    WebviewHandle view = TRY(target(call));
    const LogicalRect rect = TRY(backend(call).webview_rect(view.label()));
    const double scale = TRY(scale_of(call, view.window_label()));
    return to_json(
        PhysicalPosition{static_cast<std::int32_t>(std::lround(rect.position.x * scale)),
                         static_cast<std::int32_t>(std::lround(rect.position.y * scale))});
  }

  CallResult webview_size(const Invoke& call) {
    WebviewHandle view = TRY(target(call));
    const LogicalRect rect = TRY(backend(call).webview_rect(view.label()));
    const double scale = TRY(scale_of(call, view.window_label()));
    return to_json(PhysicalSize{static_cast<std::uint32_t>(std::lround(rect.size.width * scale)),
                                static_cast<std::uint32_t>(std::lround(rect.size.height * scale))});
  }

  // Logical width and height; the web view keeps its place.
  CallResult set_webview_size(const Invoke& call) {
    WebviewHandle view = TRY(page_view(call, *views_));
    LogicalRect rect = TRY(backend(call).webview_rect(view.label()));
    rect.size = {TRY(size_arg(call, "width")), TRY(size_arg(call, "height"))};
    return done(view.set_rect(rect));
  }

  CallResult internal_toggle_devtools(const Invoke& call) {
    WebviewHandle view = TRY(target(call));
    if (!views_->devtools) return err(std::string(kDevtoolsOff));
    return done([&]() -> HostResult<void> {
      auto r = backend(call).toggle_inspector(view.label());
      if (!r) return err(Error{r.error()});
      return {};
    }());
  }

  // Remembers a page's web view until it is closed or its window goes.
  void keep(const Invoke& call, const std::string& label, const std::string& window_label) {
    views_->labels.insert(label);
    std::weak_ptr<PageViews> weak = views_;
    call.app().get_window(window_label)->on_window_event([weak, label](const WindowEvent& e) {
      auto views = weak.lock();
      if (views && std::holds_alternative<Destroyed>(e)) views->labels.erase(label);
    });
  }

  // Shared with the window handlers that forget a page's web views with their window.
  std::shared_ptr<PageViews> views_ = std::make_shared<PageViews>();
};

}  // namespace

support::Result<bool, std::string> inspector_enabled(const nlohmann::json& settings) {
#ifdef NDEBUG
  constexpr bool kDefault = false;
#else
  constexpr bool kDefault = true;
#endif
  if (settings.is_null()) return kDefault;
  if (!settings.is_object()) return err(std::string("expected a map"));
  auto it = settings.find("devtools");
  if (it == settings.end() || it->is_null()) return kDefault;
  if (!it->is_boolean()) return err(std::string("`devtools` must be a boolean"));
  return it->get<bool>();
}

std::unique_ptr<Plugin> webview_plugin() { return std::make_unique<WebviewPlugin>(); }

}  // namespace host::core
