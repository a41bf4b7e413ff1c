// TMainForm: the program's one window. It offers the choice of what to do with duplicates, one
// button that starts a scan and, while the scan runs, cancels it, and a progress bar shown only
// during a scan. It is the scan's host: its progress bar, its event pump and its stop request.
//
// Two states: idle (choice enabled, "Start", bar hidden) and scanning (choice disabled, "Cancel"
// wired to StopScan, bar shown, busy cursor). In the idle state the place of the bar shows which
// store Start acts on: a line for one store or none, a drop-down for several. Everything runs on
// the GUI thread; the handlers that run nested inside the scan's pumps (Cancel, closing the window)
// only set the stop request.
#pragma once

#include <QMetaObject>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "scan/StoreScan.h"
#include "store/Registration.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace pairsweep::app {

class TMainForm : public QWidget, public scan::TScanHost {
  Q_OBJECT

 public:
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  // Asks for the export directory: the chosen path, or nothing when the user cancels.
  // Replaceable so that tests answer it instead of a person.
  using TFolderPicker = std::function<std::optional<QString>(QWidget* owner, const QString& title)>;
  // Shows a closing message and returns once it has been dismissed. Replaceable for tests.
  using TMessageBox = std::function<void(QWidget* owner, const QString& text)>;
  void SetFolderPicker(TFolderPicker picker) { FFolderPicker = std::move(picker); }
  void SetMessageBox(TMessageBox box) { FMessageBox = std::move(box); }

  // A store that Start can act on: what the window shows of it, and how to make it the store the
  // scan connects to.
  struct TStoreChoice {
    QString Text;     // its kind and its path, "~" for the home directory
    QString ToolTip;  // the full path
    std::function<store::TRegistration()> Register;
  };
  // The stores to offer, the first preselected; `none` stands for them when there are none (its
  // text says so). Without a call, Start scans whatever store is registered already.
  void SetStores(std::vector<TStoreChoice> stores, TStoreChoice none);

  // The selected item of rGrpActivity: a scan::TDuplicateAction.
  int ItemIndex() const;
  void SetItemIndex(int index);
  bool StopRequested() const { return FStopRequested; }

  QGroupBox* rGrpActivity;
  QPushButton* btnStart;
  QProgressBar* pbarScan;
  QLabel* lblStore;    // one store, or none
  QComboBox* cbStore;  // several stores

 public slots:
  // One whole Start/Cancel cycle: scanning state, the scan, the closing message, idle again. An
  // error ends the cycle in the idle state and goes to the crash reporter from here.
  void btnStartClick();
  void StopScan() { scan::TScanHost::StopScan(); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  scan::IProgressBar& ScanProgressBar() override;
  void ProcessMessages() override;

 private:
  class TProgress;

  // Asks a running scan to stop, waits 100 ms, handles what is pending; never refuses the close.
  void FormCloseQuery(QObject* sender, bool& canClose);
  // The cycle btnStartClick runs, from the scanning state back to the idle one; errors pass.
  void RunStartCycle();
  // Makes `handler` the one click handler of btnStart.
  void SetStartHandler(void (TMainForm::*handler)());
  void RestoreIdleState();
  // Shows the line or drop-down of stores, or hides it for the bar.
  void ShowStoreLine(bool visible);

  QButtonGroup* FActions;
  std::unique_ptr<TProgress> FProgress;
  QMetaObject::Connection FStartConnection;
  std::vector<TStoreChoice> FStores;
  std::optional<TStoreChoice> FNoStore;
  TFolderPicker FFolderPicker;
  TMessageBox FMessageBox;
  bool FShownOnce = false;
};

// The texts the user reads at the end of a cycle, by action.
QString ClosingMessage(int itemIndex, std::int32_t count, const QString& directory);

// The sentence that follows the closing message when the store refused to remove some
// duplicates: how many, and the store's reasons ("3 duplicates could not be removed: Read-only
// file system."). Empty when none was refused.
QString LeftInPlaceMessage(const scan::TScanHost::TLeftInPlace& left);

// Shows `text` modally over `owner`: captioned with the application title, no icon, one OK
// button, centred on the screen.
void ShowMessageBox(QWidget* owner, const QString& text);

}  // namespace pairsweep::app
