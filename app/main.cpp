// Pairsweep: finds and removes duplicate messages in the user's mail store.
#include <cstdio>
#include <memory>

#include "app/Application.h"
#include "app/DisplayCheck.h"
#include "app/MainUnit.h"
#include "crashreport/CrashReporter.h"
#include "store/maildir/MaildirServer.h"

int main(int argc, char** argv) {
  // Without a display there is no window and nothing to report.
  if (const std::string missing = pairsweep::app::MissingDisplay(argc, argv); !missing.empty()) {
    std::fprintf(stderr, "%s\n", pairsweep::app::NoDisplayLine(missing).c_str());
    return 1;
  }
  // Before anything else, so that every error from here on is reported.
  pairsweep::crashreport::Install(argc, argv);
  std::unique_ptr<pairsweep::app::TPairsweepApplication> application;
  {
    pairsweep::app::TDisplayGuard displayGuard;
    application = std::make_unique<pairsweep::app::TPairsweepApplication>(argc, argv);
  }
  // The store server the scan connects to: the user's Maildir.
  auto storeServer = pairsweep::store::maildir::RegisterMaildirServer();
  pairsweep::app::TMainForm mainForm;
  mainForm.show();
  return application->exec();
}
