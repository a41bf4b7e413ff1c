// The fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): their handler writes a report into
// the report file and lets the signal end the program as it would have without the handler.
//
// The handler writes the same report as an exception gets (Report.h), without the function names
// and source lines of debug information, into memory set aside at installation. It calls only
// functions POSIX lists as async-signal-safe and Linux system calls that keep no C library state
// (getdents64, gettid, tgkill, process_vm_readv), with two exceptions:
// - Stack walking, of the faulting thread and of the others (each asked by a signal), goes
//   through backtrace(), the C++ runtime's unwinder. It allocates nothing once loaded, and it is
//   loaded at installation; but it takes the dynamic loader's lock, so a fault inside the loader
//   can leave the handler waiting. The stacks are what a report is for, so the risk is taken.
// - The disassembler (capstone) decodes from its tables and prints through our own formatter. Its
//   instruction buffer is allocated, and the tables it sorts on first use are sorted, at
//   installation; after that it allocates nothing and calls only string functions POSIX lists.
// Only the thread that installed the handlers has the alternate stack on which a stack overflow
// can still be reported.
#pragma once

#include "crashreport/Report.h"

namespace pairsweep::crashreport {

void InstallFatalSignalHandlers(const TProgramInfo& program);

// After this, a fatal signal ends the program without a report of its own: for abort() called
// once the error has been reported already.
void SuppressFatalSignalReport();

}  // namespace pairsweep::crashreport
