/*
 * Opens a libdwfl session over the modules this process has mapped when TSymbols is built, and
 * answers every address query from it. Describe finds the module that holds an address, then its
 * ELF symbol, its source line and, from the DWARF scopes, the innermost function or inlined call
 * around it. AppendName and FunctionStart are both built on Describe. Modules loaded after
 * construction are unknown, and when the session cannot be set up, every query yields an empty
 * TCodePlace.
 */
#include "crashreport/Symbols.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdlib>

#include "crashreport/Settings.h"

namespace pairsweep::crashreport {

namespace {

// A name that is not a mangled C++ name, or that fails to demangle, comes back unchanged; the
// demangler's result is malloc'd, hence the free.
std::string Demangle(const char* name) {
  if (!name) return {};
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !plain) return name;
  std::string result = plain;
  std::free(plain);
  return result;
}

}  // namespace

struct TSymbols::TImpl {
  Dwfl_Callbacks Callbacks{};
  char* DebugInfoPath = nullptr;
  Dwfl* Session = nullptr;
};

TSymbols::TSymbols() : FImpl(std::make_unique<TImpl>()) {
  FImpl->Callbacks.find_elf = dwfl_linux_proc_find_elf;
  FImpl->Callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
  // The session reads the path through this pointer, so DebugInfoPath must live as long as the
  // session; left null, the library searches its default places.
  FImpl->Callbacks.debuginfo_path = &FImpl->DebugInfoPath;
  FImpl->Session = dwfl_begin(&FImpl->Callbacks);
  if (!FImpl->Session) return;
  dwfl_report_begin(FImpl->Session);
  // If the modules cannot be reported, the session is ended and left null, and Describe then
  // returns empty places.
  if (dwfl_linux_proc_report(FImpl->Session, getpid()) != 0 ||
      dwfl_report_end(FImpl->Session, nullptr, nullptr) != 0) {
    dwfl_end(FImpl->Session);
    FImpl->Session = nullptr;
  }
}

TSymbols::~TSymbols() {
  if (FImpl->Session) dwfl_end(FImpl->Session);
}

TCodePlace TSymbols::Describe(std::uintptr_t address, bool returnAddress) const {
  TCodePlace place;
  if (!FImpl->Session) return place;
  // A return address points past its call and may already lie on the next line, or in the next
  // function when the call is the last instruction. Example: a call ending at 0x1004 returns to
  // 0x1005, so 0x1004 is looked up.
  const Dwarf_Addr pc = returnAddress ? address - 1 : address;
  Dwfl_Module* module = dwfl_addrmodule(FImpl->Session, pc);
  if (!module) return place;
  GElf_Off offset = 0;
  GElf_Sym symbol;
  const char* symbolName =
      dwfl_module_addrinfo(module, pc, &offset, &symbol, nullptr, nullptr, nullptr);
  if (symbolName) {
    place.Function = Demangle(symbolName);
    // The offset is pc's distance from the symbol's start. Example: pc 0x4012a8 with offset 0x28
    // gives a start of 0x401280.
    place.FunctionStart = pc - offset;
  }

  if (Dwfl_Line* line = dwfl_module_getsrc(module, pc)) {
    int lineNumber = 0;
    if (const char* file = dwfl_lineinfo(line, nullptr, &lineNumber, nullptr, nullptr, nullptr)) {
      place.SourceFile = file;
      place.Line = lineNumber;
    }
  }
  Dwarf_Addr bias = 0;
  // DWARF addresses are unbiased, so the load bias is taken off before the scopes are searched.
  if (Dwarf_Die* unit = dwfl_module_addrdie(module, pc, &bias)) {
    Dwarf_Die* scopes = nullptr;
    // The scopes come innermost first, so the first subprogram or inlined subroutine is the
    // narrowest function around pc, and the loop stops after it.
    const int count = dwarf_getscopes(unit, pc - bias, &scopes);
    for (int i = 0; i < count; ++i) {
      const int tag = dwarf_tag(&scopes[i]);
      if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) continue;
      int declLine = 0;
      if (dwarf_decl_line(&scopes[i], &declLine) == 0 && place.Line >= declLine) {
        place.RelLine = place.Line - declLine;
      }
      if (tag == DW_TAG_inlined_subroutine) {
        Dwarf_Attribute attribute;
        const char* inlined =
            dwarf_formstring(dwarf_attr_integrate(&scopes[i], DW_AT_linkage_name, &attribute));
        if (!inlined) inlined = dwarf_diename(&scopes[i]);
        if (inlined) place.Inlined = Demangle(inlined);
      }
      break;
    }
    // The scopes array is malloc'd by dwarf_getscopes and stays null when none were found.
    std::free(scopes);
  }
  return place;
}

void TSymbols::AppendName(TTextWriter& text, std::uintptr_t address, bool returnAddress) const {
  const TCodePlace place = Describe(address, returnAddress);
  if (!place.Function.empty()) text << "  " << place.Function;
  if (!place.Inlined.empty()) text << " [inlined " << place.Inlined << "]";
  // The name and the source part are each written only when known, so an address with neither adds
  // nothing.
  if (place.SourceFile.empty()) return;
  text << "  " << place.SourceFile << ':';
  text.Decimal(static_cast<std::uint64_t>(place.Line));
  if (settings::ShowRelLines)
    text << " (+", text.Decimal(static_cast<std::uint64_t>(place.RelLine)) << ')';
}

std::uintptr_t TSymbols::FunctionStart(std::uintptr_t address, bool returnAddress) const {
  // 0 when no symbol covers the address.
  return Describe(address, returnAddress).FunctionStart;
}

}  // namespace pairsweep::crashreport
