#include "app/StoreChoices.h"

#include <QStringList>

namespace pairsweep::app {

std::vector<TMainForm::TStoreChoice> StoreChoices(const store::TDiscovery& found,
                                                  const std::filesystem::path& home) {
  std::vector<TMainForm::TStoreChoice> choices;
  for (const store::TStoreLocation& location : found.Stores) {
    // The text joins the store's kind and its root with the home directory written as "~"; the
    // tool tip holds the full root. Register is the location's own.
    choices.push_back(
        {QString::fromStdString(location.Kind + ": " + store::HomeRelative(location.Root, home)),
         QString::fromStdString(location.Root.string()), location.Register});
  }
  return choices;
}

TMainForm::TStoreChoice NoStoreChoice(const store::TDiscovery& found) {
  QStringList places;
  for (const std::string& place : found.Places) places << QString::fromStdString(place);
  // The search places appear comma-separated in the line and one per line in the tool tip.
  return {"No mail store found in " + places.join(", "),
          "No mail store found. Looked in:\n" + places.join("\n"),
          [] { return store::RegisterNoStore(); }};
}

}  // namespace pairsweep::app
