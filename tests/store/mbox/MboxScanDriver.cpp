// Runs one real scan over Thunderbird's local mail or a directory of mbox files, for the tests
// that read the result back with other programs. Prints the scan's result on standard output.
// Usage: pairsweep_mbox_scan (--profile <profile> | --dir <directory>) <action 0|1|2> [<export>]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scan/Disposal.h"
#include "store/mbox/MboxServer.h"
#include "store/mbox/ThunderbirdProfile.h"
#include "tests/support/TestHost.h"

int main(int argc, char** argv) {
  using namespace pairsweep;
  if (argc < 4 || argc > 5 ||
      (std::strcmp(argv[1], "--profile") && std::strcmp(argv[1], "--dir"))) {
    std::fprintf(stderr,
                 "usage: %s (--profile <profile> | --dir <directory>) <action> [<export>]\n",
                 argv[0]);
    return 2;
  }
  store::mbox::TMboxStore store;
  if (!std::strcmp(argv[1], "--profile")) {
    store = store::mbox::LocalMail(argv[2]);
  } else {
    store.Accounts.push_back({"mbox", argv[2], {}});
  }
  store::TRegistration registration = store::mbox::RegisterMboxServer(store);
  std::u16string directory;
  if (argc == 5) {
    for (const char* p = argv[4]; *p; ++p) directory += static_cast<char16_t>(*p);  // ASCII paths
  }
  testing::TTestHost host;
  const auto action = static_cast<scan::TDuplicateAction>(std::atoi(argv[3]));
  std::printf("%d\n", static_cast<int>(host.ScanStore(action, directory)));
  return 0;
}
