// TPairsweepApplication: the application object, and the one place where errors are reported.
// Event handlers catch at their own edge and call ReportError, so that no exception unwinds through
// Qt's frames; notify() hands on whatever still escapes, and the event loop goes on.
#pragma once

#include <QApplication>
#include <QIcon>
#include <exception>
#include <functional>

namespace pairsweep::app {

class TPairsweepApplication : public QApplication {
 public:
  using TErrorHandler = std::function<void(std::exception_ptr error)>;

  // Names the application "Pairsweep" and gives every window the program's icon. Each window sets
  // its own title, which stands as set.
  TPairsweepApplication(int& argc, char** argv);

  // The handler for escaping errors; by default the crash reporter's. Null restores it.
  static void SetErrorHandler(TErrorHandler handler);
  // Hands `error` to that handler: for an event handler's own edge, and for notify() as the
  // backstop of errors that no handler caught.
  static void ReportError(std::exception_ptr error);

  bool notify(QObject* receiver, QEvent* event) override;
};

// The application title: "Pairsweep".
extern const char kApplicationTitle[];

// The sizes in which the program's icon is drawn, in pixels.
inline constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
// The program's icon in all of kIconSizes, as the menu entry shows it.
QIcon ProgramIcon();

}  // namespace pairsweep::app
