/*
 * Carries out the chosen action on one duplicate message. DisposeDuplicate hands a deletion, to
 * Deleted Items or for good, to Delete; Export first writes the message to a new GUID-named file
 * and only then deletes it for good. GUIDs come from a function-local static that
 * TGuidSourceOverride swaps and later restores, so tests can fix or fail them. File failures are
 * raised as EInOutError with the absolute path and the system's reason, while the store's refusals
 * come back as a TDisposal carrying its status text.
 */
#include "scan/Disposal.h"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/Errors.h"
#include "base/SourceCodec.h"
#include "base/Utf8.h"
#include "store/files/FileHandles.h"
#include "store/files/WholeFile.h"

namespace pairsweep::scan {
namespace {

// uuid_generate always yields 16 bytes, so the system source never fails.
bool SystemGuid(std::uint8_t (&bytes)[16]) {
  uuid_t uuid;
  uuid_generate(uuid);
  std::memcpy(bytes, uuid, sizeof bytes);
  return true;
}

TGuidSourceOverride::TSource& GuidSource() {
  // Starts as the system source; every NewGuidText call reads whatever the static holds at that
  // moment.
  static TGuidSourceOverride::TSource source = SystemGuid;
  return source;
}

// strerror's text, without trailing blanks, line breaks or full stops.
std::string SystemErrorText(int error) {
  // Example: a text ending in ".\n" loses both characters.
  std::string text = std::strerror(error);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\t' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

std::string FullPath(const std::string& name) {
  std::error_code error;
  // When no absolute path can be made, the name is used as given; normalising is purely lexical
  // and resolves no symlinks. Example: "out/./x.eml" in /home/u gives "/home/u/out/x.eml".
  std::filesystem::path path = std::filesystem::absolute(name, error);
  if (error) path = name;
  return path.lexically_normal().string();
}

[[noreturn]] void RaiseFileError(const char* what, const std::string& name, int error) {
  throw EInOutError(std::string("Cannot ") + what + " file \"" + FullPath(name) + "\". " +
                    SystemErrorText(error));
}

// The exported file's directory as given, for opening: everything before the file's own name.
std::string DirectoryOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  // A slash at position 0 means the root. An empty export directory makes ExportFileName give
  // "/{GUID}.eml", so the file lands in the root.
  return slash == 0 ? "/" : name.substr(0, slash);
}

TDisposal Export(std::u16string_view directory, store::IOEFolder* folder,
                 com::TComPtr<store::IOEMessage>& message, std::int32_t messageId,
                 std::string_view sourceBytes) {
  const std::string guid = NewGuidText();
  // Without a GUID, no file is written and the message is left alone.
  if (guid.empty()) return {false, "No unique file name could be made"};
  const std::string name = ExportFileName(directory, guid);
  const std::string baseName = guid + ".eml";
  // Opening the directory once lets creation, removal and the directory fsync all act on the same
  // directory, even if its path is renamed in the meantime.
  store::files::TFd dir(::open(DirectoryOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) RaiseFileError("create", name, errno);
  // Mail is private: exactly 0600, whatever the umask.
  store::files::TWholeFile file(dir.Get(), baseName);
  // Create, Write and Commit return an errno value, 0 on success; a failed Write or Commit is both
  // reported as "write".
  if (int error = file.Create(0600)) RaiseFileError("create", name, error);
  int error = file.Write(codec::MessageBytesOfSource(sourceBytes));
  if (error == 0) error = file.Commit();
  if (error != 0) RaiseFileError("write", name, error);

  // The scan's reference is released before the store is asked to delete the message.
  message.Reset();
  std::int32_t result = 0;
  // 1 asks for deletion for good, not a move to Deleted Items.
  const com::HRESULT hr = folder->DeleteMessage(messageId, 1, &result);
  if (com::Failed(hr)) {
    // The message stays, so its copy goes: a later scan would export it again.
    ::unlinkat(dir.Get(), baseName.c_str(), 0);
    ::fsync(dir.Get());
    return {false, com::StatusText(hr)};
  }
  return {true, {}};
}

TDisposal Delete(store::IOEFolder* folder, com::TComPtr<store::IOEMessage>& message,
                 std::int32_t messageId, std::int32_t permanent) {
  message.Reset();
  std::int32_t result = 0;
  const com::HRESULT hr = folder->DeleteMessage(messageId, permanent, &result);
  if (com::Failed(hr)) return {false, com::StatusText(hr)};
  return {true, {}};
}

}  // namespace

// Example: the pair 0xD83D 0xDE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The reserve is
// a lower bound, since each code unit gives at least one byte.
std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out += '?';
      continue;
    }
    AppendUtf8(c, out);
  }
  return out;
}

std::string NewGuidText() {
  std::uint8_t bytes[16];
  // A source that returns false gives the empty text, which Export takes as having no file name.
  if (!GuidSource()(bytes)) return {};
  uuid_t uuid;
  std::memcpy(uuid, bytes, sizeof uuid);
  // 36 characters of GUID text and the terminator that uuid_unparse_upper writes.
  char text[37];
  uuid_unparse_upper(uuid, text);
  return "{" + std::string(text) + "}";
}

std::string ExportFileName(std::u16string_view directory, std::string_view guidText) {
  std::string name = Utf16ToUtf8(directory);
  // An empty directory still gets the slash.
  if (directory.empty() || directory.back() != u'/') name += '/';
  name += guidText;
  name += ".eml";
  return name;
}

TDisposal DisposeDuplicate(TDuplicateAction action, std::u16string_view directory,
                           store::IOEFolder* folder, com::TComPtr<store::IOEMessage>& message,
                           std::int32_t messageId, std::string_view sourceBytes) {
  // Any other value falls through to a default TDisposal: not done, and with an empty reason.
  switch (action) {
    case daMoveToDeleted:
      // Permanent 0 moves the message to Deleted Items.
      return Delete(folder, message, messageId, 0);
    case daForceDelete:
      return Delete(folder, message, messageId, 1);
    case daMoveToFolder:
      return Export(directory, folder, message, messageId, sourceBytes);
  }
  return {};
}

TGuidSourceOverride::TGuidSourceOverride(TSource source)
    : FPrevious(std::exchange(GuidSource(), std::move(source))) {}

TGuidSourceOverride::~TGuidSourceOverride() { GuidSource() = std::move(FPrevious); }

}  // namespace pairsweep::scan
