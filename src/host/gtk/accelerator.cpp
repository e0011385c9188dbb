/*
 * Translates portable accelerator text such as "CmdOrCtrl+Shift+Z" into GTK accelerator strings.
 * It splits the text on '+', maps every part but the last through a modifier table and the last
 * through a key table, and joins the results. Names match regardless of case, and any part that is
 * not understood leaves the whole result empty. The helpers are lookups over static constexpr
 * tables that hold no state.
 */
#include "host/gtk/accelerator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace host::gtk {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127; the lowering is byte
  // by byte.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::string> modifier(std::string_view word) {
  // A linear scan over eleven entries. CmdOrCtrl and CommandOrControl give "<Primary>", which
  // leaves the choice of the real key to the toolkit.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> table{{
      {"cmdorctrl", "<Primary>"},
      {"commandorcontrol", "<Primary>"},
      {"ctrl", "<Control>"},
      {"control", "<Control>"},
      {"cmd", "<Super>"},
      {"command", "<Super>"},
      {"super", "<Super>"},
      {"meta", "<Super>"},
      {"shift", "<Shift>"},
      {"alt", "<Alt>"},
      {"option", "<Alt>"},
  }};
  const std::string key = lower(word);
  for (const auto& [name, gtk] : table) {
    if (name == key) return std::string(gtk);
  }
  return std::nullopt;
}

std::optional<std::string> key_name(std::string_view word) {
  // For a single character, letters and digits are lowercased ("Q" gives "q"), punctuation is
  // looked up by table ("=" gives "equal", "+" gives "plus"), and anything else gives nothing.
  if (word.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(word[0]);
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    static constexpr std::array<std::pair<char, std::string_view>, 13> punctuation{{
        {'=', "equal"},
        {'-', "minus"},
        {',', "comma"},
        {'.', "period"},
        {'/', "slash"},
        {';', "semicolon"},
        {'\'', "apostrophe"},
        {'[', "bracketleft"},
        {']', "bracketright"},
        {'\\', "backslash"},
        {'`', "grave"},
        {'+', "plus"},
        {'*', "asterisk"},
    }};
    for (const auto& [ch, name] : punctuation) {
      if (ch == word[0]) return std::string(name);
    }
    return std::nullopt;
  }
  const std::string key = lower(word);
  // A function key is "f" followed only by digits, in the range 1 to 24: "f5" gives "F5", while
  // "F25" and "F0" give nothing. A lone "f" is one character and was handled above.
  if (key.size() >= 2 && key[0] == 'f' &&
      std::all_of(key.begin() + 1, key.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const int n = std::stoi(key.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> named{{
      {"plus", "plus"},      {"space", "space"},
      {"tab", "Tab"},        {"enter", "Return"},
      {"return", "Return"},  {"escape", "Escape"},
      {"esc", "Escape"},     {"backspace", "BackSpace"},
      {"delete", "Delete"},  {"insert", "Insert"},
      {"up", "Up"},          {"down", "Down"},
      {"left", "Left"},      {"right", "Right"},
      {"home", "Home"},      {"end", "End"},
      {"pageup", "Page_Up"}, {"pagedown", "Page_Down"},
      {"minus", "minus"},
  }};
  for (const auto& [name, gtk] : named) {
    if (name == key) return std::string(gtk);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> to_gtk_accelerator(std::string_view accelerator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // "+" is both the separator and a key: a trailing "++" or a lone "+" names the plus key.
  while (start <= accelerator.size()) {
    std::size_t plus = accelerator.find('+', start);
    // A '+' right at start that is also the last character is the plus key. For "CmdOrCtrl++", the
    // first '+' at 9 ends "CmdOrCtrl" and start becomes 10; the '+' at 10 is then both at start
    // and last, so "+" is pushed.
    if (plus == start && plus + 1 == accelerator.size()) {
      parts.push_back(accelerator.substr(start, 1));
      break;
    }
    if (plus == std::string_view::npos) {
      // Input that ends in a lone separator pushes an empty last part here. "Ctrl+" gives "Ctrl"
      // and "", and "" gives just "".
      parts.push_back(accelerator.substr(start));
      break;
    }
    parts.push_back(accelerator.substr(start, plus - start));
    start = plus + 1;
  }
  // An empty last part means no key was named, so the text is rejected.
  if (parts.empty() || parts.back().empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto mod = modifier(parts[i]);
    if (!mod) return std::nullopt;
    // A repeated modifier is added only once, because the check looks for it in the output built
    // so far: "Ctrl+Ctrl+K" gives "<Control>k".
    if (out.find(*mod) == std::string::npos) out += *mod;
  }
  auto key = key_name(parts.back());
  if (!key) return std::nullopt;
  return out + *key;
}

}  // namespace host::gtk
