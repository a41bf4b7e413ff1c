/*
 * Runs a real scan through the main window with the crash reporter installed. It checks that an
 * error thrown while exporting a duplicate reaches the error box only once the window is idle
 * again, and that the program can then scan normally. The fixture fills an in-memory store with an
 * inbox of three messages, two with the same source, and registers it. It routes the program's
 * errors to the test's reporter and replaces the window's message box with a recorder, so a
 * closing message shows up in Messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app/Application.h"
#include "app/MainUnit.h"
#include "crashreport/ErrorBox.h"
#include "store/memory/MemoryStore.h"
#include "tests/crashreport/ReporterFixture.h"

namespace pairsweep::crashreport {
namespace {

using store::memory::TMemoryStore;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Routes the program's errors, as the application object hands them over, to a test's reporter.
class TInstalledReporterGuard {
 public:
  // The previous reporter is kept so the destructor can put it back.
  explicit TInstalledReporterGuard(TCrashReporter& reporter)
      : FPrevious(ExchangeInstalledReporter(&reporter)) {
    app::TPairsweepApplication::SetErrorHandler(nullptr);  // the program's own handler
  }
  ~TInstalledReporterGuard() { ExchangeInstalledReporter(FPrevious); }

 private:
  TCrashReporter* FPrevious;
};

class WindowTest : public TReporterTest {
 protected:
  WindowTest() {
    const std::size_t inbox = Store->AddFolder("Inbox");
    Store->AddDeletedItems();
    for (const char16_t* source : {u"one", u"two", u"one"}) Store->AddMessage(inbox, source);
    Form.SetMessageBox([this](QWidget*, const QString& text) { Messages.push_back(text); });
    Form.show();
  }

  // Idle only when every sign of a running scan is gone: the activity group enabled, the button
  // back to an enabled "Start", the progress bar hidden and no override cursor.
  bool Idle() const {
    return Form.rGrpActivity->isEnabled() && Form.btnStart->text() == "Start" &&
           Form.btnStart->isEnabled() && !Form.pbarScan->isVisible() &&
           !QApplication::overrideCursor();
  }

  // Store, Registration and Installed come before Form, so they are built before it and destroyed
  // after it.
  std::shared_ptr<TMemoryStore> Store = TMemoryStore::Create();
  store::TRegistration Registration = Store->Register();
  TInstalledReporterGuard Installed{Reporter};
  app::TMainForm Form;
  std::vector<QString> Messages;
};

TEST_F(WindowTest, ExportErrorInARealScanReachesTheBoxWithTheWindowIdleBehindIt) {
  // Nobody, not even root, can create a file in /proc.
  Form.SetItemIndex(scan::daMoveToFolder);
  // The export folder picker answers /proc/self, so writing the exported message must fail.
  Form.SetFolderPicker([](QWidget*, const QString&) { return QString("/proc/self"); });
  bool boxShown = false;
  Answers.push_back([&](QDialog& dialog) {
    auto& box = dynamic_cast<TErrorBox&>(dialog);
    boxShown = true;
    EXPECT_TRUE(Idle()) << "the Start/Cancel cycle restored the window before the box";
    EXPECT_EQ(box.lblMessage->text(), "An error occurred in the application.");
    // The file name is a braced GUID of 36 digits and dashes followed by ".eml", and the system's
    // reason follows the fixed text.
    EXPECT_THAT(box.lblCause->text().toStdString(),
                MatchesRegex(R"(Cannot create file "/proc/self/\{[-0-9A-F]{36}\}\.eml"\. .+)"))
        << "the cause, beneath the fixed text";
    const std::string report = box.memDetails->toPlainText().toStdString();
    EXPECT_THAT(report, HasSubstr("\nexception class    : pairsweep::EInOutError\n"));
    EXPECT_THAT(report, HasSubstr("\nexception message  : Cannot create file \"/proc/self/{"));
    EXPECT_THAT(report, HasSubstr("pairsweep::scan::DisposeDuplicate"))
        << "the stack of the throw, inside the scan";
    box.btnContinue->click();
    return box.result();
  });
  // A click delivered by the event loop, as a person's would be.
  QMetaObject::invokeMethod(Form.btnStart, "click", Qt::QueuedConnection);
  // ASSERT, because the checks below mean nothing if the box never appeared.
  ASSERT_TRUE(QTest::qWaitFor([&] { return boxShown; }));
  EXPECT_TRUE(Ended.empty()) << "continue application";
  EXPECT_TRUE(Messages.empty()) << "no closing message after an error";
  EXPECT_TRUE(Idle());
  EXPECT_EQ(SavedReports(), 1u);
  // The export failed before deletion, so all three messages remain.
  EXPECT_EQ(Store->Folder(0).Messages.size(), 3u) << "the duplicate stays in the store";

  // The program goes on: the next scan runs normally.
  Form.SetItemIndex(scan::daMoveToDeleted);
  // Moving to deleted items succeeds, so the scan ends with one closing message and the duplicate
  // leaves the inbox.
  Form.btnStart->click();
  EXPECT_EQ(Messages.size(), 1u);
  EXPECT_EQ(Store->Folder(0).Messages.size(), 2u);
}

}  // namespace
}  // namespace pairsweep::crashreport
