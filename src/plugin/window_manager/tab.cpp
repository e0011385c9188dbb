/*
 * Builds and drives one tab: a child webview of a window that carries an injected script loading
 * the menu application, plus a current URL shared behind a mutex. create rewrites the configured
 * URL's port, picks the development or production script from the menu URL, sizes the webview from
 * the window, and wraps the handle; the destructor closes the webview. update_url records a URL
 * and reports it on the tab event channel under the URL lock. navigate loads a URL with the port
 * rewritten and leaves the recorded URL as it is. get_url and get_state read the recorded URL.
 */
#include "plugin/window_manager/tab.h"

#include <fmt/format.h>

#include <utility>

#include "plugin/window_manager/detail/geometry.h"
#include "support/log.h"

namespace window_manager_plugin::window_manager::tab {
namespace {

constexpr std::string_view kTarget = "window_manager_plugin::window_manager::tab";

using error::Error;

// Loads the menu web application's style sheet and module script from [MENU_URL]; both end
// up at the start of the head, the script first.
constexpr std::string_view kProductionTemplate = R"((function () {
  function loadInjectScripts() {
    var link = document.createElement("link");
    link.rel = "stylesheet";
    link.href = "[MENU_URL]assets/index.css";
    document.head.prepend(link);

    var script = document.createElement("script");
    script.src = "[MENU_URL]assets/index.js";
    script.type = "module";
    script.async = true;
    document.head.prepend(script);
  }

  if (document.readyState !== "loading") {
    loadInjectScripts();
  } else {
    document.addEventListener("DOMContentLoaded", loadInjectScripts);
  }
})();
)";

// Loads the menu's development entry script from a development server at [MENU_URL].
constexpr std::string_view kDevelopmentTemplate = R"((function () {
  function loadInjectScripts() {
    const baseUrl = "[MENU_URL]";
    const script = document.createElement("script");
    script.src = baseUrl + "index.tsx";
    script.type = "module";
    script.async = true;
    document.head.appendChild(script);
  }

  if (document.readyState !== "loading") {
    loadInjectScripts();
  } else {
    document.addEventListener("DOMContentLoaded", loadInjectScripts);
  }
})();
)";

constexpr std::string_view kToken = "[MENU_URL]";

std::string fill_template(std::string_view tmpl, const std::string& base) {
  std::string out;
  std::size_t from = 0;
  for (auto at = tmpl.find(kToken); at != std::string_view::npos; at = tmpl.find(kToken, from)) {
    out.append(tmpl.substr(from, at - from));
    out += base;
    from = at + kToken.size();
  }
  out.append(tmpl.substr(from));
  return out;
}

Error port_refused(std::uint16_t port, const Url& url) {
  return Error::tab_error(fmt::format("Failed to set port {} for URL '{}'", port, url.href()));
}

// Any LockError other than Held gets the text for a lock whose earlier holder failed.
std::string describe(support::sync::LockError e) {
  if (e == support::sync::LockError::Held) return "the lock is held elsewhere";
  return "the lock is unusable: an earlier holder failed while holding it";
}

}  // namespace

// A port of 0 keeps the URL's own port. A set_port failure is returned as the error, and the URL
// is left unchanged.
support::Result<Url, support::url::SetPortError> replace_port(Url url, std::uint16_t port) {
  if (port == 0) return url;
  TRY(url.set_port(port));
  return url;
}

// Development mode is chosen whenever ":300" appears anywhere in the menu URL's text, as with port
// 3000; the href is then used as it is and port is ignored. Otherwise the port is replaced, and if
// that fails the original href is used instead of failing.
std::string get_init_script(const Url& menu_url, std::uint16_t port) {
  const std::string& text = menu_url.href();
  if (text.find(":300") != std::string::npos) {
    support::log::debug(kTarget, "Loaded devInject.js (dev mode) with menu URL {}", text);
    return fill_template(kDevelopmentTemplate, text);
  }
  auto base = replace_port(menu_url, port);
  const std::string base_text = base ? base->href() : text;
  support::log::debug(kTarget, "Loaded prodInject.js from compile-time macro (prod mode) {}",
                      base_text);
  return fill_template(kProductionTemplate, base_text);
}

Tab::Tab(host::WebviewHandle webview, std::string id,
         std::shared_ptr<support::sync::Mutex<Url>> current_url, TabEventSender tab_events,
         std::uint16_t port)
    : webview_(std::move(webview)),
      id_(std::move(id)),
      current_url_(std::move(current_url)),
      tab_events_(std::move(tab_events)),
      port_(port) {}

support::Result<std::unique_ptr<Tab>, Error> Tab::create(const host::WindowHandle& window,
                                                         const Url& menu_url,
                                                         models::TabConfig config,
                                                         TabEventSender tab_events,
                                                         std::uint16_t port, bool visible) {
  // Starts from the configured URL, not the port-rewritten one, so get_url and get_state report
  // the URL as configured.
  auto current_url = std::make_shared<support::sync::Mutex<Url>>(config.url);
  auto load_url = replace_port(config.url, port);
  // A port that cannot be set fails creation before any webview exists.
  if (!load_url) return support::err(port_refused(port, config.url));

  host::WebviewOptions options{
      .label = config.id,
      .url = load_url->href(),
      .init_scripts = {get_init_script(menu_url, port)},
      .visible = visible,
  };
  // A window that reports no inner size gives a 0×0 size, and one that reports no scale factor is
  // treated as scale 1.0, so the webview is still created.
  const host::PhysicalSize physical = window.inner_size().value_or(host::PhysicalSize{0, 0});
  const double scale = window.scale_factor().value_or(1.0);
  options.rect = detail::tab_rect(detail::rounded_logical(physical.width, scale),
                                  detail::rounded_logical(physical.height, scale));
  auto webview = window.add_child(std::move(options));
  if (!webview) return support::err(Error::host(std::move(webview).error()));

  support::log::debug(kTarget, "Created webview for tab: {} url: {}", config.id, config.url.href());
  return std::unique_ptr<Tab>(new Tab(*std::move(webview), std::move(config.id),
                                      std::move(current_url), std::move(tab_events), port));
}

// A destructor cannot return an error, so a failed close is only logged.
Tab::~Tab() {
  support::log::debug(kTarget, "Dropping tab: {}", id_);
  if (auto closed = webview_.close(); !closed)
    support::log::debug(kTarget, "Failed to close webview for tab {}: {}", id_,
                        closed.error().text());
}

// Logs the lock failure under this tab's id and returns its text for the caller's error message.
std::string Tab::url_lock_failure(support::sync::LockError e) const {
  std::string text = describe(e);
  support::log::warn(kTarget, "Failed to lock current_url for tab {}: {}", id_, text);
  return text;
}

support::Result<void, Error> Tab::update_url(Url url) const {
  // The scheme is checked before the lock is taken, so a rejected URL leaves the recorded URL
  // unchanged and sends no event.
  if (url.scheme() != "http" && url.scheme() != "https") {
    return support::err(Error::tab_error(fmt::format(
        "Invalid URL scheme '{}': only http and https schemes are allowed", url.scheme())));
  }
  auto current = current_url_->lock();
  if (!current)
    return support::err(
        Error::tab_error("Cannot access current URL: " + url_lock_failure(current.error())));
  **current = url;
  // Sent under the URL lock so that subscribers see URL changes in the order they were made.
  ignore_error(
      tab_events_.send(models::TabEvent{models::TabEvent::UrlChanged{id_, std::move(url)}}),
      "a tab event with no listener is dropped");
  return {};
}

support::Result<void, Error> Tab::navigate(const Url& url) const {
  // Uses the port fixed at creation. The recorded URL changes only through update_url.
  auto target = replace_port(url, port_);
  if (!target) return support::err(port_refused(port_, url));
  if (auto loaded = webview_.navigate(target->href()); !loaded)
    return support::err(Error::host(std::move(loaded).error()));
  return {};
}

support::Result<Url, Error> Tab::get_url() const {
  // Unlike update_url and get_state, a lock failure here is reported as a lock error rather than a
  // tab error.
  auto current = current_url_->lock();
  if (!current)
    return support::err(
        Error::lock_error("Cannot access current URL: " + url_lock_failure(current.error())));
  return **current;
}

support::Result<models::TabSnapshot, Error> Tab::get_state() const {
  // Url needs a value before the block. The lock is held only while the URL is copied, so the log
  // call and the snapshot are made after it is released.
  Url url = models::blank_url();
  {
    auto current = current_url_->lock();
    if (!current)
      return support::err(
          Error::tab_error("Cannot access current URL: " + url_lock_failure(current.error())));
    url = **current;
  }
  support::log::debug(kTarget, "Saved state for tab: {} url: {}", id_, url.href());
  return models::TabSnapshot{id_, std::move(url)};
}

void Tab::hide() const {
  support::log::debug(kTarget, "Hiding tab: {}", id_);
  ignore_error(webview_.hide(), "a tab that cannot be hidden stays as it is");
}

void Tab::show() const {
  support::log::debug(kTarget, "Showing tab: {}", id_);
  ignore_error(webview_.show(), "a tab that cannot be shown stays as it is");
}

void Tab::focus() const { ignore_error(webview_.focus(), "keys go where they went before"); }

}  // namespace window_manager_plugin::window_manager::tab
