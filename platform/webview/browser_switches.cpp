#include "platform/webview/browser_switches.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace qvcam::webview {
namespace {

// Blanks part the switches, as the web engine splits QTWEBENGINE_CHROMIUM_FLAGS.
std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A switch's name as Chromium reads it on Linux ("--name=value", "-name"); none for anything else.
std::optional<std::string> switch_name(const std::string& token) {
  std::size_t start = token.rfind("--", 0) == 0 ? 2 : token.rfind('-', 0) == 0 ? 1 : 0;
  std::string name = start == 0 ? "" : token.substr(start, token.find('=', start) - start);
  if (name.empty()) return std::nullopt;
  return name;
}

std::string switch_value(const std::string& token) {
  auto equals = token.find('=');
  return equals == std::string::npos ? std::string() : token.substr(equals + 1);
}

// The switches whose value is a comma list of features, each with the kind of features it names:
// the browser's or the page engine's.
const std::map<std::string, std::string>& feature_lists() {
  static const std::map<std::string, std::string> lists{{"enable-features", "browser"},
                                                        {"disable-features", "browser"},
                                                        {"enable-blink-features", "blink"},
                                                        {"disable-blink-features", "blink"}};
  return lists;
}

// A feature list's entry without its field trial or parameters ("Name<Trial", "Name:key/value").
std::string feature_name(const std::string& entry) { return entry.substr(0, entry.find_first_of("<:")); }

std::string join(const std::vector<std::string>& parts, const char* between) {
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : between) + part;
  return joined;
}

std::vector<std::string> split_commas(const std::string& list) {
  std::vector<std::string> entries;
  std::istringstream in(list);
  for (std::string entry; std::getline(in, entry, ',');)
    if (!entry.empty()) entries.push_back(entry);
  return entries;
}


// Where the user sets each switch last (that one is what the engine reads), and where the
// switches end (a bare "--" ends them).
struct UsersSwitches {
  std::map<std::string, std::size_t> last;
  std::size_t end = 0;
};

UsersSwitches users_switches(const std::vector<std::string>& words) {
  UsersSwitches out;
  for (; out.end < words.size() && words[out.end] != "--"; ++out.end)
    if (auto name = switch_name(words[out.end])) out.last[*name] = out.end;
  return out;
}

}  // namespace

bool sets_browser_switch(const std::string& user, const std::string& name) {
  return users_switches(split_blanks(user)).last.count(name) > 0;
}

bool takes_host_rules(const std::string& user) {
  // A quote the user left open would swallow the rules, and the pages would go to whoever holds
  // their port.
  return std::count(user.begin(), user.end(), '"') % 2 == 0 && !sets_browser_switch(user, "host-rules");
}

std::string merge_browser_switches(const std::string& user, const std::string& ours,
                                   const std::string& host_rules) {
  auto words = split_blanks(user);
  auto [last, end] = users_switches(words);
  // Every feature the user turns on or off keeps the user's choice.
  std::set<std::pair<std::string, std::string>> users_features;
  for (const auto& [name, index] : last)
    if (auto list = feature_lists().find(name); list != feature_lists().end())
      for (const auto& entry : split_commas(switch_value(words[index])))
        users_features.emplace(list->second, feature_name(entry));

  std::vector<std::string> added;
  for (const auto& word : split_blanks(ours)) {
    auto name = switch_name(word);
    auto list = name ? feature_lists().find(*name) : feature_lists().end();
    auto theirs = name ? last.find(*name) : last.end();
    if (list == feature_lists().end()) {
      if (theirs == last.end()) added.push_back(word);  // else the user's value stands
      continue;
    }
    std::vector<std::string> entries;
    for (const auto& entry : split_commas(switch_value(word)))
      if (!users_features.count({list->second, feature_name(entry)})) entries.push_back(entry);
    if (entries.empty()) continue;
    if (theirs == last.end()) {
      added.push_back("--" + *name + "=" + join(entries, ","));
      continue;
    }
    auto& user_word = words[theirs->second];
    auto joined = split_commas(switch_value(user_word));
    joined.insert(joined.end(), entries.begin(), entries.end());
    user_word = "--" + *name + "=" + join(joined, ",");
  }
  words.insert(words.begin() + static_cast<std::ptrdiff_t>(end), added.begin(), added.end());
  // Blanks part the rules: in quotes, which the engine's reading of the variable keeps as one word.
  // First of all, where nothing the user wrote (a quote, an end of switches the engine reads
  // differently) can stand before them.
  if (!host_rules.empty() && takes_host_rules(user))
    words.insert(words.begin(), "\"--host-rules=" + host_rules + "\"");
  return join(words, " ");
}

}  // namespace qvcam::webview
