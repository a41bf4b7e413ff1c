// Pairsweep: finds and removes duplicate messages in the user's mail store.
#include "app/Application.h"
#include "app/MainUnit.h"
#include "app/StoreChoices.h"
#include "crashreport/CrashReporter.h"

int main(int argc, char** argv) {
  using namespace pairsweep;
  // Before anything else, so that every error from here on is reported.
  crashreport::Install(argc, argv);
  app::TPairsweepApplication application(argc, argv);
  app::TMainForm mainForm;
  // The stores of the user's mail programs; the one chosen is connected to when Start is pressed.
  const store::TDiscovery found = store::DiscoverStores();
  mainForm.SetStores(app::StoreChoices(found, store::UserHome()), app::NoStoreChoice(found));
  mainForm.show();
  return application.exec();
}
