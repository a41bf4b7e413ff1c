// Pairsweep: finds and removes duplicate messages in the user's mail store.
#include <cstdio>
#include <memory>

#include "app/Application.h"
#include "app/DisplayCheck.h"
#include "app/MainUnit.h"
#include "app/StoreChoices.h"
#include "crashreport/CrashReporter.h"

int main(int argc, char** argv) {
  using namespace pairsweep;
  // Without a display there is no window and nothing to report.
  if (const std::string missing = app::MissingDisplay(argc, argv); !missing.empty()) {
    std::fprintf(stderr, "%s\n", app::NoDisplayLine(missing).c_str());
    return 1;
  }
  // Before anything else, so that every error from here on is reported.
  crashreport::Install(argc, argv);
  std::unique_ptr<app::TPairsweepApplication> application;
  {
    app::TDisplayGuard displayGuard;
    application = std::make_unique<app::TPairsweepApplication>(argc, argv);
  }
  app::TMainForm mainForm;
  // The stores of the user's mail programs; the one chosen is connected to when Start is pressed.
  const store::TDiscovery found = store::DiscoverStores();
  mainForm.SetStores(app::StoreChoices(found, store::UserHome()), app::NoStoreChoice(found));
  mainForm.show();
  return application->exec();
}
