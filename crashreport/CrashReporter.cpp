/*
 * Routes exceptions that escape event handlers, and std::terminate, to one process-wide reporter.
 * That reporter builds a bug report, shows the error box, and then saves, mails, restarts or ends.
 * Install() creates the reporter once and hooks std::terminate and the fatal signals.
 * HandleException() and OnTerminate() reach the reporter through gInstalled, which tests can swap.
 * Report() drops repeats by an error key and hands the report to ShowErrorBox(), whose send button
 * runs SendReport() on the same report object. EndProgram() then carries out the choice, unless
 * FEndAction replaces it.
 */
#include "crashreport/CrashReporter.h"

#include <cxxabi.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "crashreport/ErrorBox.h"
#include "crashreport/FatalSignals.h"
#include "crashreport/Mailer.h"
#include "crashreport/ReportFile.h"
#include "crashreport/SendAssistant.h"
#include "crashreport/Settings.h"
#include "crashreport/ThrowHook.h"

namespace pairsweep::crashreport {
namespace {

namespace fs = std::filesystem;

TCrashReporter* gInstalled = nullptr;

int ExecDialog(QDialog& dialog) { return dialog.exec(); }

// What tells one error from another: its class, its message and the place it was thrown from.
std::string ErrorKey(const std::exception_ptr& error) {
  std::string key;
  try {
    // Rethrowing is how an exception_ptr yields its what() and its dynamic type.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    key = e.what();
    key += '\n' + std::string(abi::__cxa_current_exception_type()->name());
  } catch (...) {
    // Non-std exceptions have no message, so the key is only the mangled type name; a null type
    // leaves the key empty.
    if (const std::type_info* type = abi::__cxa_current_exception_type()) key = type->name();
  }
  const std::optional<TThrowSite> site = FindThrowSite(error);
  // The first frame's address separates errors of the same class and message thrown from different
  // places. Without a throw site such errors share one key, and the second is suppressed.
  if (site && site->FrameCount > 0) {
    key += '\n' + std::to_string(reinterpret_cast<std::uintptr_t>(site->Frames[0]));
  }
  return key;
}

bool OnGuiThread() {
  // A plain QCoreApplication fails the cast, so this is true only where widgets can be shown.
  return QApplication::instance() && qobject_cast<QApplication*>(QApplication::instance()) &&
         QThread::currentThread() == QApplication::instance()->thread();
}

[[noreturn]] void OnTerminate() {
  // HandleTerminate() never returns, so the two lines below run only when no reporter is
  // installed.
  if (gInstalled) gInstalled->HandleTerminate();
  SuppressFatalSignalReport();
  std::abort();
}

fs::path ProgramFile(char** argv) {
  std::error_code error;
  fs::path file = fs::read_symlink("/proc/self/exe", error);
  // The fallback needs argv. After Install(0, nullptr), a failed /proc read leaves the path empty.
  if (error && argv && argv[0]) file = fs::absolute(argv[0], error);
  return file;
}

}  // namespace

void Install(int argc, char** argv) {
  if (gInstalled || !settings::Enabled) return;
  std::vector<std::string> arguments;
  // argv[0] is skipped, since a restart starts the program file with the remaining arguments.
  for (int i = 1; argv && i < argc; ++i) arguments.emplace_back(argv[i]);
  gInstalled = new TCrashReporter({ProgramFile(argv).string(), PAIRSWEEP_VERSION},
                                  std::move(arguments));  // lives until the program ends
  std::set_terminate(OnTerminate);
  InstallFatalSignalHandlers(gInstalled->Program());
}

void HandleException(std::exception_ptr error) {
  // A late install gets no arguments, so a restart from here passes none; when reporting is
  // disabled, the error is dropped.
  if (!gInstalled) Install(0, nullptr);
  if (gInstalled) gInstalled->Handle(std::move(error));
}

TCrashReporter* ExchangeInstalledReporter(TCrashReporter* reporter) {
  return std::exchange(gInstalled, reporter);
}

TCrashReporter::TCrashReporter(TProgramInfo program, std::vector<std::string> arguments)
    : FProgram(std::move(program)), FArguments(std::move(arguments)), FRunDialog(ExecDialog) {}

TCrashReporter::~TCrashReporter() = default;

TReportMailer& TCrashReporter::Mailer() {
  // Created on first use, so EndProgram() waits only if a send was ever started.
  if (!FMailer) FMailer = std::make_unique<TReportMailer>();
  return *FMailer;
}

QString TCrashReporter::AppName() const {
  return QString::fromStdString(fs::path(FProgram.ProgramFile).filename().string());
}

TCrashReporter::TChoice TCrashReporter::Report(std::exception_ptr error) {
  // insert() fails for a key already seen, so a repeat returns kContinue with no box and no save.
  if (settings::NoDupExcepts && !FReported.insert(ErrorKey(error)).second) {
    return TChoice::kContinue;
  }
  TBugReport report;
  {
    // The scope destroys the wait box before the error box appears.
    std::unique_ptr<TWaitBox> wait;
    if (settings::PlWaitBox) {
      wait = std::make_unique<TWaitBox>(QApplication::activeWindow());
      wait->show();
      // Lets the box reach the screen before the report keeps this thread busy.
      QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    report = BuildReport(error, FProgram);
  }
  const TChoice choice = ShowErrorBox(report);
  // A report counts as sent only once its delivery is confirmed, and the mail client confirms
  // nothing; so every report is saved, sent or not.
  if (settings::AutoSave && settings::AutoSaveIfNotSent) Save(report);
  return choice;
}

void TCrashReporter::Handle(std::exception_ptr error) {
  const TChoice choice = Report(std::move(error));
  if (choice != TChoice::kContinue) EndProgram(choice);
}

void TCrashReporter::HandleTerminate() {
  SuppressFatalSignalReport();
  // Null when std::terminate was reached outside exception handling.
  const std::exception_ptr error = std::current_exception();
  TBugReport report = BuildReport(error, FProgram);
  if (OnGuiThread()) {
    // The program cannot go on after std::terminate: "continue application" ends it as well.
    const TChoice choice = ShowErrorBox(report);
    Save(report);
    // kContinue and kClose both fall through to the abort below.
    if (choice == TChoice::kRestart) EndProgram(TChoice::kRestart);
  } else {
    // Off the GUI thread no dialog is shown, so the report is only saved.
    Save(report);
  }
  std::fprintf(stderr, "pairsweep: terminated (%s); bug report saved to %s\n",
               report.ExceptionMessage.c_str(), FLastSavedFile.c_str());
  std::abort();
}

TCrashReporter::TChoice TCrashReporter::ShowErrorBox(TBugReport& report) {
  TErrorBox box(AppName(), QString::fromStdString(report.ExceptionMessage),
                QString::fromStdString(report.Text()), QApplication::activeWindow());
  // SendReport() fills in the contact fields, so the box's text is rebuilt from the report
  // afterwards.
  QObject::connect(&box, &TErrorBox::SendRequested, &box, [&] {
    SendReport(report, &box);
    box.SetReportText(QString::fromStdString(report.Text()));
  });
  QObject::connect(&box, &TErrorBox::ShowRequested, &box, [&] {
    TReportViewer viewer(box.windowTitle(), QString::fromStdString(report.Text()), &box);
    FRunDialog(viewer);
  });
  switch (FRunDialog(box)) {
    case TErrorBox::kRestart:
      return TChoice::kRestart;
    case TErrorBox::kClose:
      return TChoice::kClose;
    // Any other dialog result counts as continue.
    default:
      return TChoice::kContinue;
  }
}

void TCrashReporter::SendReport(TBugReport& report, QWidget* owner) {
  // A send asked for while one is still running is ignored.
  if (Mailer().Busy()) return;
  // Taken before the assistant opens, so that it shows the program as the error left it.
  const QImage screenshot = TakeScreenshot();
  TSendAssistant assistant(screenshot, FRunDialog, owner);
  // Cancelling the assistant sends nothing and leaves the report as it was.
  if (FRunDialog(assistant) != QDialog::Accepted) return;
  assistant.Remember();
  report.ContactName = assistant.ContactName().toStdString();
  report.ContactEmail = assistant.ContactEmail().toStdString();
  report.ErrorDetails = assistant.Details().toStdString();

  TMail mail;
  mail.Recipient = QString::fromUtf8(settings::MailAddr);
  mail.Subject = QString::fromUtf8(settings::MailSubj);
  mail.Body = QString::fromUtf8(settings::MailBody);
  mail.ReportText = QString::fromStdString(report.Text());
  mail.SavedReportFile = QString::fromStdString(ExistingReportFile(FProgram.ProgramFile).string());
  mail.Screenshot = assistant.Screenshot();

  auto* progress = new TSendProgressBox(owner);
  // The Finished handler closes the box, which then deletes itself.
  progress->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(&Mailer(), &TReportMailer::Step, progress, &TSendProgressBox::SetStep);
  QObject::connect(
      &Mailer(), &TReportMailer::Finished, progress,
      [this, progress, attached = mail.SavedReportFile](bool sent) {
        progress->close();
        // The saved file is removed only after a confirmed send, and only when one was attached.
        if (sent && settings::DelBugRepFile && !attached.isEmpty()) QFile::remove(attached);
        if (!sent) {
          QMessageBox failed(QMessageBox::Warning, QString::fromUtf8(settings::SendBoxTitle),
                             QString::fromUtf8(settings::SendFailMsg), QMessageBox::Ok,
                             QApplication::activeWindow());
          FRunDialog(failed);
        }
      },
      Qt::SingleShotConnection);
  if (settings::SendInBackgr) progress->show();
  Mailer().Send(std::move(mail));
  if (!settings::SendInBackgr) Mailer().Wait();
}

void TCrashReporter::Save(const TBugReport& report) {
  FLastSavedFile = SaveReport(report.Text(), FProgram.ProgramFile);
}

void TCrashReporter::EndProgram(TChoice choice) {
  // A mail on its way is handed to the mail client before the program goes.
  if (FMailer) FMailer->Wait();
  if (FEndAction) {
    // Tests take over here, so neither a restart nor an exit happens.
    FEndAction(choice);
    return;
  }
  if (choice == TChoice::kRestart) {
    QStringList arguments;
    for (const std::string& argument : FArguments) arguments << QString::fromStdString(argument);
    QProcess::startDetached(QString::fromStdString(FProgram.ProgramFile), arguments);
  }
  // _Exit does not flush stdio buffers, so pending output is written first.
  std::fflush(nullptr);
  // The program's state is suspect after the error: it ends without running its shutdown.
  std::_Exit(EXIT_FAILURE);
}

}  // namespace pairsweep::crashreport
