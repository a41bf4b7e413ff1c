/*
 * Drives TMainForm through its whole cycle against TMemoryStore fixtures, with the message box and
 * folder picker replaced by lambdas that record what they receive and, for the box, the window
 * state at that moment. The fixture registers one store whose Inbox holds six messages with three
 * surplus copies, so every full scan handles three. Actions passed to DuringScan fire inside the
 * scan's first event pump; that is how tests watch or act on the window while a scan runs, since
 * click() returns only after the scan and its closing message. Tests without the fixture check the
 * real dialogs, the icon and the message texts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "app/Application.h"
#include "app/MainUnit.h"
#include "base/Errors.h"
#include "tests/support/TestHost.h"

namespace pairsweep::app {
namespace {

namespace fs = std::filesystem;
using store::memory::TFault;
using store::memory::TMemoryStore;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TTempDir;

// What a state looks like from outside.
struct TState {
  bool GroupEnabled;
  QString Caption;
  bool BarVisible;
  bool BusyCursor;
  friend bool operator==(const TState&, const TState&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TState& s) {
    return os << "{group " << s.GroupEnabled << ", \"" << s.Caption.toStdString() << "\", bar "
              << s.BarVisible << ", busy " << s.BusyCursor << "}";
  }
};
// Idle means the choice group is enabled, the button reads Start, there is no progress bar and no
// wait cursor; scanning is the opposite in each of the four.
const TState kIdle{true, "Start", false, false};
const TState kScanning{false, "Cancel", true, true};

TState StateOf(const TMainForm& form) {
  // Only the application-wide override cursor counts: with none set, or one of another shape, the
  // window is not busy.
  const QCursor* cursor = QApplication::overrideCursor();
  return {form.rGrpActivity->isEnabled(), form.btnStart->text(), form.pbarScan->isVisible(),
          cursor && cursor->shape() == Qt::WaitCursor};
}

// Runs `action` once, inside the first pump of the next scan.
void DuringScan(std::function<void()> action) { QTimer::singleShot(0, std::move(action)); }

class MainFormTest : public ::testing::Test {
 protected:
  MainFormTest() {
    Inbox = Store->AddFolder("Inbox");
    Store->AddDeletedItems();
    // "one" three times and "two" twice give three duplicates; a full scan leaves the three
    // originals, 6 − 3 = 3.
    for (const char16_t* source : {u"one", u"two", u"one", u"three", u"one", u"two"}) {
      Store->AddMessage(Inbox, source);
    }
    // Replaces the modal box so tests run unattended, and captures the window state at the moment
    // the message appears.
    Form.SetMessageBox([this](QWidget*, const QString& text) {
      Messages.push_back(text);
      StateAtMessage = StateOf(Form);
    });
    // Records each title and answers with PickerAnswer; an empty optional plays a cancelled
    // picker.
    Form.SetFolderPicker([this](QWidget*, const QString& title) {
      PickerTitles.push_back(title);
      return PickerAnswer;
    });
    Form.show();
  }
  // The error handler is application-wide, so a handler that captured one test's locals must not
  // outlive that test.
  ~MainFormTest() override { TPairsweepApplication::SetErrorHandler(nullptr); }

  std::vector<std::u16string> InboxSources() const {
    std::vector<std::u16string> sources;
    for (const auto& m : Store->Folder(Inbox).Messages) sources.push_back(m.Source);
    return sources;
  }

  std::shared_ptr<TMemoryStore> Store = TMemoryStore::Create();
  // Declared after Store, which it reads: members are initialised in declaration order.
  store::TRegistration Registration = Store->Register();
  std::size_t Inbox = 0;
  TMainForm Form;
  std::vector<QString> Messages;
  std::vector<QString> PickerTitles;
  std::optional<QString> PickerAnswer;
  std::optional<TState> StateAtMessage;
};

TEST_F(MainFormTest, StartsIdleWithTheFixedLayout) {
  EXPECT_EQ(StateOf(Form), kIdle);
  EXPECT_EQ(Form.windowTitle(), "Pairsweep");
  EXPECT_EQ(QApplication::applicationDisplayName(), "Pairsweep");
  EXPECT_EQ(Form.size(), QSize(356, 148));
  EXPECT_EQ(Form.minimumSize(), Form.maximumSize()) << "not resizable";
  const Qt::WindowFlags flags = Form.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(Form.font().family(), "Tahoma");
  EXPECT_EQ(Form.font().pointSize(), 8);

  EXPECT_EQ(Form.rGrpActivity->geometry(), QRect(8, 8, 340, 101));
  EXPECT_EQ(Form.btnStart->geometry(), QRect(273, 115, 75, 25));
  EXPECT_EQ(Form.pbarScan->geometry(), QRect(8, 119, 249, 17));
  EXPECT_EQ(Form.rGrpActivity->title(), " What to do with duplicate emails? ");
  const auto items = Form.rGrpActivity->findChildren<QRadioButton*>();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text(), "Move to Deleted Items");
  EXPECT_EQ(items[1]->text(), "Force delete");
  EXPECT_EQ(items[2]->text(), "Move to explorer folder");
  EXPECT_TRUE(items[0]->isChecked());
  EXPECT_EQ(Form.ItemIndex(), 0);
  EXPECT_EQ(items[2]->nextInFocusChain(), Form.btnStart) << "tab order: the choice, then Start";

  const QRect screen = Form.screen()->availableGeometry();
  // Centred on the available screen area, with two pixels of slack for rounding.
  EXPECT_LE((Form.frameGeometry().center() - screen.center()).manhattanLength(), 2);
}

TEST_F(MainFormTest, ScanningStateFromInsideAPumpThenIdleAfterTheMessage) {
  std::optional<TState> during;
  DuringScan([&] { during = StateOf(Form); });
  Form.btnStart->click();
  EXPECT_EQ(during, kScanning);
  EXPECT_EQ(StateAtMessage, kScanning) << "the message is up before the window is idle again";
  EXPECT_EQ(StateOf(Form), kIdle);
}

TEST_F(MainFormTest, EndToEndForEachAction) {
  struct TCase {
    int Item;
    QString Message;
    std::size_t InDeletedItems;
    std::size_t Exported;
  };
  // Per action: the closing text, how many of the three duplicates end up in Deleted Items, and
  // how many are written as files into the picked directory; the export text depends on that
  // directory and is built inside the loop.
  const TCase cases[] = {
      {0, "Moved to \"Delete Items\" folder 3 emails.", 3, 0},
      {1, "Deleted 3 emails.", 0, 0},
      {2, "", 0, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Item);
    // A fresh store per case, registered only for this iteration, so earlier cases' moves cannot
    // change later counts; the checks expect the scan to reach this store rather than the
    // fixture's.
    auto store = TMemoryStore::Create();
    auto registration = store->Register();
    const auto inbox = store->AddFolder("Inbox");
    const auto deleted = store->AddDeletedItems();
    for (const char16_t* source : {u"one", u"two", u"one", u"three", u"one", u"two"}) {
      store->AddMessage(inbox, source);
    }
    TTempDir dir;
    PickerAnswer = QString::fromStdString(dir.Path().string());
    Messages.clear();
    Form.SetItemIndex(c.Item);
    QTest::mouseClick(Form.btnStart, Qt::LeftButton);

    const QString expected =
        c.Item == 2 ? "Moved to " + *PickerAnswer + " folder 3 emails." : c.Message;
    EXPECT_THAT(Messages, ElementsAre(expected));
    // Whatever the action, the three originals stay in Inbox.
    EXPECT_EQ(store->Folder(inbox).Messages.size(), 3u);
    EXPECT_EQ(store->Folder(deleted).Messages.size(), c.InDeletedItems);
    EXPECT_EQ(static_cast<std::size_t>(
                  std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator())),
              c.Exported);
    EXPECT_EQ(StateOf(Form), kIdle);
  }
}

TEST_F(MainFormTest, CancelOnceOrOftenGivesOneCanceledMessageAndStartRunsAFreshScan) {
  for (int clicks : {1, 3}) {
    SCOPED_TRACE(clicks);
    Messages.clear();
    // Clicks during the first pump press Cancel; however many there are, the scan ends once, with
    // one message.
    DuringScan([&] {
      for (int i = 0; i < clicks; ++i) Form.btnStart->click();
    });
    Form.btnStart->click();
    EXPECT_THAT(Messages, ElementsAre("Scan was canceled"));
  }
  EXPECT_EQ(InboxSources().size(), 6u) << "cancelled while counting folders: nothing handled";
  Messages.clear();
  Form.btnStart->click();
  // The cancelled scans leave nothing behind that would stop the next Start from handling all
  // three duplicates.
  EXPECT_THAT(Messages, ElementsAre("Moved to \"Delete Items\" folder 3 emails."));
}

TEST_F(MainFormTest, ErrorDuringTheScanLeavesTheWindowIdleWithoutAMessage) {
  // Only the first CreateInstance fails, so the click at the end connects normally.
  Store->FailCall("CreateInstance", 1, TFault::kFailStatus);
  std::vector<std::string> errors;
  TPairsweepApplication::SetErrorHandler([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const EPairsweepError& e) {
      errors.push_back(e.what());
    }
  });
  // A click delivered by the event loop, as a person's would be.
  QMetaObject::invokeMethod(Form.btnStart, "click", Qt::QueuedConnection);
  // qWaitFor keeps the event loop running until the handler has recorded an error, or its timeout
  // passes and the assertion fails.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !errors.empty(); }));
  EXPECT_THAT(errors, ElementsAre("Server execution failed, ClassID: "
                                  "{12BAF0A5-264C-464B-9D58-C83B3781DD4B}"));
  // The failure shows no closing message.
  EXPECT_THAT(Messages, IsEmpty());
  EXPECT_EQ(StateOf(Form), kIdle);
  Form.btnStart->click();
  EXPECT_THAT(Messages, ElementsAre("Moved to \"Delete Items\" folder 3 emails."))
      << "the window works again";
}

// Even when the click comes straight from code, the error reaches the handler exactly once, after
// the window is idle again.
TEST_F(MainFormTest, StartHandlerReportsItsErrorItselfOnceTheWindowIsIdle) {
  Store->FailCall("CreateInstance", 1, TFault::kFailStatus);
  std::vector<TState> statesAtReport;
  TPairsweepApplication::SetErrorHandler(
      [&](std::exception_ptr) { statesAtReport.push_back(StateOf(Form)); });
  // Called directly, not through the event loop: no notify() stands between the click and the test.
  Form.btnStart->click();
  EXPECT_THAT(statesAtReport, ElementsAre(kIdle));
  EXPECT_THAT(Messages, IsEmpty());
}

TEST_F(MainFormTest, PickerCancelledRunsNoScan) {
  // Item 2 needs the picker; when it is cancelled nothing connects, so the store logs no call at
  // all.
  Form.SetItemIndex(2);
  PickerAnswer.reset();
  Store->ClearLog();
  Form.btnStart->click();
  EXPECT_THAT(PickerTitles, ElementsAre("Where store duplicate emails?"));
  // The empty path between "to" and "folder" leaves a double space, and the count is zero.
  EXPECT_THAT(Messages, ElementsAre("Moved to  folder 0 emails."));
  EXPECT_THAT(Store->Log(), IsEmpty());
  EXPECT_EQ(StateOf(Form), kIdle);
}

// The real folder picker, answered by cancelling it once it is up.
TEST(FolderPickerTest, OpensInTheHomeDirectoryWithItsTitle) {
  // The directory check below could not tell a dialog opened in the current directory from one
  // opened in home if the two were the same.
  ASSERT_NE(QDir::homePath(), QDir::currentPath()) << "the test cannot tell them apart";
  TMainForm form;
  form.SetMessageBox([](QWidget*, const QString&) {});
  form.SetItemIndex(2);
  form.show();
  QString directory;
  QString title;
  // The picker is modal and click() blocks until it closes, so a timer polling every 10 ms from
  // inside the dialog's own event loop inspects and cancels it.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    poll.stop();
    directory = dialog->directory().absolutePath();
    title = dialog->windowTitle();
    dialog->reject();
  });
  poll.start(10);
  form.btnStart->click();
  EXPECT_EQ(directory.toStdString(), QDir::homePath().toStdString());
  EXPECT_EQ(title.toStdString(), "Where store duplicate emails?");
}

TEST_F(MainFormTest, MissingExportDirectoryIsCreatedWithItsParentsAndNamedAsPicked) {
  TTempDir root;
  const fs::path target = root.Path() / "a" / "b" / "c";
  Form.SetItemIndex(2);
  // A trailing separator and two missing parents: all three levels must exist by the scan's first
  // pump.
  PickerAnswer = QString::fromStdString(target.string() + "/");
  std::optional<bool> existedDuringScan;
  DuringScan([&] { existedDuringScan = fs::is_directory(target); });
  Form.btnStart->click();
  EXPECT_EQ(existedDuringScan, true);
  // The message names the path exactly as picked, trailing separator included.
  EXPECT_THAT(Messages, ElementsAre("Moved to " + *PickerAnswer + " folder 3 emails."));
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 3);
}

TEST_F(MainFormTest, ClosingIdleTakesAtLeastAPauseAndSucceeds) {
  QElapsedTimer timer;
  timer.start();
  EXPECT_TRUE(Form.close());
  // Closing takes at least 100 ms even with no scan running.
  EXPECT_GE(timer.elapsed(), 100);
  EXPECT_FALSE(Form.isVisible());
}

TEST_F(MainFormTest, ClosingDuringAScanEndsTheCycleThenTheProgram) {
  std::vector<std::string> order;
  Form.SetMessageBox(
      [&](QWidget*, const QString& text) { order.push_back("message: " + text.toStdString()); });
  // Scheduled so the whole cycle runs inside exec(); the recorded order shows the close first
  // cancels the scan, lets the click's cycle finish, and only then ends the loop.
  QTimer::singleShot(0, [&] {
    DuringScan([&] { Form.close(); });
    Form.btnStart->click();
    order.push_back("cycle over");
  });
  QApplication::exec();
  order.push_back("program ends");
  EXPECT_THAT(order, ElementsAre("message: Scan was canceled", "cycle over", "program ends"));
  // Nothing was handled before the cancel.
  EXPECT_EQ(InboxSources().size(), 6u);
}

TEST(MessageBoxTest, RealBoxCarriesTheTitleNoIconAndOneOkButton) {
  QWidget owner;
  bool checked = false;
  QTimer poll;
  // ShowMessageBox blocks in the box's event loop, so a 10 ms timer inspects the box from there
  // and clicks its button to let the call return.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    poll.stop();
    EXPECT_EQ(box->windowTitle(), "Pairsweep");
    EXPECT_EQ(box->text(), "Deleted 2 emails.");
    EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->standardButton(box->buttons()[0]), QMessageBox::Ok);
    const QRect screen = box->screen()->availableGeometry();
    EXPECT_LE((box->frameGeometry().center() - screen.center()).manhattanLength(), 2);
    checked = true;
    QTest::mouseClick(box->buttons()[0], Qt::LeftButton);
  });
  poll.start(10);
  // Action 1 with a count of 2 gives the text checked above; the empty path plays no part in it.
  ShowMessageBox(&owner, ClosingMessage(1, 2, QString()));
  EXPECT_TRUE(checked);
}

// The line left of Start says which store Start acts on; with several it is a drop-down whose
// choice is the store the scan connects to. During the scan the bar takes its place.
TEST_F(MainFormTest, StartActsOnTheStoreTheWindowShows) {
  auto second = TMemoryStore::Create();
  const auto secondInbox = second->AddFolder("Inbox");
  for (const char16_t* source : {u"x", u"x"}) second->AddMessage(secondInbox, source);
  // Each choice holds a short label, a full text used as the tooltip, and a function that
  // registers its store when called; the second store has no other registration in this test.
  auto choice = [](const char* text, std::shared_ptr<TMemoryStore> store) {
    return TMainForm::TStoreChoice{text, QString(text) + " in full",
                                   [store] { return store->Register(); }};
  };
  auto none = TMemoryStore::Create();
  const TMainForm::TStoreChoice noStore = choice("No mail store found in ~/Maildir", none);
  // Force delete, so scanning the second store turns its two "x" messages into one.
  Form.SetItemIndex(1);

  Form.SetStores({choice("Maildir: ~/Maildir", Store), choice("mbsync: ~/Mail/work", second)},
                 noStore);
  EXPECT_TRUE(Form.cbStore->isVisible());
  EXPECT_FALSE(Form.lblStore->isVisible());
  EXPECT_EQ(Form.cbStore->currentText(), "Maildir: ~/Maildir") << "the first is preselected";
  EXPECT_EQ(Form.cbStore->itemData(1, Qt::ToolTipRole).toString(), "mbsync: ~/Mail/work in full");
  Form.cbStore->setCurrentIndex(1);
  std::optional<bool> lineDuringScan;
  // During the scan neither the drop-down nor the label shows; the progress bar takes their place.
  DuringScan([&] { lineDuringScan = Form.cbStore->isVisible() || Form.lblStore->isVisible(); });
  Form.btnStart->click();
  EXPECT_EQ(lineDuringScan, false);
  EXPECT_TRUE(Form.cbStore->isVisible());
  EXPECT_EQ(second->Folder(secondInbox).Messages.size(), 1u) << "the chosen store was scanned";
  EXPECT_EQ(InboxSources().size(), 6u) << "and no other";

  // With a single store the label replaces the drop-down, with the full text as its tooltip.
  Form.SetStores({choice("Maildir: ~/Maildir", Store)}, noStore);
  EXPECT_FALSE(Form.cbStore->isVisible());
  EXPECT_TRUE(Form.lblStore->isVisible());
  EXPECT_EQ(Form.lblStore->text(), "Maildir: ~/Maildir");
  EXPECT_EQ(Form.lblStore->toolTip(), "Maildir: ~/Maildir in full");

  Form.SetStores({}, noStore);
  EXPECT_EQ(Form.lblStore->text(), "No mail store found in ~/Maildir");
  Messages.clear();
  // With no store, Start uses the fallback choice, whose store is empty: a scan with nothing to
  // delete.
  Form.btnStart->click();
  EXPECT_THAT(Messages, ElementsAre("Deleted 0 emails."));
  EXPECT_EQ(Form.rGrpActivity->geometry(), QRect(8, 8, 340, 101)) << "the layout stays";
  EXPECT_EQ(Form.btnStart->geometry(), QRect(273, 115, 75, 25));
}

// The store refuses some removals: the count is what it confirmed, and a second sentence says
// how many stayed and why.
TEST_F(MainFormTest, RefusedRemovalsAddASentenceWithTheStoresReason) {
  // Of the three duplicate removals the second fails: two are confirmed and one stays, with the
  // store's failure text as the reason.
  Store->FailCall("DeleteMessage", 2, TFault::kFailStatus);
  Form.SetItemIndex(1);
  Form.btnStart->click();
  EXPECT_THAT(Messages, ElementsAre("Deleted 2 emails. 1 duplicate could not be removed: "
                                    "Unspecified error."));

  // Reasons are joined with "; " and closed with a full stop; nothing left in place gives no
  // sentence at all.
  scan::TScanHost::TLeftInPlace left{3, {"Read-only file system", "Permission denied"}};
  EXPECT_EQ(LeftInPlaceMessage(left),
            "3 duplicates could not be removed: Read-only file system; Permission denied.");
  EXPECT_EQ(LeftInPlaceMessage({}), "");
}

TEST(ProgramIconTest, WindowAndBoxesCarryTheIconDrawnInEverySize) {
  // Every size the program lists must exist as an image of exactly that size.
  for (const int size : kIconSizes) {
    const QImage drawn(QString(":/icons/%1x%1/pairsweep.png").arg(size));
    EXPECT_EQ(drawn.size(), QSize(size, size)) << size << " px";
  }
  // Both images are converted to one format so that equality compares pixels, not storage.
  const QImage small =
      QImage(":/icons/16x16/pairsweep.png").convertToFormat(QImage::Format_ARGB32_Premultiplied);
  TMainForm form;
  QMessageBox box;
  for (const QWidget* window : {static_cast<QWidget*>(&form), static_cast<QWidget*>(&box)}) {
    const QImage shown = window->windowIcon()
                             .pixmap(QSize(16, 16))
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(shown, small) << window->metaObject()->className();
  }
}

TEST(ClosingMessageTest, TextsByAction) {
  // Action 0 ignores the path argument; the count is never made singular, as "1 emails" below
  // shows.
  EXPECT_EQ(ClosingMessage(0, 5, "x"), "Moved to \"Delete Items\" folder 5 emails.");
  EXPECT_EQ(ClosingMessage(1, 0, "x"), "Deleted 0 emails.");
  EXPECT_EQ(ClosingMessage(2, 7, "/home/u/Mail Ablage"),
            "Moved to /home/u/Mail Ablage folder 7 emails.");
  // Characters that a format string would interpret pass through unchanged.
  EXPECT_EQ(ClosingMessage(2, 1, "/tmp/%d%s"), "Moved to /tmp/%d%s folder 1 emails.");
}

}  // namespace
}  // namespace pairsweep::app
