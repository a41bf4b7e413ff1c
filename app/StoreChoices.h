// What the main window offers of the stores that were found: "mbsync: ~/Mail/work" with the full
// path as its tool tip, or, when none was found, a line that says so and where it looked.
#pragma once

#include <filesystem>
#include <vector>

#include "app/MainUnit.h"
#include "store/discovery/StoreDiscovery.h"

namespace pairsweep::app {

std::vector<TMainForm::TStoreChoice> StoreChoices(const store::TDiscovery& found,
                                                  const std::filesystem::path& home);

// Stands for the stores when there are none: Start then scans a store without folders.
TMainForm::TStoreChoice NoStoreChoice(const store::TDiscovery& found);

}  // namespace pairsweep::app
