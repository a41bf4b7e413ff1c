#include "crashreport/Mailer.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "crashreport/Settings.h"

namespace pairsweep::crashreport {
namespace {

// A mailto: link carries no attachments, so the report goes into the text, up to a length that
// desktops still pass on.
constexpr int kMailtoReportLimit = 16000;
// How long xdg-email or xdg-open may take to hand the mail over.
constexpr int kClientWaitMs = 60000;

// Runs `program` from PATH and waits for it to end; true when it ended by itself with status 0.
// xdg-email and xdg-open end with a status other than 0 when they find no program for the mail.
bool RunToTheEnd(const char* name, const QStringList& arguments) {
  const QString program = QStandardPaths::findExecutable(QString::fromUtf8(name));
  if (program.isEmpty()) return false;
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForStarted() || !process.waitForFinished(kClientWaitMs)) return false;
  return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Runs on the worker thread: attachments, then the mail client. Returns whether it took the mail.
bool SendThroughMailClient(const TMail& mail, const QString& folder, TReportMailer& mailer) {
  emit mailer.Step(QString::fromUtf8(settings::PrepAttMsg));
  QStringList attachments;
  const QString report = folder + "/" + QString::fromUtf8(settings::BugRepSendAs);
  QFile reportFile(report);
  if (!reportFile.open(QIODevice::WriteOnly)) return false;
  reportFile.write(mail.ReportText.toUtf8());
  reportFile.close();
  if (settings::AttachBugRep) attachments << report;
  if (settings::AttachBugRepFile && !mail.SavedReportFile.isEmpty() &&
      QFile::exists(mail.SavedReportFile)) {
    attachments << mail.SavedReportFile;
  }
  if (!mail.Screenshot.isNull()) {
    const QString shot = folder + "/" + QString::fromUtf8(settings::ScrShotSendAs);
    if (mail.Screenshot.save(shot, "PNG")) attachments << shot;
  }

  emit mailer.Step(QString::fromUtf8(settings::FieldMsg));
  QStringList arguments{"--utf8", "--subject", mail.Subject, "--body", mail.Body};
  for (const QString& file : attachments) arguments << "--attach" << file;
  arguments << mail.Recipient;

  emit mailer.Step(QString::fromUtf8(settings::SendMailMsg));
  if (!RunToTheEnd("xdg-email", arguments)) return false;
  emit mailer.Step(QString::fromUtf8(settings::SendFinalMsg));
  return true;
}

}  // namespace

QString MailtoLink(const TMail& mail) {
  QUrl url;
  url.setScheme("mailto");
  url.setPath(mail.Recipient);
  QUrlQuery query;
  query.addQueryItem("subject", QString(QUrl::toPercentEncoding(mail.Subject)));
  query.addQueryItem("body", QString(QUrl::toPercentEncoding(
                                 mail.Body + "\n\n" + mail.ReportText.left(kMailtoReportLimit))));
  url.setQuery(query);
  return url.toString(QUrl::FullyEncoded);
}

TReportMailer::TReportMailer(QObject* parent) : QObject(parent) {}

TReportMailer::~TReportMailer() { Wait(); }

void TReportMailer::Send(TMail mail) {
  if (Busy()) return;
  FAttachments = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/pairsweep-report-XXXXXX");
  FAttachmentFolder = FAttachments->isValid() ? FAttachments->path() : QString();
  const QString path = FAttachmentFolder;
  FWorker = QThread::create([this, mail, path] {
    bool sent =
        settings::MailViaMapi && !path.isEmpty() && SendThroughMailClient(mail, path, *this);
    // Qt's own way to a mailto: link starts xdg-open and reports success once it has started, not
    // whether it found a mail program; only xdg-open's status says so.
    if (!sent && settings::MailViaMailto) sent = RunToTheEnd("xdg-open", {MailtoLink(mail)});
    QMetaObject::invokeMethod(
        this, [this, sent] { WorkerDone(sent); }, Qt::QueuedConnection);
  });
  FWorker->start();
}

void TReportMailer::WorkerDone(bool sent) {
  FWorker->wait();
  delete FWorker;
  FWorker = nullptr;
  FAttachments.reset();
  emit Finished(sent);
}

void TReportMailer::Wait() {
  if (!Busy()) return;
  QEventLoop loop;
  connect(this, &TReportMailer::Finished, &loop, &QEventLoop::quit);
  loop.exec();
}

TSendProgressBox::TSendProgressBox(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(settings::SendBoxTitle));
  lblStep = new QLabel(QString::fromUtf8(settings::PrepAttMsg), this);
  auto* bar = new QProgressBar(this);
  bar->setRange(0, 0);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblStep);
  layout->addWidget(bar);
  setMinimumWidth(320);
}

void TSendProgressBox::SetStep(const QString& text) { lblStep->setText(text); }

}  // namespace pairsweep::crashreport
