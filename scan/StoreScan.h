// The store scan: walks every folder that the store server offers, fingerprints every message of
// the folders it does not pass over, and hands every message whose fingerprint it met before to
// DisposeDuplicate. The first copy in enumeration order stays.
//
// A duplicate is handed over only while the copy that stays is still in the store, byte for byte:
// the scan recalls the first copy's source through the server's IOEMessageRecall and compares the
// two sources' bytes whole, which also stands against a collision of fingerprints. A duplicate
// whose first copy has gone or changed, or whose server cannot recall it, is passed over: not
// counted, not touched. So is a message whose source or id cannot be had.
//
// TScanHost is what the scan needs of its window: a progress bar, a pump for pending events, the
// stop request and the seen-set's dispose event. The main window derives from it; tests and the
// benchmarks use small hosts of their own. Everything runs on one thread: the handlers that the
// pump runs nested inside the scan only set the stop request, which the scan tests at the head of
// each of its loops.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scan/Disposal.h"
#include "scan/Fingerprint.h"
#include "scan/SeenSet.h"

namespace pairsweep::scan {

// The part of a progress bar that the scan drives. Its minimum is 0; a position outside the range
// is held within it.
class IProgressBar {
 public:
  virtual void SetMax(std::int32_t max) = 0;
  virtual void SetPosition(std::int32_t position) = 0;
  virtual std::int32_t Position() const = 0;

 protected:
  ~IProgressBar() = default;
};

class TScanHost {
 public:
  TScanHost() = default;
  virtual ~TScanHost() = default;
  TScanHost(const TScanHost&) = delete;
  TScanHost& operator=(const TScanHost&) = delete;

  // Runs one scan against the registered store server and returns the number of duplicates that
  // the store confirmed moved, deleted, or exported and deleted, or -1 when a stop was requested
  // while it ran. `directory` is used by daMoveToFolder only. Errors (no store server, an export
  // that fails) propagate after everything is freed.
  std::int32_t ScanStore(TDuplicateAction action, const std::u16string& directory);

  // The duplicates of the last scan that are still in the store because the store refused to
  // move or delete them, with the store's reasons: each distinct one once, in the order met.
  struct TLeftInPlace {
    std::int32_t Count = 0;
    std::vector<std::string> Reasons;
  };
  const TLeftInPlace& LeftInPlace() const { return FLeftInPlace; }

  // Asks a running scan to stop at its next check. Has no effect on a later scan.
  void StopScan() { FStopRequested = true; }

  // The seen-set's dispose-data event: empties the record's text and frees it.
  virtual void DisposeHashData(TSeenSet& sender, THashData* data);

 protected:
  virtual IProgressBar& ScanProgressBar() = 0;
  // Handles the events that are waiting, then returns.
  virtual void ProcessMessages() = 0;
  // The digest of a message from its source bytes (see Fingerprint.h): the one its server
  // `computed` as it read them, else computed with the scan's hash object. Replaceable so that
  // tests can make two different texts collide.
  virtual void FingerprintSource(TLbSHA1& hash, std::string_view sourceBytes,
                                 const TDigest* computed, TDigest& digest);

  bool FStopRequested = false;

 private:
  TLeftInPlace FLeftInPlace;
};

}  // namespace pairsweep::scan
