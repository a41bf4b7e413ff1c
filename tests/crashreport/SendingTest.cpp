#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <fstream>

#include "crashreport/ErrorBox.h"
#include "crashreport/Mailer.h"
#include "crashreport/SendAssistant.h"
#include "base/Errors.h"
#include "tests/crashreport/EnvGuard.h"
#include "tests/crashreport/ReporterFixture.h"

namespace pairsweep::crashreport {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class SendingTest : public TReporterTest {
 protected:
  // A stand-in for xdg-email or xdg-open: it writes its arguments, one a line, to "<name>.args",
  // copies the files it is to attach to "<name>.attached/0", "1", ... in order, and exits with
  // `exitCode`. PATH holds nothing but these stand-ins.
  void FakeProgram(const char* name, int exitCode) {
    // `$0` in the script is this file's own path, so "<name>.args" and "<name>.attached" land
    // beside it in Bin.
    const fs::path file = Bin.Path() / name;
    std::ofstream script(file);
    script
        << "#!/bin/sh\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
           "/bin/mkdir -p \"$0.attached\"\n"
           "n=0; last=\n"
           "for a in \"$@\"; do\n"
           "  if [ \"$last\" = --attach ]; then /bin/cp \"$a\" \"$0.attached/$n\"; n=$((n+1)); fi\n"
           "  last=$a\n"
           "done\n"
           "exit "
        << exitCode << "\n";
    script.close();
    // owner_all gives the owner read, write and execute, which the shell needs to run the script
    // through PATH.
    fs::permissions(file, fs::perms::owner_all);
  }
  std::vector<std::string> Arguments(const char* name) const {
    return Lines(ReadFile(Bin.Path() / (std::string(name) + ".args")));
  }
  // The index follows the order of the `--attach` arguments, counted from 0 by the script.
  fs::path Attached(int index) const {
    return Bin.Path() / "xdg-email.attached" / std::to_string(index);
  }

  // Answers the error box with "send bug report", the assistant with a contact and details,
  // waits for the send to end and continues the application.
  void SendThroughTheBox() {
    // The spy is made before the click so a Finished emitted during the send is not missed; if it
    // never comes, qWaitFor times out and Sent stays empty.
    Answers.push_back([this](QDialog& dialog) {
      auto& box = dynamic_cast<TErrorBox&>(dialog);
      QSignalSpy finished(&Reporter.Mailer(), &TReportMailer::Finished);
      box.btnSend->click();
      EXPECT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }));
      // Finished's first argument is read as whether the send succeeded.
      if (!finished.isEmpty()) Sent = finished.front().front().toBool();
      box.btnContinue->click();
      return box.result();
    });
    // The details are filled in after the first Continue and a third Continue ends the assistant;
    // the contact and details lines checked in the report come from these values.
    Answers.push_back([](QDialog& dialog) {
      auto& assistant = dynamic_cast<TSendAssistant&>(dialog);
      assistant.edtName->setText("Ada");
      assistant.edtEmail->setText("ada@example.org");
      assistant.btnContinue->click();
      assistant.memDetails->setPlainText("pressed Start");
      assistant.btnContinue->click();
      assistant.btnContinue->click();
      return assistant.result();
    });
  }

  testing::TTempDir Bin;
  // Members are built in declaration order, so Bin exists before PATH is set to its path.
  TEnvGuard Path{"PATH", Bin.Path().string()};
  std::optional<bool> Sent;
};

TEST_F(SendingTest, MailClientGetsTheReportTheSavedFileAndTheScreenshot) {
  // A report already in the report file, so the test can see it attached unchanged and still first
  // in the file afterwards.
  const std::string older = std::string(kReportStart) + "older report\n\n";
  std::ofstream(ReportFile()) << older;
  FakeProgram("xdg-email", 0);
  FakeProgram("xdg-open", 0);
  TShownWindows shown;
  QSignalSpy steps(&Reporter.Mailer(), &TReportMailer::Step);
  SendThroughTheBox();

  Reporter.Handle(Raised([] { throw EInOutError("Cannot create file \"x\"."); }));
  EXPECT_EQ(Sent, true);
  EXPECT_THAT(shown.Titles, ElementsAre("Information", "Sending bug report..."));
  std::vector<QString> texts;
  for (const QList<QVariant>& step : steps) texts.push_back(step.front().toString());
  EXPECT_THAT(texts, ElementsAre("Preparing attachments...", "Setting fields...", "Sending mail...",
                                 "Finalizing..."));

  const QString folder = Reporter.Mailer().AttachmentFolder();
  const std::string report = (folder + "/bugreport.txt").toStdString();
  const std::string screenshot = (folder + "/screenshot.png").toStdString();
  // Three attachments in this order: the fresh report, the saved report file, then the screenshot,
  // with the recipient as the last argument.
  EXPECT_THAT(
      Arguments("xdg-email"),
      ElementsAre("--utf8", "--subject", "Pairsweep bug report", "--body",
                  "please find the bug report attached", "--attach", report, "--attach",
                  ReportFile().string(), "--attach", screenshot, "bugreports@pairsweep.example"));
  const std::string attached = ReadFile(Attached(0));
  EXPECT_THAT(attached, HasSubstr("\ncontact name       : Ada\n"));
  EXPECT_THAT(attached, HasSubstr("\ncontact email      : ada@example.org\n"));
  EXPECT_THAT(attached, HasSubstr("\nerror details:\n  pressed Start\n"));
  // rfind(x, 0) == 0 is a starts-with check on the copied file.
  EXPECT_EQ(ReadFile(Attached(1)).rfind(older, 0), 0u) << "the saved report file as it was";
  EXPECT_EQ(QImage(QString::fromStdString(Attached(2).string()), "PNG").depth(), 8);
  EXPECT_FALSE(fs::exists(Bin.Path() / "xdg-open.args")) << "no mailto: link after a send";
  EXPECT_FALSE(fs::exists(folder.toStdString())) << "the attachments outlive the send";

  // The mail client cannot say whether the mail went out: the report file stays, with this report.
  const std::string saved = SavedText();
  EXPECT_EQ(saved.rfind(older, 0), 0u);
  // Two reports: the older one written above and the one this send added.
  EXPECT_EQ(SavedReports(), 2u);
  EXPECT_THAT(saved, HasSubstr("\ncontact email      : ada@example.org\n"));
}

// A status of 3 from xdg-email makes the mailer fall back to a single mailto link for xdg-open,
// and the send still counts as done.
TEST_F(SendingTest, MailtoLinkThroughXdgOpenWhenTheMailClientFails) {
  FakeProgram("xdg-email", 3);
  FakeProgram("xdg-open", 0);
  SendThroughTheBox();
  Reporter.Handle(Raised([] { throw EInOutError("Cannot create file \"x\"."); }));
  EXPECT_EQ(Sent, true);
  const std::vector<std::string> arguments = Arguments("xdg-open");
  ASSERT_EQ(arguments.size(), 1u);
  // StrictMode rejects malformed percent-encoding, so the link must be well formed to pass.
  const QUrl link(QString::fromStdString(arguments.front()), QUrl::StrictMode);
  EXPECT_EQ(link.scheme(), "mailto");
  EXPECT_EQ(link.path(), "bugreports@pairsweep.example");
  // Fully decoded, so the checks below compare plain text rather than escapes.
  const std::string query = link.query(QUrl::FullyDecoded).toStdString();
  EXPECT_THAT(query, HasSubstr("subject=Pairsweep bug report"));
  EXPECT_THAT(query, HasSubstr("please find the bug report attached"));
  EXPECT_THAT(query, HasSubstr("contact email"));
  EXPECT_FALSE(fs::exists(Reporter.Mailer().AttachmentFolder().toStdString()));
}

// How xdg-email and xdg-open fare: absent (nullopt) or ending with a status.
struct TFailedSend {
  const char* Name;
  std::optional<int> Email;
  std::optional<int> Open;
  // Failure output and test names show only the case's name.
  friend void PrintTo(const TFailedSend& send, std::ostream* os) { *os << send.Name; }
};

class SendFailureTest : public SendingTest, public ::testing::WithParamInterface<TFailedSend> {};

TEST_P(SendFailureTest, SorryWhenNeitherWayReachesAMailProgram) {
  if (GetParam().Email) FakeProgram("xdg-email", *GetParam().Email);
  if (GetParam().Open) FakeProgram("xdg-open", *GetParam().Open);
  SendThroughTheBox();
  QString message;
  // A third answer, after the box and assistant answers, for the apology message box.
  Answers.push_back([&](QDialog& dialog) {
    auto& box = dynamic_cast<QMessageBox&>(dialog);
    message = box.text();
    return int(QMessageBox::Ok);
  });
  Reporter.Handle(Raised([] { throw EInOutError("Cannot create file \"x\"."); }));
  EXPECT_EQ(Sent, false);
  EXPECT_EQ(message, "Sorry, sending the bug report didn't work.");
  // After a failed send exactly one report is in the file.
  EXPECT_EQ(SavedReports(), 1u) << "the report is saved";
  EXPECT_FALSE(fs::exists(Reporter.Mailer().AttachmentFolder().toStdString()));
}

// Status 3 is what both say when they find no program for the mail.
INSTANTIATE_TEST_SUITE_P(Ways, SendFailureTest,
                         ::testing::Values(TFailedSend{"NeitherProgram", {}, {}},
                                           TFailedSend{"BothFindNoMailProgram", 3, 3},
                                           TFailedSend{"OnlyXdgOpenAndItFails", {}, 3}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace pairsweep::crashreport
