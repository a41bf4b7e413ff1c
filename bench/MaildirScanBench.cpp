// A whole scan of a Maildir, timed: what the user waits for. The store is left as it is unless
// asked otherwise: the default action (3) is one that the disposal ignores, so every message is
// read, fingerprinted and looked up, and for each duplicate the kept copy is read again and
// compared, but nothing is counted or touched.
//
// Usage: pairsweep_bench_maildir_scan <maildir> [--mbox] [--runs N] [--action A] [--no-pump]
//                                     [--cancel-after S]
// With --mbox the store is a directory of mbox folder files instead. With --cancel-after, the
// pump asks the scan to stop, as the Cancel button does, once S seconds have passed, and the run
// reports how long the scan took from that moment to return (the window then shows that it was
// canceled).
// Prints one line per run (seconds, result) and the best run.
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "scan/StoreScan.h"
#include "store/maildir/MaildirServer.h"
#include "store/mbox/MboxServer.h"

namespace {

using namespace pairsweep;

// The window's part, without a window: the same pump as the main window's.
class TBenchHost final : public scan::TScanHost, public scan::IProgressBar {
 public:
  using TClock = std::chrono::steady_clock;
  explicit TBenchHost(bool pump) : FPump(pump) {}

  // Has the pump ask for a stop once `seconds` have passed since `start`.
  void CancelAt(TClock::time_point start, double seconds) {
    FCancelAt = start + std::chrono::duration_cast<TClock::duration>(
                            std::chrono::duration<double>(seconds));
    FCanceled.reset();
  }
  std::optional<TClock::time_point> Canceled() const { return FCanceled; }
  std::optional<TClock::time_point> CancelTime() const { return FCancelAt; }
  void SetMax(std::int32_t max) override { FMax = max; }
  void SetPosition(std::int32_t position) override { FPosition = std::clamp(position, 0, FMax); }
  std::int32_t Position() const override { return FPosition; }

 protected:
  scan::IProgressBar& ScanProgressBar() override { return *this; }
  void ProcessMessages() override {
    if (FPump) QCoreApplication::processEvents();
    if (FCancelAt && !FCanceled && TClock::now() >= *FCancelAt) {
      FCanceled = TClock::now();
      StopScan();
    }
  }

 private:
  bool FPump;
  std::optional<TClock::time_point> FCancelAt, FCanceled;
  std::int32_t FMax = 0;
  std::int32_t FPosition = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <maildir> [--mbox] [--runs N] [--action A] [--no-pump] "
                 "[--cancel-after S]\n",
                 argv[0]);
    return 2;
  }
  int runs = 3;
  int action = 3;
  bool pump = true;
  bool mbox = false;
  double cancelAfter = -1;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--action") && i + 1 < argc) {
      action = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--mbox")) {
      mbox = true;
    } else if (!std::strcmp(argv[i], "--cancel-after") && i + 1 < argc) {
      cancelAfter = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--no-pump")) {
      pump = false;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  QCoreApplication application(argc, argv);
  store::TRegistration registration;
  if (mbox) {
    registration = store::mbox::RegisterMboxServer({{}, {{"mbox", argv[1], {}}}});
  } else {
    registration = store::maildir::RegisterMaildirServer(argv[1]);
  }
  TBenchHost host(pump);
  double best = 1e30;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    if (cancelAfter >= 0) host.CancelAt(start, cancelAfter);
    const std::int32_t result =
        host.ScanStore(static_cast<scan::TDuplicateAction>(action), std::u16string());
    const auto end = std::chrono::steady_clock::now();
    const std::chrono::duration<double> took = end - start;
    best = std::min(best, took.count());
    std::printf("run %d: %.3f s, result %d", run + 1, took.count(), static_cast<int>(result));
    if (host.Canceled()) {
      // From the moment the click came, not the moment the pump saw it: a store call that
      // keeps the scan from pumping is part of the wait.
      const std::chrono::duration<double, std::milli> latency = end - *host.CancelTime();
      std::printf(", canceled after %.3f s, stopped in %.1f ms",
                  std::chrono::duration<double>(*host.Canceled() - start).count(), latency.count());
    }
    std::printf("\n");
  }
  std::printf("best: %.3f s\n", best);
  return 0;
}
