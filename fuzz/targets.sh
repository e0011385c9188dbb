# Sourced by smoke.sh and campaign.sh: per fuzz target, its dictionary, its time limit per
# input and the source files whose line coverage a campaign reports.

# The largest single allocation a target may make, in MiB: an entry read whole at the ZIP
# reader's bound (1 GiB, support::zip::kDefaultMaxEntrySize) takes 1 GiB and a few bytes.
fuzz_malloc_limit_mb=1088

# Seconds one input may take. Reading an entry at the ZIP reader's bound (twice: by the reader
# and through the store) takes about a minute under the sanitizers on a loaded machine.
timeout_for() {
  case "$1" in
    zip) echo 120 ;;
    *) echo 10 ;;
  esac
}
dict_for() {
  case "$1" in
    json | window_state | app_state | init_config | config | updater_config | release_feed | bridge_message) echo fuzz/dict/json.dict ;;
    url | urlpattern) echo fuzz/dict/url.dict ;;
    http_request) echo fuzz/dict/http.dict ;;
    zip) echo fuzz/dict/zip.dict ;;
    *) echo "" ;;
  esac
}

sources_for() {
  case "$1" in
    json) echo src/support/json.cpp ;;
    window_state) echo src/plugin/window_manager/models.cpp ;;
    app_state | init_config) echo src/plugin/app_cache/models.cpp ;;
    config) echo src/plugin/window_manager_plugin.cpp ;;
    updater_config | release_feed) echo src/host/plugins/updater.cpp ;;
    url) echo src/support/url.cpp ;;
    urlpattern) echo src/support/urlpattern.cpp ;;
    glob) echo src/support/glob.cpp ;;
    label_pattern) echo src/context/label_pattern.cpp ;;
    semver) echo src/support/semver.cpp ;;
    zip) echo src/support/zip.cpp src/plugin/app_cache/protocol_handler.cpp ;;
    minisign) echo src/support/minisign.cpp ;;
    package_filter) echo src/host/plugins/updater_install.cpp ;;
    local_server) echo src/plugin/app_cache/http_server.cpp src/plugin/app_cache/protocol_handler.cpp ;;
    http_request) echo src/support/http_listener_worker.cpp src/support/http_request_header.cpp ;;
    bridge_message) echo src/host/bridge_message.cpp ;;
  esac
}
