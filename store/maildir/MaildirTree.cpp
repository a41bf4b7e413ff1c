/*
 * Walks the subdirectories of a directory handle without following links and records every Maildir
 * (a directory holding cur and new) as a folder entry. It then names each folder by splitting its
 * path into segments according to the layout and decoding modified UTF-7. ReadAccountTree drives
 * this: Walk gathers the paths, NameOf fills in the names, a sort puts the inbox first, and the
 * trash and the skip values are chosen from those names. FindAccounts uses the same IsMaildir and
 * Subdirectories helpers to decide whether a directory is one account or a directory of accounts.
 * OpenFolder reopens a folder from its path one level at a time.
 */
#include "store/maildir/MaildirTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/Utf8.h"

namespace pairsweep::store::maildir {
namespace {

using files::OpenDirectory;
using files::TFd;

// The root's walk starts at depth 1 and each level adds one, so directories down to 16 levels
// below the root are examined and deeper ones are never listed.
constexpr int kMaxDepth = 16;

bool IsDirectoryAt(int parent, const char* name) {
  struct stat st;
  // With AT_SYMLINK_NOFOLLOW, a link to a directory reports the link itself, so it never counts as
  // a directory here.
  return fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The names of the subdirectories of `dir` (links excluded), in byte order.
std::vector<std::string> Subdirectories(int dir) {
  std::vector<std::string> names;
  files::ForEachEntry(dir, [&](const char* name, unsigned char type, ino_t) {
    // Entries with type DT_UNKNOWN fall back to fstatat. Entries reported as DT_LNK or any other
    // type are dropped.
    if (type == DT_DIR || (type == DT_UNKNOWN && IsDirectoryAt(dir, name)))
      names.emplace_back(name);
  });
  // This sort makes every caller visit siblings in byte order, and it fixes the order of the
  // accounts that FindAccounts returns.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The cast stops bytes above 127 from reaching tolower as negative values, which is undefined.
  // Folding happens byte by byte.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Empty pieces are kept: "a..b" gives "a", "", "b". Each piece is decoded on its own, so a "&...-"
// run cannot span a separator.
void SplitInto(std::string_view text, char separator, std::vector<std::string>& parts) {
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(DecodeModifiedUtf7(text.substr(0, at)));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

// One directory level's contribution to a folder's name: ".X.directory" (KMail) is X, ".A.B"
// (Maildir++) is A/B, "A.B" (offlineimap) is A/B.
void AppendName(std::string_view segment, std::vector<std::string>& name) {
  constexpr std::string_view kKMailSuffix = ".directory";
  // X must have at least one byte, so the size must exceed the suffix plus the leading dot. A bare
  // ".directory" falls through to the Maildir++ branch and becomes "directory". The X in
  // ".A.B.directory" is not split, so it stays the single element "A.B".
  if (segment.size() > 1 && segment.front() == '.' && segment.ends_with(kKMailSuffix) &&
      segment.size() > kKMailSuffix.size() + 1) {
    name.push_back(DecodeModifiedUtf7(segment.substr(1, segment.size() - 1 - kKMailSuffix.size())));
  } else if (segment.size() > 1 && segment.front() == '.') {
    SplitInto(segment.substr(1), '.', name);
  } else {
    SplitInto(segment, '.', name);
  }
}

void Walk(int dir, const std::string& path, bool dirIsMaildir, int depth,
          std::vector<TFolderEntry>& folders) {
  // This guard bounds the recursion on trees that are very deep or loop through bind mounts.
  if (depth > kMaxDepth) return;
  for (const std::string& sub : Subdirectories(dir)) {
    // Only a Maildir's own cur/new/tmp are skipped. Its other subdirectories, such as Maildir++
    // ".A" folders, are still walked, and a "cur" outside a Maildir is walked like any directory.
    if (dirIsMaildir && (sub == "cur" || sub == "new" || sub == "tmp")) continue;
    TFd child = OpenDirectory(dir, sub.c_str());
    // A subdirectory that cannot be opened is skipped silently, together with everything below it.
    if (!child) continue;
    const std::string childPath = path.empty() ? sub : path + "/" + sub;
    const bool childIsMaildir = IsMaildir(child.Get());
    // The Name is left empty here and filled in by ReadAccountTree. Directories that are not
    // Maildirs are still descended into, which finds nested folders.
    if (childIsMaildir) folders.push_back({childPath, {}, 0});
    Walk(child.Get(), childPath, childIsMaildir, depth + 1, folders);
  }
}

// Each "/" segment adds one or more elements. For example, "Work/.A.B" gives [Work], then [Work,
// A, B].
std::vector<std::string> NameOf(std::string_view path) {
  std::vector<std::string> name;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    AppendName(path.substr(0, slash), name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return name;
}

bool NameIn(std::string_view name, std::initializer_list<std::string_view> names) {
  // Both sides are lowered, so the lists can be written in their usual capitalisation.
  const std::string lower = Lower(name);
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view candidate) { return Lower(candidate) == lower; });
}

bool IsGmailRoot(std::string_view name) { return NameIn(name, {"[Gmail]", "[Google Mail]"}); }

// The names Gmail gives its folders in the languages it is most used in.
bool IsGmailAllMail(std::string_view name) {
  return NameIn(name,
                {"All Mail",         "Alle Nachrichten", "Tous les messages", "Todos",
                 "Tutti i messaggi", "Alle e-mail",      "Alla mail",         "Alle e-post",
                 "Kaikki viestit",   "Wszystkie",        "Todos os e-mails",  "Toate mesajele",
                 "Všechny zprávy",   "Összes levél",     "Вся почта",         "Все письма",
                 "Вся пошта",        "Όλα τα μηνύματα",  "Tüm Postalar",      "すべてのメール",
                 "全部邮件",         "所有郵件",         "전체보관함"});
}

bool IsGmailTrash(std::string_view name) {
  return NameIn(
      name,
      {"Trash",        "Bin",           "Papierkorb", "Corbeille", "Papelera", "Cestino",
       "Prullenbak",   "Papperskorgen", "Papirkurv",  "Roskakori", "Kosz",     "Lixeira",
       "Coș de gunoi", "Koš",           "Kuka",       "Корзина",   "Кошик",    "Κάδος απορριμμάτων",
       "Çöp Kutusu",   "ゴミ箱",        "已删除邮件", "垃圾桶",    "휴지통"});
}

}  // namespace

bool IsMaildir(int dir) { return IsDirectoryAt(dir, "cur") && IsDirectoryAt(dir, "new"); }

TFd OpenFolder(int root, std::string_view path) {
  // Duplicating the handle gives the caller its own descriptor, so an empty path returns a copy of
  // root and the caller's root handle is left untouched.
  TFd dir(fcntl(root, F_DUPFD_CLOEXEC, 0));
  // The loop stops at the first segment that fails to open, leaving dir empty.
  while (dir && !path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string segment(path.substr(0, slash));
    dir = OpenDirectory(dir.Get(), segment.c_str());
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return dir;
}

TAccountTree ReadAccountTree(int root) {
  TAccountTree tree;
  const bool rootIsMaildir = IsMaildir(root);
  // The root entry gets its name directly. The loop below skips it because its Path is empty.
  if (rootIsMaildir) tree.Folders.push_back({"", {"INBOX"}, 0});
  // Passing rootIsMaildir makes Walk skip the root's own cur/new/tmp.
  Walk(root, "", rootIsMaildir, 1, tree.Folders);
  for (TFolderEntry& folder : tree.Folders) {
    if (!folder.Path.empty()) folder.Name = NameOf(folder.Path);
  }

  // The inbox first, the rest in byte order of their paths (the walk gave them so).
  auto isInbox = [](const TFolderEntry& f) {
    // A top-level entry qualifies only when its single name element is "inbox" in any case. If the
    // root is a Maildir and an "INBOX" directory also exists, both count, and the path "" sorts
    // first.
    return f.Path.empty() || (f.Name.size() == 1 && Lower(f.Name[0]) == "inbox" &&
                              f.Path.find('/') == std::string::npos);
  };
  std::sort(tree.Folders.begin(), tree.Folders.end(),
            [&](const TFolderEntry& a, const TFolderEntry& b) {
              const bool aInbox = isInbox(a), bInbox = isInbox(b);
              // The comparator orders the inbox group first, then orders by Path within each
              // group, which keeps it a strict weak ordering.
              if (aInbox != bInbox) return aInbox;
              return a.Path < b.Path;
            });

  // The root entry's name is "INBOX", so only a real subfolder can mark the tree as a mirror.
  tree.GmailMirror = std::any_of(tree.Folders.begin(), tree.Folders.end(), [](const auto& f) {
    return !f.Name.empty() && IsGmailRoot(f.Name[0]);
  });
  // Gmail's own trash in a Gmail mirror, else a top-level one, by the first of its names.
  auto findTrash = [&](auto isTrash) -> std::optional<std::size_t> {
    // The first match in the sorted order wins.
    for (std::size_t i = 0; i < tree.Folders.size(); ++i) {
      if (isTrash(tree.Folders[i].Name)) return i;
    }
    return std::nullopt;
  };
  if (tree.GmailMirror) {
    tree.Trash = findTrash([](const std::vector<std::string>& name) {
      return name.size() == 2 && IsGmailRoot(name[0]) && IsGmailTrash(name[1]);
    });
  }
  // The names are tried in priority order: a "Trash" anywhere beats a "Bin", for example. The loop
  // also runs when a mirror has no trash of its own under its root.
  for (std::string_view preferred : {"Trash", "Deleted Items", "Deleted Messages", "Bin"}) {
    if (tree.Trash) break;
    tree.Trash = findTrash([&](const std::vector<std::string>& name) {
      // Only single-element names match, so Maildir++ ".Trash" (named [Trash]) qualifies but
      // "Archive/Trash" does not.
      return name.size() == 1 && NameIn(name[0], {preferred});
    });
  }
  for (std::size_t i = 0; i < tree.Folders.size(); ++i) {
    const auto& name = tree.Folders[i].Name;
    const bool allMail = name.size() == 2 && IsGmailRoot(name[0]) && IsGmailAllMail(name[1]);
    // Comparing an empty optional with i is false, so no folder gets a skip value for being trash.
    // In a mirror, the inbox is skipped too, because only the All Mail folder under the root
    // passes.
    if (tree.Trash == i || (tree.GmailMirror && !allMail)) tree.Folders[i].SkipValue = 1;
  }

  if (rootIsMaildir) {
    // NameOf turns ".Trash" into [Trash], which matches the first preferred name on the next read.
    tree.NewTrashPath = ".Trash";
  } else {
    const bool lowerInbox = std::any_of(tree.Folders.begin(), tree.Folders.end(),
                                        [](const auto& f) { return f.Path == "inbox"; });
    tree.NewTrashPath = lowerInbox ? "trash" : "Trash";
  }
  return tree;
}

namespace {

// True when a Maildir lies within `levels` levels below `dir`.
bool HoldsMaildir(int dir, int levels) {
  // FindAccounts passes 2, which checks children and grandchildren. A level of 0 stops the
  // recursion.
  if (levels == 0) return false;
  for (const std::string& sub : Subdirectories(dir)) {
    TFd child = OpenDirectory(dir, sub.c_str());
    // The search descends only into children that are not Maildirs themselves, and returns at the
    // first Maildir found.
    if (child && (IsMaildir(child.Get()) || HoldsMaildir(child.Get(), levels - 1))) return true;
  }
  return false;
}

// A Maildir++ root: a Maildir with ".X" Maildirs beside its cur/new/tmp.
bool IsMaildirPlusPlusRoot(int dir) {
  if (!IsMaildir(dir)) return false;
  for (const std::string& sub : Subdirectories(dir)) {
    if (sub.size() < 2 || sub[0] != '.') continue;
    TFd child = OpenDirectory(dir, sub.c_str());
    if (child && IsMaildir(child.Get())) return true;
  }
  return false;
}

}  // namespace

std::vector<std::filesystem::path> FindAccounts(const std::filesystem::path& dir) {
  TFd root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return {};
  if (IsMaildir(root.Get())) return {dir};
  // One account's tree has its inbox at the top, or its folders there and no account in it.
  // A directory of accounts holds trees: Maildir++ stores, or directories with Maildirs inside.
  const std::vector<std::string> subs = Subdirectories(root.Get());
  bool hasInbox = false, hasFolders = false, hasAccounts = false;
  for (const std::string& sub : subs) {
    if (sub.starts_with(".")) continue;  // a tool's own state, or a Maildir++ folder of the root
    TFd child = OpenDirectory(root.Get(), sub.c_str());
    if (!child) continue;
    const bool maildir = IsMaildir(child.Get());
    // Example: with an "Archive" Maildir and a "home" Maildir++ root, hasFolders and hasAccounts
    // are both true and there is no inbox, so both become accounts below.
    hasInbox = hasInbox || (maildir && Lower(sub) == "inbox");
    hasFolders = hasFolders || maildir;
    hasAccounts = hasAccounts || IsMaildirPlusPlusRoot(child.Get()) ||
                  (!maildir && HoldsMaildir(child.Get(), 2));
  }
  // A directory with neither folders nor accounts falls through and yields an empty list.
  if (hasInbox || (hasFolders && !hasAccounts)) return {dir};
  std::vector<std::filesystem::path> accounts;
  for (const std::string& sub : subs) {
    if (sub.starts_with(".")) continue;
    TFd child = OpenDirectory(root.Get(), sub.c_str());
    // A subdirectory that is a Maildir counts as an account in itself.
    if (child && (IsMaildir(child.Get()) || HoldsMaildir(child.Get(), 2))) {
      accounts.push_back(dir / sub);
    }
  }
  return accounts;
}

std::string DecodeModifiedUtf7(std::string_view name) {
  // Text without "&" cannot contain a shift, so it is returned as it is.
  if (name.find('&') == std::string_view::npos) return std::string(name);
  // This is base64 with "," in place of "/".
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
  };
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] != '&') {
      out += name[i++];
      continue;
    }
    const std::size_t end = name.find('-', i + 1);
    // An unterminated shift discards any output decoded so far and returns the whole input
    // unchanged.
    if (end == std::string_view::npos) return std::string(name);
    if (end == i + 1) {  // "&-" is "&"
      out += '&';
      i = end + 1;
      continue;
    }
    std::vector<char16_t> units;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t k = i + 1; k < end; ++k) {
      const int v = sextet(name[k]);
      if (v < 0) return std::string(name);
      // Six bits arrive per character, and a UTF-16 unit is emitted every 16. For "&AOk-", the
      // values 0, 14 and 36 give 18 bits; the top 16 bits are 0xE9 ("é") and the 2 left over are
      // dropped at "-". High bits shifted out of the 32-bit value are never read.
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      count += 6;
      if (count >= 16) {
        count -= 16;
        units.push_back(static_cast<char16_t>((bits >> count) & 0xFFFF));
      }
    }
    for (std::size_t k = 0; k < units.size(); ++k) {
      char32_t c = units[k];
      if (c >= 0xD800 && c <= 0xDBFF && k + 1 < units.size()) {
        // A high surrogate is joined with the next unit. For example, D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (units[++k] - 0xDC00);
      }
      AppendUtf8(c, out);
    }
    // Decoding resumes after the "-" that closed the shift.
    i = end + 1;
  }
  return out;
}

}  // namespace pairsweep::store::maildir
