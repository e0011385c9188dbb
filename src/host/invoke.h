// Page commands as a plugin sees them: the call, its arguments, and the means to answer.
// An Invoke and its Resolver may be moved to any thread; the answer is delivered on the
// main thread. Argument readers produce the host's invalid-args text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/backend.h"
#include "support/json.h"

namespace host {

// Answers one page command. Copyable; the first answer wins, later ones are ignored.
// Any thread: the answer is delivered, and the backend's reply released, on the main thread
// whichever copy goes last.
class Resolver {
 public:
  Resolver(AppHandle app, std::function<void(CallResult)> reply);
  void resolve(nlohmann::json value) const;
  void reject(std::string text) const;
  void respond(CallResult result) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// An IPC channel the page created and passed as an argument; messages reach that page in
// the order they were sent. It closes for good when its web view goes or shows another
// document (a navigation or a reload): a new document must never get the old one's messages,
// whose channel ids it may reuse. Any thread. It holds the application weakly (objects the
// application owns keep channels); once the application is gone, send fails.
class Channel {
 public:
  // `document` names the page's document as in PageCall::document (empty: not told apart).
  Channel(const AppHandle& app, std::string webview_label, std::uint64_t id,
          std::string document = {})
      : app_(app),
        webview_label_(std::move(webview_label)),
        id_(id),
        document_(std::move(document)) {}
  // Fails with "the page that made the call has gone" once the channel is closed.
  HostResult<void> send(const nlohmann::json& message) const;
  // Whether messages still reach the page.
  bool open() const;
  std::uint64_t id() const { return id_; }
  const std::string& webview_label() const { return webview_label_; }
  const std::string& document() const { return document_; }

 private:
  WeakAppHandle app_;
  std::string webview_label_;
  std::uint64_t id_;
  std::string document_;
};

class Invoke {
 public:
  Invoke(AppHandle app, std::string plugin, std::string command, nlohmann::json args,
         std::string webview_label, std::string window_label, std::string page_url,
         Resolver resolver, std::string document = {})
      : app_(std::move(app)),
        plugin_(std::move(plugin)),
        command_(std::move(command)),
        args_(std::move(args)),
        webview_label_(std::move(webview_label)),
        window_label_(std::move(window_label)),
        page_url_(std::move(page_url)),
        resolver_(std::move(resolver)),
        document_(std::move(document)) {}

  const AppHandle& app() const { return app_; }
  const std::string& plugin() const { return plugin_; }
  const std::string& command() const { return command_; }  // the name after "|"
  const nlohmann::json& args() const { return args_; }
  const std::string& webview_label() const { return webview_label_; }
  const std::string& window_label() const { return window_label_; }
  const std::string& page_url() const { return page_url_; }
  // The calling document, as in PageCall::document.
  const std::string& document() const { return document_; }
  const Resolver& resolver() const { return resolver_; }
  // The calling document, as the owner of the resources the command makes or uses.
  ResourceOwner owner() const { return {webview_label_, document_}; }
  // The scope the access check gives this call.
  CallScope scope() const;

  // Required arguments; errors are the invalid-args text:
  // "invalid args `url` for command `add_tab`: command add_tab missing required key url".
  support::Result<std::string, std::string> string_arg(std::string_view key) const;
  support::Result<Channel, std::string> channel_arg(std::string_view key) const;
  // Any JSON value; absent and null give null.
  nlohmann::json optional_value_arg(std::string_view key) const;
  // An argument of any type the JSON readers know (numbers, bools, lists, records, ...),
  // with their texts as the reason: "invalid args `rid` for command `close`: invalid type:
  // string \"x\", expected u32". Required, except that an optional may be absent.
  template <support::json::Readable T>
  support::Result<T, std::string> arg(std::string_view key) const;

  // Builds the invalid-args text for `key` with `reason`.
  std::string invalid_args(std::string_view key, std::string_view reason) const;
  // The invalid-args text for a required `key` that is absent.
  std::string missing_arg(std::string_view key) const;

 private:
  AppHandle app_;
  std::string plugin_;
  std::string command_;
  nlohmann::json args_;
  std::string webview_label_;
  std::string window_label_;
  std::string page_url_;
  Resolver resolver_;
  std::string document_;
};

namespace detail {
template <typename T>
inline constexpr bool kIsOptional = false;
template <typename U>
inline constexpr bool kIsOptional<std::optional<U>> = true;
}  // namespace detail

template <support::json::Readable T>
support::Result<T, std::string> Invoke::arg(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) {
    if constexpr (detail::kIsOptional<T>) return T{};
    return support::err(missing_arg(key));
  }
  auto read = support::json::from_value<T>(*it);
  if (!read) return support::err(invalid_args(key, read.error().message()));
  return std::move(*read);
}

}  // namespace host
