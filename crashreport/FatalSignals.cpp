/*
 * Installs one SA_SIGINFO handler for five fatal signals, run on an alternate stack, and builds a
 * crash report in it from data prepared at installation. The handler records the faulting
 * instruction, the stack and the registers, writes the report into a static buffer and trims it to
 * the size limit. It then saves the report, prints a one-line notice to stderr, restores the
 * default action and re-raises the signal. InstallFatalSignalHandlers must run before any fault,
 * since the handler dereferences gFacts and gFiles.
 */
#include "crashreport/FatalSignals.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "crashreport/ReportFile.h"
#include "crashreport/Settings.h"
#include "crashreport/ThrowHook.h"

namespace pairsweep::crashreport {
namespace {

// Set aside at installation: the handler reads these and allocates nothing.
const TReportFacts* gFacts = nullptr;
const TReportFiles* gFiles = nullptr;
// Static rather than on the handler's stack or the heap: the alternate stack is small, and nothing
// may be allocated in the handler.
TReportScratch gScratch;
char gReport[1024 * 1024];
std::array<char, kSaveScratchSize> gSaveScratch;
// Lets the handler run even when the fault is a stack overflow, where the thread's own stack has
// no room left.
alignas(16) char gAltStack[64 * 1024];
// The first handler sets this through exchange(). Any later fatal signal, in any thread, goes
// straight to the default action, so two reports never share the static buffers.
std::atomic<bool> gHandling{false};
std::atomic<bool> gSuppressed{false};

// Parallel to kSignalNames: a signal's name sits at the same index.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr const char* kSignalNames[] = {"SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"};

const char* SignalName(int number) {
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == number) return kSignalNames[i];
  }
  return "signal";
}

#if defined(__x86_64__)
std::uintptr_t InstructionPointer(const ucontext_t& c) { return c.uc_mcontext.gregs[REG_RIP]; }
std::uintptr_t StackPointer(const ucontext_t& c) { return c.uc_mcontext.gregs[REG_RSP]; }
#elif defined(__aarch64__)
std::uintptr_t InstructionPointer(const ucontext_t& c) { return c.uc_mcontext.pc; }
std::uintptr_t StackPointer(const ucontext_t& c) { return c.uc_mcontext.sp; }
#else
std::uintptr_t InstructionPointer(const ucontext_t&) { return 0; }
std::uintptr_t StackPointer(const ucontext_t&) { return 0; }
#endif

void OnFatalSignal(int number, siginfo_t* info, void* contextPointer) {
  // exchange() tests and sets in one step, so two threads faulting together cannot both get past
  // it.
  if (gSuppressed.load() || gHandling.exchange(true)) {
    signal(number, SIG_DFL);
    // The signal is blocked during its own handler, so raise() leaves it pending. It is delivered
    // with the default action once the handler returns.
    raise(number);
    return;
  }
  const ucontext_t& context = *static_cast<const ucontext_t*>(contextPointer);

  char message[160];
  TTextWriter messageText(message, sizeof message);
  (messageText << "fatal signal ").Decimal(number) << " (" << SignalName(number) << "), code ";
  messageText.Signed(info->si_code);
  // Sent by kill() or raise(), a signal has no faulting address, only a sender.
  if (info->si_code <= 0) (messageText << ", sent by process ").Signed(info->si_pid);
  if (info->si_code > 0)
    (messageText << ", at address 0x").Hex(reinterpret_cast<std::uintptr_t>(info->si_addr));

  // The stack begins at the faulting instruction; the handler's own frames before it are left out.
  static TThrowSite site;  // too large for the signal stack; one handler runs at a time
  void* trace[TThrowSite::kMaxFrames];
  const int count = backtrace(trace, TThrowSite::kMaxFrames);
  const std::uintptr_t pc = InstructionPointer(context);
  int first = 0;
  // The last frame equal to the interrupted pc, or pc + 1, marks the end of the handler's frames.
  // With no match, first stays 0 and all frames are kept. For example, a match at i = 2 with count
  // 10 keeps frames 3 to 9.
  for (int i = 0; i < count; ++i) {
    const auto address = reinterpret_cast<std::uintptr_t>(trace[i]);
    if (address == pc || address == pc + 1) first = i + 1;
  }
  site.Frames[0] = reinterpret_cast<void*>(pc);
  // Slot 0 always holds pc itself, and min() keeps the total within kMaxFrames.
  site.FrameCount = 1 + std::min(count - first, TThrowSite::kMaxFrames - 1);
  std::memcpy(site.Frames + 1, trace + first, sizeof(void*) * (site.FrameCount - 1));
  site.Thread = static_cast<pid_t>(syscall(SYS_gettid));
  site.Context = context;
  site.StackAddress = StackPointer(context);
  site.StackSize =
      static_cast<int>(ReadOwnMemory(site.StackAddress, site.Stack, sizeof site.Stack));
  // true: frame 0 is the faulting instruction, not a return address, so address lookups do not
  // step back one byte.
  const TErrorOrigin origin{SignalName(number), messageText.View(), &site, true, {}};

  TTextWriter text(gReport, sizeof gReport);
  WriteReport(text, *gFacts, origin, gScratch, nullptr);
  const std::size_t size = FitToLimit(gReport, text.Size(), settings::BugRepFileSize);
  // An empty result means the save failed, and the notice below then leaves out the path.
  const std::string_view saved = SaveReport({gReport, size}, *gFiles, gSaveScratch);

  char notice[4096 + 128];
  TTextWriter noticeText(notice, sizeof notice);
  noticeText << "pairsweep: fatal signal " << SignalName(number);
  if (!saved.empty()) noticeText << "; bug report saved to " << saved;
  noticeText << '\n';
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, notice, noticeText.Size());

  // The signal ends the program as it would have without this handler once the handler returns.
  signal(number, SIG_DFL);
  raise(number);
}

}  // namespace

// sigaltstack() applies only to the calling thread, so only this thread can report its own stack
// overflow.
void InstallFatalSignalHandlers(const TProgramInfo& program) {
  // Kept until the program ends: the handler may run at any time.
  gFacts = new TReportFacts(PrepareFacts(program));
  gFiles = new TReportFiles(ReportFilesFor(program.ProgramFile));

  stack_t altStack{};
  altStack.ss_sp = gAltStack;
  altStack.ss_size = sizeof gAltStack;
  sigaltstack(&altStack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // No other signals are blocked while the handler runs; the handled signal itself is blocked,
  // since SA_NODEFER is not set.
  sigemptyset(&action.sa_mask);
  for (int number : kFatalSignals) sigaction(number, &action, nullptr);
}

void SuppressFatalSignalReport() { gSuppressed.store(true); }

}  // namespace pairsweep::crashreport
