/*
 * Builds the main window and runs its Start/Cancel cycle. The constructor lays out the action
 * choice, the Start button and a progress bar that shares its place with the store line or
 * drop-down. btnStartClick runs RunStartCycle, which switches to the scanning state, registers the
 * chosen store, runs ScanStore for the chosen action, and shows the closing message. A scope guard
 * then restores the idle state. During the scan, TProgress adapts pbarScan for the scan, and
 * ProcessMessages lets Cancel and closing the window reach StopScan.
 */
#include "app/MainUnit.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QEventLoopLocker>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStringList>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>

#include "app/Application.h"
#include "app/ForceDirectories.h"

namespace pairsweep::app {
namespace {

// Title of the export directory picker, passed to FFolderPicker.
constexpr char kPickerTitle[] = "Where store duplicate emails?";

// Places a top-level window in the middle of its screen; a window manager may not.
void CenterOnScreen(QWidget* window) {
  // Prefers the window's own screen, falling back to the primary one; with neither, the window
  // stays where it is.
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect frame = window->frameGeometry();
  // A 356×148 frame on a screen whose available centre is (960, 540) moves to (782, 466).
  window->move(screen->availableGeometry().center() -
               QPoint(frame.width() / 2, frame.height() / 2));
}

class TCenteredMessageBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    // Runs after the base handler on every show, so a message box is centred each time it appears.
    CenterOnScreen(this);
  }
};

std::optional<QString> PickFolder(QWidget* owner, const QString& title) {
  // The home directory, not wherever the program happened to be started from.
  const QString directory =
      QFileDialog::getExistingDirectory(owner, title, QDir::homePath(), QFileDialog::ShowDirsOnly);
  // An empty result means the dialog was cancelled.
  if (directory.isEmpty()) return std::nullopt;
  return directory;
}

}  // namespace

// pbarScan as the scan sees it: the minimum stays 0 and a position is held within the range.
class TMainForm::TProgress final : public scan::IProgressBar {
 public:
  explicit TProgress(QProgressBar* bar) : FBar(bar) {}
  // A negative maximum becomes 0, so the range never inverts.
  void SetMax(std::int32_t max) override { FBar->setRange(0, std::max(max, 0)); }
  void SetPosition(std::int32_t position) override {
    // With range 0..10, 15 shows as 10 and −3 as 0.
    FBar->setValue(std::clamp(position, FBar->minimum(), FBar->maximum()));
  }
  // QProgressBar reports minimum − 1 before any value is set; the scan sees that as 0.
  std::int32_t Position() const override { return std::max(FBar->value(), FBar->minimum()); }

 private:
  QProgressBar* FBar;
};

// itemIndex is a button id of FActions; any other id gives an empty text. For example,
// daForceDelete with 3 gives "Deleted 3 emails.".
QString ClosingMessage(int itemIndex, std::int32_t count, const QString& directory) {
  switch (itemIndex) {
    case scan::daMoveToDeleted:
      return QString::asprintf("Moved to \"Delete Items\" folder %d emails.", count);
    case scan::daForceDelete:
      return QString::asprintf("Deleted %d emails.", count);
    case scan::daMoveToFolder:
      return QString::asprintf("Moved to %s folder %d emails.", directory.toUtf8().constData(),
                               count);
  }
  return {};
}

QString LeftInPlaceMessage(const scan::TScanHost::TLeftInPlace& left) {
  // Zero or a negative count adds nothing to the closing message.
  if (left.Count <= 0) return {};
  QStringList reasons;
  for (const std::string& reason : left.Reasons) reasons << QString::fromStdString(reason);
  return QString("%1 %2 could not be removed: %3.")
      .arg(left.Count)
      .arg(left.Count == 1 ? "duplicate" : "duplicates")
      .arg(reasons.join("; "));
}

void ShowMessageBox(QWidget* owner, const QString& text) {
  TCenteredMessageBox box(owner);
  box.setWindowTitle(QString::fromUtf8(kApplicationTitle));
  box.setIcon(QMessageBox::NoIcon);
  box.setText(text);
  box.setStandardButtons(QMessageBox::Ok);
  // exec runs a nested event loop and returns only once OK is pressed.
  box.exec();
}

// The hints give a title, system menu, minimise and close button, but no maximise button; together
// with the fixed size, the window cannot be resized.
TMainForm::TMainForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      FFolderPicker(PickFolder),
      FMessageBox(ShowMessageBox) {
  setObjectName("MainForm");
  setWindowTitle(QString::fromUtf8(kApplicationTitle));
  QFont font("Tahoma");
  font.setPointSize(8);
  setFont(font);
  setFixedSize(356, 148);

  rGrpActivity = new QGroupBox(" What to do with duplicate emails? ", this);
  rGrpActivity->setObjectName("rGrpActivity");
  rGrpActivity->setGeometry(8, 8, 340, 101);
  FActions = new QButtonGroup(this);
  // One column, the items spread evenly over the group below its caption.
  auto* column = new QVBoxLayout(rGrpActivity);
  column->setContentsMargins(8, 2, 8, 2);
  column->setSpacing(0);
  const char* const items[] = {"Move to Deleted Items", "Force delete", "Move to explorer folder"};
  // Button id i is the index that ItemIndex returns, so the order of `items` must follow
  // scan::TDuplicateAction.
  for (int i = 0; i < 3; ++i) {
    auto* item = new QRadioButton(items[i], rGrpActivity);
    item->setObjectName(QString("rGrpActivityItem%1").arg(i));
    column->addWidget(item, 1);
    FActions->addButton(item, i);
  }
  // Preselects the first action, so a checked item exists from the start.
  SetItemIndex(0);

  btnStart = new QPushButton("Start", this);
  btnStart->setObjectName("btnStart");
  btnStart->setGeometry(273, 115, 75, 25);

  pbarScan = new QProgressBar(this);
  pbarScan->setObjectName("pbarScan");
  // The bar, the label and the drop-down share one place at the bottom left; only one of them is
  // visible at a time.
  pbarScan->setGeometry(8, 119, 249, 17);
  pbarScan->setTextVisible(false);
  pbarScan->hide();
  FProgress = std::make_unique<TProgress>(pbarScan);

  lblStore = new QLabel(this);
  lblStore->setObjectName("lblStore");
  lblStore->setGeometry(8, 119, 249, 17);
  lblStore->hide();
  cbStore = new QComboBox(this);
  cbStore->setObjectName("cbStore");
  cbStore->setGeometry(8, 115, 249, 25);
  cbStore->hide();

  setTabOrder(FActions->button(2), btnStart);
  // Start begins as the cycle's trigger; RunStartCycle rewires it to StopScan.
  SetStartHandler(&TMainForm::btnStartClick);
}

TMainForm::~TMainForm() = default;

void TMainForm::SetStores(std::vector<TStoreChoice> stores, TStoreChoice none) {
  FStores = std::move(stores);
  FNoStore = std::move(none);
  cbStore->clear();
  for (const TStoreChoice& store : FStores) {
    cbStore->addItem(store.Text);
    cbStore->setItemData(cbStore->count() - 1, store.ToolTip, Qt::ToolTipRole);
  }
  // Shows the first store, or the "none" choice when the list is empty.
  const TStoreChoice& shown = FStores.empty() ? *FNoStore : FStores.front();
  // The full text may not fit: it is elided (a path in its middle, where it says least), and the
  // tool tip holds all of it.
  lblStore->setText(lblStore->fontMetrics().elidedText(
      shown.Text, FStores.empty() ? Qt::ElideRight : Qt::ElideMiddle, lblStore->width()));
  lblStore->setToolTip(shown.ToolTip);
  ShowStoreLine(true);
}

void TMainForm::ShowStoreLine(bool visible) {
  const bool several = FStores.size() > 1;
  // The label shows only after SetStores, for zero or one store; the drop-down shows for two or
  // more. Without SetStores, neither is shown.
  lblStore->setVisible(visible && FNoStore && !several);
  cbStore->setVisible(visible && several);
}

// −1 when no item is checked.
int TMainForm::ItemIndex() const { return FActions->checkedId(); }

void TMainForm::SetItemIndex(int index) {
  // An id with no button leaves the selection as it is.
  if (auto* button = FActions->button(index)) button->setChecked(true);
}

void TMainForm::SetStartHandler(void (TMainForm::*handler)()) {
  // Dropping the previous connection keeps exactly one handler on the button; otherwise Cancel
  // would also start a new cycle.
  disconnect(FStartConnection);
  FStartConnection = connect(btnStart, &QPushButton::clicked, this, handler);
}

void TMainForm::btnStartClick() {
  // Closing the window during the cycle must not end the program before the cycle has ended.
  QEventLoopLocker keepRunning;
  // The edge of the handler: an error must not unwind through the signal emission that called it.
  try {
    RunStartCycle();
  } catch (...) {
    TPairsweepApplication::ReportError(std::current_exception());
  }
}

void TMainForm::RunStartCycle() {
  rGrpActivity->setEnabled(false);
  btnStart->setText("Cancel");
  SetStartHandler(&TMainForm::StopScan);
  ShowStoreLine(false);
  pbarScan->show();
  QApplication::setOverrideCursor(Qt::WaitCursor);

  // The idle state comes back however the cycle ends, an error included.
  struct TIdleAgain {
    TMainForm* Form;
    ~TIdleAgain() { Form->RestoreIdleState(); }
  } idleAgain{this};

  // The chosen store is the one the scan connects to, for this cycle.
  store::TRegistration storeServer;
  if (FNoStore) {
    // currentIndex is −1 for an empty drop-down and is then taken as 0; the index is used only
    // when FStores is non-empty.
    const int chosen = std::max(cbStore->currentIndex(), 0);
    storeServer = FStores.empty() ? FNoStore->Register() : FStores[chosen].Register();
  }

  std::int32_t count = 0;
  QString directory;
  switch (ItemIndex()) {
    case scan::daMoveToDeleted:
      // u"" passes no target folder for the actions that do not move messages to a directory.
      count = ScanStore(scan::daMoveToDeleted, u"");
      break;
    case scan::daForceDelete:
      count = ScanStore(scan::daForceDelete, u"");
      break;
    case scan::daMoveToFolder:
      // When the picker is cancelled, no scan runs; count stays 0 and directory stays empty.
      if (std::optional<QString> chosen = FFolderPicker(this, QString::fromUtf8(kPickerTitle))) {
        directory = *chosen;
        // Creates the directory and any missing parents before the scan writes into it.
        if (!DirectoryExists(directory.toStdString())) ForceDirectories(directory.toStdString());
        count = ScanStore(scan::daMoveToFolder, directory.toStdU16String());
      }
      break;
  }
  QString text =
      count < 0 ? QString("Scan was canceled") : ClosingMessage(ItemIndex(), count, directory);
  if (const QString left = LeftInPlaceMessage(LeftInPlace()); !left.isEmpty()) text += " " + left;
  // Shown while the form is still in the scanning state; the idle state returns only after the box
  // is dismissed.
  FMessageBox(this, text);
}

void TMainForm::RestoreIdleState() {
  // Pops the wait cursor pushed in RunStartCycle; each push needs exactly one pop.
  QApplication::restoreOverrideCursor();
  pbarScan->hide();
  ShowStoreLine(true);
  SetStartHandler(&TMainForm::btnStartClick);
  btnStart->setText("Start");
  rGrpActivity->setEnabled(true);
}

void TMainForm::FormCloseQuery(QObject*, bool&) {
  // Called whether or not a scan is running.
  StopScan();
  QThread::msleep(100);
  QCoreApplication::processEvents();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  bool canClose = true;
  // FormCloseQuery leaves canClose true, so the close is accepted.
  FormCloseQuery(this, canClose);
  if (canClose) {
    event->accept();
  } else {
    event->ignore();
  }
}

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Centres only on the first show, so a window shown again keeps where the user put it.
  if (!std::exchange(FShownOnce, true)) CenterOnScreen(this);
}

scan::IProgressBar& TMainForm::ScanProgressBar() { return *FProgress; }

// Called by the scan between steps, so that Cancel clicks and close requests are handled during a
// long scan.
void TMainForm::ProcessMessages() { QCoreApplication::processEvents(); }

}  // namespace pairsweep::app
