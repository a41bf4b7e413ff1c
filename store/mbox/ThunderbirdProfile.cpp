/*
 * Finds a Thunderbird profile and its local mail accounts by reading profiles.ini and prefs.js as
 * plain text. ReadIni and ReadPrefs turn the two files into string maps, and DefaultProfile and
 * LocalMail only look keys up in those maps. A missing or unreadable file therefore gives an empty
 * map, and from there no profile or an empty account list rather than an error. Every path is
 * checked with IsDirectory before it is returned.
 */
#include "store/mbox/ThunderbirdProfile.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace pairsweep::store::mbox {
namespace {

namespace fs = std::filesystem;

// Strips spaces, tabs and carriage returns at both ends, so files with CRLF line ends read the
// same; all-blank text becomes empty.
std::string Trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r");
  const auto last = text.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// profiles.ini: section name -> key -> value.
std::map<std::string, std::map<std::string, std::string>> ReadIni(const fs::path& path) {
  // Keys that come before any section header land in the section named by the empty string, and a
  // repeated key keeps its last value.
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::ifstream in(path);
  std::string line, section;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      // Registers the section even when no key follows, so an empty section still appears in the
      // map.
      sections[section];
    } else if (const auto equals = line.find('='); equals != std::string::npos) {
      // Splits at the first '=' only, so a value may itself contain '='.
      sections[section][Trim(line.substr(0, equals))] = Trim(line.substr(equals + 1));
    }
  }
  return sections;
}

// prefs.js: user_pref("name", value); with the value's quotes and escapes undone.
std::map<std::string, std::string> ReadPrefs(const fs::path& path) {
  std::map<std::string, std::string> prefs;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t at = line.find("user_pref(\"");
    if (at == std::string::npos) continue;
    // Skips the 11 characters of the prefix user_pref(" to reach the first byte of the name.
    at += 11;
    const std::size_t nameEnd = line.find('"', at);
    if (nameEnd == std::string::npos) continue;
    const std::string name = line.substr(at, nameEnd - at);
    std::size_t value = line.find(',', nameEnd);
    if (value == std::string::npos) continue;
    value = line.find_first_not_of(" \t", value + 1);
    if (value == std::string::npos) continue;
    std::string text;
    if (line[value] == '"') {
      // A quoted value ends at the first unescaped quote or at the end of the line. A backslash is
      // dropped and the character after it is kept as is, so the file text C:\\Mail yields
      // C:\Mail.
      for (std::size_t i = value + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        text += line[i];
      }
    } else {
      // An unquoted value such as true or 42 runs up to the next ')' and is trimmed.
      const std::size_t end = line.find(')', value);
      text = Trim(line.substr(value, end == std::string::npos ? std::string::npos : end - value));
    }
    // A later user_pref of the same name overwrites an earlier one.
    prefs[name] = text;
  }
  return prefs;
}

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  std::string item;
  // Example: "account1, ,account2" yields account1 and account2; blank items are dropped.
  while (std::getline(in, item, ',')) {
    if (!(item = Trim(item)).empty()) items.push_back(item);
  }
  return items;
}

bool IsDirectory(const fs::path& path) {
  std::error_code error;
  // The error_code overload never throws, so a missing or unreadable path simply counts as not a
  // directory.
  return fs::is_directory(path, error);
}

}  // namespace

std::optional<fs::path> DefaultProfile(const fs::path& root) {
  const auto ini = ReadIni(root / "profiles.ini");
  // Turns a profiles.ini Path into a directory, taken relative to root when asked; an empty path,
  // or one that is not an existing directory, gives nothing.
  auto resolve = [&](const std::string& path, bool relative) -> std::optional<fs::path> {
    if (path.empty()) return std::nullopt;
    const fs::path profile = relative ? root / path : fs::path(path);
    if (!IsDirectory(profile)) return std::nullopt;
    return profile;
  };
  // A Path named by an Install section is relative as its matching Profile section's IsRelative
  // says, where anything but "0" means relative. With no matching section, a path is relative
  // unless it is absolute.
  auto isRelative = [&](const std::string& path) {
    for (const auto& [name, keys] : ini) {
      auto found = keys.find("Path");
      if (name.starts_with("Profile") && found != keys.end() && found->second == path) {
        auto relative = keys.find("IsRelative");
        return relative == keys.end() || relative->second != "0";
      }
    }
    return !fs::path(path).is_absolute();
  };
  // std::map visits sections in byte order of their names, so among several Install sections the
  // first by name whose Default resolves wins.
  for (const auto& [name, keys] : ini) {
    auto found = keys.find("Default");
    if (name.starts_with("Install") && found != keys.end()) {
      if (auto profile = resolve(found->second, isRelative(found->second))) return profile;
    }
  }
  // Fallback: the first Profile section by name with Default=1 wins, and "Profile10" sorts before
  // "Profile2". Every resolvable profile is collected on the way.
  std::vector<fs::path> all;
  for (const auto& [name, keys] : ini) {
    if (!name.starts_with("Profile")) continue;
    auto path = keys.find("Path");
    if (path == keys.end()) continue;
    auto relative = keys.find("IsRelative");
    auto profile = resolve(path->second, relative == keys.end() || relative->second != "0");
    if (!profile) continue;
    auto isDefault = keys.find("Default");
    if (isDefault != keys.end() && isDefault->second == "1") return profile;
    all.push_back(*profile);
  }
  // Two or more profiles with none marked default are ambiguous, so nothing is returned.
  if (all.size() == 1) return all.front();
  return std::nullopt;
}

TMboxStore LocalMail(const fs::path& profile) {
  TMboxStore store;
  store.Profile = profile;
  const auto prefs = ReadPrefs(profile / "prefs.js");
  auto pref = [&](const std::string& name) {
    auto found = prefs.find(name);
    return found == prefs.end() ? std::string() : found->second;
  };
  // A directory-rel value with the [ProfD] prefix is taken relative to the profile:
  // "[ProfD]Mail/Local Folders" loses its 7 prefix characters and becomes profile/Mail/Local
  // Folders. Otherwise the absolute directory pref is used, which is empty when unset.
  auto directoryOf = [&](const std::string& server) {
    std::string relative = pref("mail.server." + server + ".directory-rel");
    if (relative.starts_with("[ProfD]")) return profile / relative.substr(7);
    return fs::path(pref("mail.server." + server + ".directory"));
  };
  std::vector<TMboxAccount> pop3;
  for (const std::string& account : Split(pref("mail.accountmanager.accounts"))) {
    const std::string server = pref("mail.account." + account + ".server");
    if (server.empty()) continue;
    const std::string type = pref("mail.server." + server + ".type");
    // Type "none" is the Local Folders account; every type other than none and pop3 is skipped.
    if (type != "none" && type != "pop3") continue;
    const fs::path directory = directoryOf(server);
    if (directory.empty() || !IsDirectory(directory)) continue;
    std::string name = pref("mail.server." + server + ".name");
    if (name.empty())
      name = type == "none" ? "Local Folders" : pref("mail.server." + server + ".hostname");
    if (type == "none") {
      // A none-type account goes to the front at once, while POP3 accounts wait in pop3 and are
      // appended after the loop, so they follow it in listed order.
      store.Accounts.insert(store.Accounts.begin(), {name, directory, {}});
    } else {
      pop3.push_back({name, directory, {}});
    }
  }
  // A profile whose accounts were never set up still has its Local Folders.
  if (store.Accounts.empty() && IsDirectory(profile / "Mail/Local Folders")) {
    // Accounts is still empty here only when no none-type account was found, because POP3 accounts
    // have not been added yet.
    store.Accounts.push_back({"Local Folders", profile / "Mail/Local Folders", {}});
  }
  store.Accounts.insert(store.Accounts.end(), pop3.begin(), pop3.end());
  return store;
}

}  // namespace pairsweep::store::mbox
