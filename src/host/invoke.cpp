#include "host/invoke.h"

#include <atomic>
#include <charconv>
#include <memory>

#include "support/json.h"

namespace host {

namespace {
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
}

struct Resolver::State {
  AppHandle app;
  // The backend's answer channel: called and released on the main thread only.
  std::function<void(CallResult)> reply;
  std::atomic<bool> answered{false};
};

// The last copy of a resolver may be dropped by any thread (a command's task often holds
// it), but the reply belongs to the backend's main thread, so the state is released there.
// Once the loop has ended posts fail and the state goes where it is: the backend has let go
// of what its replies held by then.
Resolver::Resolver(AppHandle app, std::function<void(CallResult)> reply)
    : state_(new State{std::move(app), std::move(reply)}, [](State* state) {
        std::unique_ptr<State> owned(state);
        if (owned->app.is_main_thread()) return;
        const AppHandle handle = owned->app;
        auto holder = std::make_shared<std::unique_ptr<State>>(std::move(owned));
        [[maybe_unused]] bool posted = handle.run_on_main_thread([holder] { holder->reset(); });
      }) {}

void Resolver::respond(CallResult result) const {
  if (state_->answered.exchange(true)) return;
  // Answers travel through the main thread's queue like every other message to the page,
  // so a page sees an answer and the channel messages sent after it in that order.
  [[maybe_unused]] bool posted = state_->app.run_on_main_thread(
      [state = state_, result = std::move(result)]() mutable { state->reply(std::move(result)); });
}

void Resolver::resolve(nlohmann::json value) const { respond(std::move(value)); }

void Resolver::reject(std::string text) const { respond(support::err(std::move(text))); }

bool Channel::open() const {
  auto app = app_.lock();
  return app && app->shows_document(webview_label_, document_);
}

HostResult<void> Channel::send(const nlohmann::json& message) const {
  auto app = app_.lock();
  if (!app) return support::err(Error{"the event loop is not running"});
  if (!app->shows_document(webview_label_, document_))
    return support::err(Error{"the page that made the call has gone"});
  return app->deliver(webview_label_, {{"kind", "channel"}, {"id", id_}, {"message", message}},
                      document_);
}

CallScope Invoke::scope() const {
  const auto& access = app_.context().access;
  if (!access) return {};
  return access->scope(
      CallOrigin{"plugin:" + plugin_ + "|" + command_, window_label_, webview_label_, page_url_});
}

std::string Invoke::invalid_args(std::string_view key, std::string_view reason) const {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command_).append("`: ").append(reason);
  return text;
}

namespace {
std::string missing_key(const std::string& command, std::string_view key) {
  std::string reason = "command ";
  reason.append(command).append(" missing required key ").append(key);
  return reason;
}
}  // namespace

std::string Invoke::missing_arg(std::string_view key) const {
  return invalid_args(key, missing_key(command_, key));
}

support::Result<std::string, std::string> Invoke::string_arg(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) return support::err(missing_arg(key));
  if (!it->is_string())
    return support::err(
        invalid_args(key, "invalid type: " + support::json::Value::from_nlohmann(*it).describe() +
                              ", expected a string"));
  return it->get<std::string>();
}

support::Result<Channel, std::string> Invoke::channel_arg(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) return support::err(invalid_args(key, missing_key(command_, key)));
  const std::string expected = ", expected an IPC channel reference";
  if (!it->is_string())
    return support::err(invalid_args(
        key, "invalid type: " + support::json::Value::from_nlohmann(*it).describe() + expected));
  const auto& text = it->get_ref<const std::string&>();
  std::uint64_t id = 0;
  bool ok = text.starts_with(kChannelPrefix);
  if (ok) {
    const char* first = text.data() + kChannelPrefix.size();
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, id);
    ok = ec == std::errc() && end == last && first != last;
  }
  if (!ok)
    return support::err(invalid_args(
        key, "invalid value: " + support::json::Value::from_nlohmann(*it).describe() + expected));
  return Channel(app_, webview_label_, id, document_);
}

nlohmann::json Invoke::optional_value_arg(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) return nullptr;
  return *it;
}

}  // namespace host
