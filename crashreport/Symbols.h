// Names the code addresses of this process by function and source line, where debug information
// is at hand. Built on libdw, from the modules that are loaded when the object is created; it
// allocates, so only the ordinary report uses it, never the fatal-signal handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "crashreport/Report.h"

namespace pairsweep::crashreport {

struct TCodePlace {
  std::string Function;  // demangled, empty when unknown
  std::uintptr_t FunctionStart = 0;
  std::string Inlined;     // the inlined function the address lies in, if any
  std::string SourceFile;  // empty when unknown
  int Line = 0;
  int RelLine = 0;  // line relative to the function's first line
};

class TSymbols final : public ICodeNames {
 public:
  TSymbols();
  ~TSymbols() override;
  TSymbols(const TSymbols&) = delete;
  TSymbols& operator=(const TSymbols&) = delete;

  // `returnAddress`: the address is where a call returns to, so the call itself is looked up.
  TCodePlace Describe(std::uintptr_t address, bool returnAddress) const;

  // "  pairsweep::scan::ScanStore(...)  scan/StoreScan.cpp:88 (+14)"
  void AppendName(TTextWriter& text, std::uintptr_t address, bool returnAddress) const override;
  std::uintptr_t FunctionStart(std::uintptr_t address, bool returnAddress) const override;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace pairsweep::crashreport
