/*
 * Builds the three dialogs declared in the header from the texts and switches in settings. The
 * wait box is non-modal. The error box ends through done() with a TResult code from Continue,
 * Restart or Close, while Send and Show only emit signals and leave it open. The viewer shows the
 * report with one OK button. The error box's details and the viewer both show the report through
 * ReportField.
 */
#include "crashreport/ErrorBox.h"

#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "crashreport/Settings.h"

namespace pairsweep::crashreport {
namespace {

// A read-only field with no wrapping and a fixed-width font, so the report's padded field names
// and hex columns stay aligned. The field is owned by `parent`.
QPlainTextEdit* ReportField(const QString& text, QWidget* parent) {
  auto* field = new QPlainTextEdit(text, parent);
  field->setReadOnly(true);
  field->setLineWrapMode(QPlainTextEdit::NoWrap);
  field->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  return field;
}

}  // namespace

TWaitBox::TWaitBox(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(settings::PlWaitTitle));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QString::fromUtf8(settings::PlWaitText), this));
  // Non-modal, so once shown it does not block input to the program's other windows while the
  // report is built.
  setModal(false);
}

TErrorBox::TErrorBox(const QString& appName, const QString& cause, const QString& reportText,
                     QWidget* parent)
    : QDialog(parent) {
  // replace() substitutes every "%appname%" in the setting's text; a title without one is used as
  // it stands.
  setWindowTitle(QString::fromUtf8(settings::TitleBar).replace("%appname%", appName));
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32));
  lblMessage = new QLabel(QString::fromUtf8(settings::ExceptMsg), this);
  lblCause = new QLabel(cause, this);
  // Plain text keeps markup in an exception message from being rendered; being selectable lets the
  // user copy it.
  lblCause->setTextFormat(Qt::PlainText);
  lblCause->setWordWrap(true);
  lblCause->setTextInteractionFlags(Qt::TextSelectableByMouse);

  // Every button has autoDefault off, so focus alone never makes a button the one Enter presses;
  // only btnContinue is made default below.
  const auto button = [this](const char* text, bool visible) {
    auto* b = new QPushButton(QString::fromUtf8(text), this);
    b->setVisible(visible);
    b->setAutoDefault(false);
    b->setFlat(settings::UglyBtns);
    return b;
  };
  btnSend = button(settings::SendBtnTxt, settings::SendBtnVis);
  btnShow = button(settings::ShowBtnTxt, settings::ShowBtnVis);
  btnContinue = button(settings::ContinueBtnTxt, settings::ContinueBtnVis);
  btnRestart = button(settings::RestartBtnTxt, settings::RestartBtnVis);
  btnClose = button(settings::CloseBtnTxt, settings::CloseBtnVis);
  btnSave = button(settings::SaveBtnTxt, settings::SaveBtnVis);
  btnPrint = button(settings::PrintBtnTxt, settings::PrintBtnVis);
  btnContinue->setDefault(true);

  grpDetails = new QGroupBox(QString::fromUtf8(settings::DetailsBtnTxt), this);
  grpDetails->setCheckable(true);
  // Unchecking a checkable QGroupBox only disables its children, so memDetails is also hidden
  // here; the toggled connection then keeps its visibility in step with the check box.
  grpDetails->setChecked(false);
  memDetails = ReportField(reportText, grpDetails);
  memDetails->setVisible(false);
  memDetails->setMinimumSize(560, 260);
  (new QVBoxLayout(grpDetails))->addWidget(memDetails);
  connect(grpDetails, &QGroupBox::toggled, memDetails, &QWidget::setVisible);

  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->addWidget(lblMessage);
  texts->addWidget(lblCause);
  texts->addStretch();
  top->addLayout(texts, 1);
  auto* buttons = new QVBoxLayout;
  for (QPushButton* b : {btnSend, btnShow, btnContinue, btnRestart, btnClose, btnSave, btnPrint}) {
    buttons->addWidget(b);
  }
  buttons->addStretch();
  top->addLayout(buttons);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(grpDetails);

  // Only Continue, Restart and Close call done(). Escape or the window's close button end exec()
  // with QDialog::Rejected, 0, which matches no TResult value.
  connect(btnSend, &QPushButton::clicked, this, &TErrorBox::SendRequested);
  connect(btnShow, &QPushButton::clicked, this, &TErrorBox::ShowRequested);
  connect(btnContinue, &QPushButton::clicked, this, [this] { done(kContinue); });
  connect(btnRestart, &QPushButton::clicked, this, [this] { done(kRestart); });
  connect(btnClose, &QPushButton::clicked, this, [this] { done(kClose); });
}

// Replaces all of the details text; whether the details are unfolded is left as it is.
void TErrorBox::SetReportText(const QString& text) { memDetails->setPlainText(text); }

TReportViewer::TReportViewer(const QString& title, const QString& reportText, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(title);
  memReport = ReportField(reportText, this);
  memReport->setMinimumSize(640, 420);
  btnOk = new QPushButton(QString::fromUtf8(settings::OkBtnTxt), this);
  btnOk->setDefault(true);
  // OK accepts, so exec() returns QDialog::Accepted.
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(memReport);
  layout->addWidget(btnOk, 0, Qt::AlignRight);
}

}  // namespace pairsweep::crashreport
