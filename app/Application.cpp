#include "app/Application.h"

#include "crashreport/CrashReporter.h"

namespace pairsweep::app {

const char kApplicationTitle[] = "Pairsweep";

namespace {

TPairsweepApplication::TErrorHandler& Handler() {
  static TPairsweepApplication::TErrorHandler handler = crashreport::HandleException;
  return handler;
}

}  // namespace

TPairsweepApplication::TPairsweepApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // No display name: Qt would append it to every window title that differs from it.
  setApplicationName(QString::fromUtf8(kApplicationTitle));
  // Lets a desktop match the windows to the menu entry, and so to its name and icon.
  setDesktopFileName(QStringLiteral(PAIRSWEEP_APP_ID));
  setWindowIcon(ProgramIcon());
}

QIcon ProgramIcon() {
  QIcon icon;
  for (const int size : kIconSizes) {
    icon.addFile(QString(":/icons/%1x%1/pairsweep.png").arg(size), QSize(size, size));
  }
  return icon;
}

void TPairsweepApplication::SetErrorHandler(TErrorHandler handler) {
  Handler() = handler ? std::move(handler) : crashreport::HandleException;
}

void TPairsweepApplication::ReportError(std::exception_ptr error) { Handler()(std::move(error)); }

bool TPairsweepApplication::notify(QObject* receiver, QEvent* event) {
  // The backstop: an error that a handler let escape is reported here, and the event loop goes on.
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ReportError(std::current_exception());
    return false;
  }
}

}  // namespace pairsweep::app
