/*
 * Drives the error box through the reporter fixture. Each test queues answer callbacks that
 * receive the shown dialog, inspect or click it, and return its result, then raises an error
 * through Raised and passes it to Reporter.Report or Reporter.Handle. The checks cover the box's
 * title, texts and button order, and the wait box shown while the report is built. They also cover
 * how each button ends the run, opening the report viewer from the box, and that an error
 * repeating an earlier class, message and raising function gets no second box or saved report.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <algorithm>

#include "base/Errors.h"
#include "crashreport/ErrorBox.h"
#include "tests/crashreport/ReporterFixture.h"

namespace pairsweep::crashreport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Two places that raise the same error; noipa keeps the compiler from folding them into one.
[[gnu::noipa]] void FailExport(const std::string& message) { throw EInOutError(message); }
[[gnu::noipa]] void FailElsewhere(const std::string& message) { throw EInOutError(message); }

// The buttons a person sees, top to bottom.
std::vector<std::string> VisibleButtons(QDialog& box) {
  // Runs the layout now, so each button's position reflects the layout before the sort compares
  // the positions.
  box.layout()->activate();
  std::vector<QAbstractButton*> buttons;
  for (QAbstractButton* b : box.findChildren<QAbstractButton*>()) {
    // isVisibleTo treats a button hidden by itself or by a hidden parent as not visible, even
    // while the box is not shown. This is how btnSave and btnPrint stay out of the list checked
    // below.
    if (b->isVisibleTo(&box)) buttons.push_back(b);
  }
  std::sort(buttons.begin(), buttons.end(), [&](QAbstractButton* a, QAbstractButton* b) {
    // Orders buttons by the vertical offset of their top-left corners in box coordinates.
    // std::sort is not stable, so two buttons on one row get no defined order.
    return a->mapTo(&box, QPoint()).y() < b->mapTo(&box, QPoint()).y();
  });
  std::vector<std::string> texts;
  for (QAbstractButton* b : buttons) texts.push_back(b->text().toStdString());
  return texts;
}

// The answer runs while the box is open, so the checks made there see the state after the report
// was built. shown sees every window passed to OnShow, which is how the wait box's label is read.
TEST_F(TReporterTest, BoxHasTheTitleTheTextAndExactlyFiveButtons) {
  TShownWindows shown;
  std::string waitText;
  shown.OnShow = [&](QWidget* window) {
    if (auto* wait = qobject_cast<TWaitBox*>(window)) {
      waitText = wait->findChild<QLabel*>()->text().toStdString();
    }
  };
  bool waitBoxGone = false;
  Answers.push_back([&](QDialog& dialog) {
    auto& box = dynamic_cast<TErrorBox&>(dialog);
    EXPECT_EQ(box.windowTitle(), "pairsweep-test") << "the program file's name";
    EXPECT_EQ(box.lblMessage->text(), "An error occurred in the application.");
    EXPECT_EQ(box.lblCause->text(), "disk full");
    EXPECT_THAT(VisibleButtons(box),
                ElementsAre("send bug report", "show bug report", "continue application",
                            "restart application", "close application"));
    EXPECT_EQ(box.btnSave->text(), "save bug report");
    EXPECT_EQ(box.btnPrint->text(), "print bug report");
    // Checked from inside the answer, while the box is up. Any visible TWaitBox among the
    // top-level widgets would mean the wait box outlived report building.
    const QWidgetList windows = QApplication::topLevelWidgets();
    waitBoxGone = std::none_of(windows.begin(), windows.end(), [](QWidget* w) {
      return qobject_cast<TWaitBox*>(w) && w->isVisible();
    });

    EXPECT_EQ(box.grpDetails->title(), "&Details");
    // The details group starts unchecked with its memo hidden. Checking the group shows the memo,
    // whose text is the report.
    EXPECT_FALSE(box.memDetails->isVisibleTo(&box));
    box.grpDetails->setChecked(true);
    EXPECT_TRUE(box.memDetails->isVisibleTo(&box));
    EXPECT_THAT(box.memDetails->toPlainText().toStdString(),
                HasSubstr("exception message  : disk full\n"));
    // The answer returns the result this click set, and Report turns it into TChoice::kContinue.
    box.btnContinue->click();
    return box.result();
  });
  EXPECT_EQ(Reporter.Report(Raised([] { FailExport("disk full"); })), TChoice::kContinue);
  EXPECT_THAT(shown.Titles, ElementsAre("Information"));
  EXPECT_EQ(waitText, "Please wait a moment...");
  EXPECT_TRUE(waitBoxGone) << "the wait box is closed once the report is built";
}

// Ended is cleared before each case and records the endings the reporter asked for: none for
// continue, kRestart or kClose otherwise. Every case adds one saved report, always to
// ReportFile().
TEST_F(TReporterTest, EachButtonLeadsToItsWayOnAndTheUnsentReportIsSaved) {
  struct TCase {
    const char* Name;
    // Pointer to the TErrorBox member that holds the button; it is applied to each new box with .*
    // below.
    QPushButton* TErrorBox::*Button;
    std::vector<TChoice> Ended;
  } cases[] = {
      {"continue", &TErrorBox::btnContinue, {}},
      {"restart", &TErrorBox::btnRestart, {TChoice::kRestart}},
      {"close", &TErrorBox::btnClose, {TChoice::kClose}},
  };
  std::size_t reports = 0;
  for (const TCase& c : cases) {
    Ended.clear();
    Answers.push_back([&](QDialog& dialog) {
      auto& box = dynamic_cast<TErrorBox&>(dialog);
      (box.*c.Button)->click();
      return box.result();
    });
    // The message differs per case, so no case counts as a repeat of the one before, and each
    // reaches the box.
    Reporter.Handle(Raised([&] { FailExport(std::string("error for ") + c.Name); }));
    EXPECT_EQ(Ended, c.Ended) << c.Name;
    EXPECT_EQ(SavedReports(), ++reports) << c.Name;
    EXPECT_EQ(Reporter.LastSavedFile(), ReportFile());
  }
  EXPECT_THAT(SavedText(), HasSubstr("exception message  : error for close\n"));
}

// Clicking Show leaves result() at 0, so the box stays open. The second queued answer handles the
// report viewer that Show opens; OK closes the viewer, then Continue ends the box with nothing in
// Ended.
TEST_F(TReporterTest, ShowOpensTheReportAndTheBoxStaysOpen) {
  Answers.push_back([&](QDialog& dialog) {
    auto& box = dynamic_cast<TErrorBox&>(dialog);
    box.btnShow->click();
    EXPECT_FALSE(box.result()) << "still open";
    box.btnContinue->click();
    return box.result();
  });
  Answers.push_back([&](QDialog& dialog) {
    auto& viewer = dynamic_cast<TReportViewer&>(dialog);
    EXPECT_THAT(viewer.memReport->toPlainText().toStdString(),
                HasSubstr("exception message  : shown\n"));
    EXPECT_EQ(viewer.btnOk->text(), "&OK");
    viewer.btnOk->click();
    return viewer.result();
  });
  Reporter.Handle(Raised([] { FailExport("shown"); }));
  EXPECT_TRUE(Ended.empty());
}

// After each step, boxes runs 1, 1, 2, 3, 4, 4. A new box comes only when the class, the message
// or the raising function differs from every earlier error. The first error, raised again after
// three others, is still skipped, so more than the latest error is remembered.
TEST_F(TReporterTest, AnErrorThatRepeatsIsNotReportedAgain) {
  const auto continueAnswer = [](QDialog& dialog) {
    dynamic_cast<TErrorBox&>(dialog).btnContinue->click();
    return dialog.result();
  };
  struct TStep {
    const char* Name;
    std::function<void()> Raise;
    bool Reported;
  } steps[] = {
      {"first", [] { FailExport("Cannot create file \"a\"."); }, true},
      {"the same again", [] { FailExport("Cannot create file \"a\"."); }, false},
      {"another message", [] { FailExport("Cannot create file \"b\"."); }, true},
      {"another place", [] { FailElsewhere("Cannot create file \"a\"."); }, true},
      {"another class", [] { throw EOleError("Cannot create file \"a\"."); }, true},
      {"the first once more", [] { FailExport("Cannot create file \"a\"."); }, false},
  };
  int boxes = 0;
  for (const TStep& step : steps) {
    // An answer is queued only for steps expected to show a box, and boxes counts those answers
    // for the Dialogs and SavedReports checks.
    if (step.Reported) Answers.push_back(continueAnswer), ++boxes;
    Reporter.Handle(Raised(step.Raise));
    EXPECT_EQ(Dialogs, boxes) << step.Name;
    EXPECT_EQ(SavedReports(), static_cast<std::size_t>(boxes)) << step.Name;
  }
}

}  // namespace
}  // namespace pairsweep::crashreport
