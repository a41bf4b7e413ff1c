// Starting without a display. Qt ends a program that cannot reach a display with abort(), which
// the crash reporter would take for a crash and report. Nothing has gone wrong in the program, so
// it says so in one line on standard error and ends with status 1 instead, writing no report.
#pragma once

#include <QString>
#include <QtGlobal>
#include <string>
#include <vector>

namespace pairsweep::app {

// Why no window can be opened, judged from the environment and the arguments alone: neither
// DISPLAY nor WAYLAND_DISPLAY is set, and no Qt platform is named (QT_QPA_PLATFORM, -platform)
// that may not need one. Empty when a display may be there.
std::string MissingDisplay(int argc, char** argv);

// The line printed on standard error when no window can be opened for `reason`.
std::string NoDisplayLine(const std::string& reason);

// Held while the application object is created. When Qt gives up on the display meanwhile (a
// fatal message), the program prints NoDisplayLine and ends at once with status 1. Qt's other
// messages are held back until the guard ends and then passed on in order, so that a failed start
// shows the one line only. One guard at a time, on the thread that creates the application.
class TDisplayGuard {
 public:
  TDisplayGuard();
  ~TDisplayGuard();
  TDisplayGuard(const TDisplayGuard&) = delete;
  TDisplayGuard& operator=(const TDisplayGuard&) = delete;

 private:
  struct THeldMessage {
    QtMsgType Type;
    const char* File;  // the context's strings are literals in Qt's code
    int Line;
    const char* Function;
    const char* Category;
    QString Text;
  };
  static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& message);

  QtMessageHandler FPrevious;
  std::vector<THeldMessage> FHeld;
};

}  // namespace pairsweep::app
