/*
 * Checks, before Qt starts, whether a display can be reached. While the application object is
 * built, it routes all of Qt's messages through one handler. That handler holds ordinary messages
 * back and turns a fatal one into a single line on standard error.
 */
#include "app/DisplayCheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pairsweep::app {
namespace {

// The guard whose FHeld the static Handle fills; a Qt message handler receives no object, so it
// reaches the guard through this.
TDisplayGuard* gActive = nullptr;

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set to an empty string counts as unset.
  return value && *value;
}

std::string FirstLine(const QString& text) {
  // Keeps only the text before the first newline, trimmed: "could not connect to display
  // :9\nReinstalling…" gives "could not connect to display :9".
  return text.section('\n', 0, 0).trimmed().toStdString();
}

}  // namespace

std::string MissingDisplay(int argc, char** argv) {
  if (IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM")) return {};
  // Starts at 1 to skip the program's own name; either spelling of the option is enough.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
      return {};
    }
  }
  return "neither DISPLAY nor WAYLAND_DISPLAY is set";
}

std::string NoDisplayLine(const std::string& reason) {
  return "pairsweep: no display to open the window on (" + reason + ")";
}

TDisplayGuard::TDisplayGuard() {
  gActive = this;
  FPrevious = qInstallMessageHandler(Handle);
}

TDisplayGuard::~TDisplayGuard() {
  qInstallMessageHandler(FPrevious);
  gActive = nullptr;
  for (const THeldMessage& held : FHeld) {
    qt_message_output(held.Type,
                      QMessageLogContext(held.File, held.Line, held.Function, held.Category),
                      held.Text);
  }
}

void TDisplayGuard::Handle(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
  // Anything short of fatal is kept, with its context, for the destructor to replay.
  if (type != QtFatalMsg) {
    gActive->FHeld.push_back(
        {type, context.file, context.line, context.function, context.category, message});
    return;
  }
  // The platform plugin says what went wrong ("could not connect to display :9") before Qt gives
  // up with a long text about reinstalling.
  std::string reason;
  for (const THeldMessage& held : gActive->FHeld) {
    // A prefix match, so a category such as "qt.qpa.xcb" counts; the earliest such message wins.
    if (held.Category && std::strncmp(held.Category, "qt.qpa", 6) == 0) {
      reason = FirstLine(held.Text);
      break;
    }
  }
  if (reason.empty()) reason = FirstLine(message);
  std::fprintf(stderr, "%s\n", NoDisplayLine(reason).c_str());
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers, so the held messages are never replayed and Qt
  // never reaches its abort.
  std::_Exit(EXIT_FAILURE);
}

}  // namespace pairsweep::app
