/*
 * Builds the text of a bug report, both for an exception and, through the same writers, for a
 * fatal signal. A header of fields comes first, then the contact and details part, then sections
 * on the origin's stack, the threads, the registers, a stack dump, a disassembly and the plug-in
 * lists. The writers read /proc, /sys and /etc with open, read and getdents64 into a caller's
 * TReportScratch and write through TTextWriter, so the signal path can use them without
 * allocating. PrepareFacts must run first: its one-time part installs the stack-request signal and
 * warms up backtrace() and the disassembler. FitToLimit then shrinks a finished report, section by
 * section, to a size limit.
 */
#include "crashreport/Report.h"

#include <capstone/capstone.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

#include "crashreport/Settings.h"
#include "crashreport/Symbols.h"
#include "crashreport/ThrowHook.h"

namespace pairsweep::crashreport {
namespace {

// ---- Reading the system's files with system calls only.

// A null-terminated path put together from its parts.
class TPath {
 public:
  // Every part goes through one TTextWriter whose capacity is one byte less than FText, so the
  // terminator always has a place after the written text.
  template <class... TParts>
  explicit TPath(const TParts&... parts) {
    TTextWriter text(FText, sizeof FText - 1);
    (text << ... << parts);
    FText[text.Size()] = '\0';
  }
  const char* c_str() const { return FText; }

 private:
  char FText[512];
};

// Loops because read() may return less than asked. It stops at end of file, on an error or when
// the buffer is full, which silently cuts a longer file. A file that cannot be opened gives an
// empty view, so callers treat it like an empty file.
std::string_view ReadFile(const char* path, char* buffer, std::size_t capacity) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t size = 0;
  while (size < capacity) {
    const ssize_t got = read(fd, buffer + size, capacity - size);
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  close(fd);
  return {buffer, size};
}

// With no newline, find() gives npos and substr() returns all of the text.
std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// Calls visit(line) for every line of the file at `path`, without its line end.
template <class TVisit>
void ForEachLine(const char* path, TReportScratch& scratch, TVisit visit) {
  // The lines are views into scratch.File, so a visit must not read another file through the same
  // scratch.
  std::string_view text = ReadFile(path, scratch.File, sizeof scratch.File);
  while (!text.empty()) {
    const std::string_view line = FirstLine(text);
    visit(line);
    // min() covers a last line with no newline. An empty line between two newlines is still
    // visited as an empty view.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
  }
}

// Calls visit(name) for every entry of the directory `path` but "." and "..".
template <class TVisit>
void ForEachEntry(const char* path, TReportScratch& scratch, TVisit visit) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Name is the start of a variable-length name; Length is the whole record's size, padding
  // included.
  struct TEntry {  // the kernel's struct linux_dirent64
    std::uint64_t Inode;
    std::int64_t Offset;
    unsigned short Length;
    unsigned char Type;
    char Name[1];
  };
  long got;
  // getdents64 fills the buffer with as many records as fit and returns their byte count. It
  // returns 0 at the end and a negative value on error, and either ends the loop.
  while ((got = syscall(SYS_getdents64, fd, scratch.Directory, sizeof scratch.Directory)) > 0) {
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const TEntry*>(scratch.Directory + at);
      at += entry->Length;
      // Skips every name starting with '.', which covers "." and ".." but also any other dot name.
      if (entry->Name[0] != '.') visit(static_cast<const char*>(entry->Name));
    }
  }
  close(fd);
}

// Consumes digits of `base`, lowercase hex only, and leaves the first non-digit in `text`. For
// example, "7f3a-7f40" in base 16 gives 0x7f3a and leaves "-7f40". Overflow is not checked.
std::uint64_t ParseNumber(std::string_view& text, unsigned base) {
  std::uint64_t value = 0;
  for (; !text.empty(); text.remove_prefix(1)) {
    const char c = text.front();
    const unsigned digit = c >= '0' && c <= '9'   ? c - '0'
                           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                  : base;
    if (digit >= base) break;
    value = value * base + digit;
  }
  return value;
}

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The id is written into `buffer` first. TPath keeps its own copy, so the file's content can then
// overwrite the same buffer.
std::string_view ThreadFile(pid_t thread, const char* name, char* buffer, std::size_t capacity) {
  TTextWriter id(buffer, capacity);
  id.Decimal(static_cast<std::uint64_t>(thread));
  const TPath path("/proc/self/task/", std::string_view(buffer, id.Size()), "/", name);
  return FirstLine(ReadFile(path.c_str(), buffer, capacity));
}

// ---- The modules of the process and the names of code addresses, from /proc/self/maps.

struct TMapping {
  std::uint64_t Start = 0, End = 0, Offset = 0;
  bool Executable = false;
  // A view into scratch.Maps, valid as long as that buffer is not read again.
  std::string_view Path;
};

template <class TVisit>
void ForEachMapping(TReportScratch& scratch, TVisit visit) {
  // Read once per scratch, so every lookup sees the same snapshot. An unreadable or empty file
  // leaves MapsSize at 0 and is read again next time.
  if (scratch.MapsSize == 0) {
    scratch.MapsSize = ReadFile("/proc/self/maps", scratch.Maps, sizeof scratch.Maps).size();
  }
  std::string_view maps(scratch.Maps, scratch.MapsSize);
  while (!maps.empty()) {
    // "start-end perms offset device inode   path"
    std::string_view line = FirstLine(maps);
    maps.remove_prefix(std::min(maps.size(), line.size() + 1));
    TMapping mapping;
    // For example, "7f12ab000000-7f12ab021000 r-xp 00001000 08:01 1234  /usr/lib/x.so" gives Start
    // and End. The rest then starts " r-xp", so index 3 is the execute flag, and dropping 6
    // characters reaches the offset.
    mapping.Start = ParseNumber(line, 16);
    line.remove_prefix(std::min<std::size_t>(line.size(), 1));
    mapping.End = ParseNumber(line, 16);
    mapping.Executable = line.size() > 4 && line[3] == 'x';
    line.remove_prefix(std::min<std::size_t>(line.size(), 6));
    mapping.Offset = ParseNumber(line, 16);
    // Each pass skips the blanks before a field, then the field itself.
    for (int field = 0; field < 2; ++field) {  // the device and the inode
      line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ')));
      line.remove_prefix(std::min(line.size(), line.find(' ')));
    }
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ')));
    // Empty for anonymous mappings; bracketed names such as "[stack]" are kept.
    mapping.Path = line;
    visit(mapping);
  }
}

// "module +offset" of `address`, or "?" when no module holds it.
void WriteModuleOffset(TTextWriter& text, TReportScratch& scratch, std::uintptr_t address,
                       bool returnAddress) {
  // A return address points just past its call, so stepping back one byte credits a call at a
  // mapping's end to the right module. The offset printed still uses the unadjusted address.
  const std::uintptr_t looked = returnAddress ? address - 1 : address;
  std::optional<TMapping> found;
  ForEachMapping(scratch, [&](const TMapping& m) {
    // The first mapping that holds the address wins; mappings without a path are skipped.
    if (!found && looked >= m.Start && looked < m.End && !m.Path.empty()) found = m;
  });
  if (!found) {
    text << '?';
    return;
  }
  // The file's name: all of the path when it has no slash, since npos + 1 is 0.
  (text << found->Path.substr(found->Path.rfind('/') + 1) << " +")
      .Hex(address - found->Start + found->Offset);
}

// One line of a stack: "00007f12ab34cd56 module +offset" and what `names` knows.
void WriteFrame(TTextWriter& text, std::string_view indent, TReportScratch& scratch, void* frame,
                bool returnAddress, const ICodeNames* names) {
  // Always 16 hex digits, so the frames line up in a column.
  const auto address = reinterpret_cast<std::uintptr_t>(frame);
  (text << indent).Hex(address, 16);
  if (settings::ShowRelAddrs) {
    text << ' ';
    WriteModuleOffset(text, scratch, address, returnAddress);
  }
  // With null names, as on the signal path, the line has only the address and the module offset.
  if (names) names->AppendName(text, address, returnAddress);
  text << '\n';
}

// ---- Layout.

void WriteFieldName(TTextWriter& text, std::string_view name) {
  text << name;
  // Names are padded to 19 characters, so with ": " every value starts at column 21, the indent
  // WriteField gives continuation lines.
  if (name.size() < 19) text.Blanks(19 - name.size());
  text << ": ";
}

void WriteField(TTextWriter& text, std::string_view name, std::string_view value) {
  WriteFieldName(text, name);
  for (char c : value) {
    // Carriage returns are dropped, so text with CRLF line ends leaves no stray characters.
    if (c == '\r') continue;
    text << c;
    // Continuation lines are indented, so that only a header's first line is at the margin.
    if (c == '\n') text.Blanks(21);
  }
  text << '\n';
}

// The blank line before each title is what FitToLimit searches for when it looks for a section.
void WriteTitle(TTextWriter& text, std::string_view title) { text << '\n' << title << ":\n"; }

// `body` with each of its lines indented by two blanks.
void WriteIndented(TTextWriter& text, std::string_view body) {
  while (!body.empty()) {
    const std::string_view line = FirstLine(body);
    text << "  ";
    for (char c : line) {
      if (c != '\r') text << c;
    }
    text << '\n';
    body.remove_prefix(std::min(body.size(), line.size() + 1));
  }
}

// ---- The header's values.

// "2024-05-01, 14:03:59 +0200": local time by the offset in force when the facts were gathered.
void WriteDate(TTextWriter& text, long utcOffset) {
  // Wall-clock time shifted by the offset captured in PrepareFacts, so a change of offset after
  // that is not reflected.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t seconds = now.tv_sec + utcOffset, secondOfDay = seconds % 86400;
  // The civil date of a day count since 1970-01-01, in the proleptic Gregorian calendar.
  const std::int64_t days = seconds / 86400 + 719468, era = days / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // The divisions correct for the 4-, 100- and 400-year leap rules and give the year within its
  // era, 0 to 399.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March as 0. For example, dayOfYear 306 gives monthIndex (1530 + 2) / 153 =
  // 10, month 1, and day 306 - 1532 / 5 + 1 = 1.
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const long offset = utcOffset < 0 ? -utcOffset : utcOffset;
  (text.Decimal(yearOfEra + era * 400 + (month <= 2), 4) << '-').Decimal(month, 2) << '-';
  (text.Decimal(day, 2) << ", ").Decimal(secondOfDay / 3600, 2) << ':';
  (text.Decimal(secondOfDay / 60 % 60, 2) << ':').Decimal(secondOfDay % 60, 2);
  (text << (utcOffset < 0 ? " -" : " +")).Decimal(offset / 3600, 2).Decimal(offset / 60 % 60, 2);
}

// CLOCK_BOOTTIME keeps counting through suspend and is not moved by setting the clock.
std::int64_t SecondsSinceBoot() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec;
}

// When the program started: before main(), as static objects are initialised.
const std::int64_t kProgramStart = SecondsSinceBoot();

// "3 minutes 12 seconds" since the program started.
void WriteUpTime(TTextWriter& text) {
  const std::int64_t seconds = SecondsSinceBoot() - kProgramStart;
  // For example, 3725 seconds prints "1 hours 2 minutes 5 seconds"; under a minute only the
  // seconds appear.
  if (seconds >= 3600) text.Decimal(seconds / 3600) << " hours ";
  if (seconds >= 60) text.Decimal(seconds / 60 % 60) << " minutes ";
  text.Decimal(seconds % 60) << " seconds";
}

// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0 x86_64"
void WriteOperatingSystem(TTextWriter& text, TReportScratch& scratch, const utsname& kernel) {
  bool named = false;
  ForEachLine("/etc/os-release", scratch, [&](std::string_view line) {
    constexpr std::string_view kKey = "PRETTY_NAME=";
    // Only the first PRETTY_NAME line is used, with its quotes dropped.
    if (named || line.substr(0, kKey.size()) != kKey) return;
    named = true;
    for (char c : line.substr(kKey.size())) {
      if (c != '"') text << c;
    }
  });
  if (!named) text << "unknown system";
  text << ", " << kernel.sysname << ' ' << kernel.release << ' ' << kernel.machine;
}

// ---- Other threads' stacks: each thread is sent a signal whose handler takes its backtrace into
// the slot kept for it. A thread that does not answer within a moment is shown without one.

struct TStackSlot {
  // 0 means the slot is free. The requester stores the thread's id; the thread's handler fills
  // Frames and Count, then sets Done, so Count is read only after Done is seen true.
  std::atomic<pid_t> Thread{0};
  std::atomic<bool> Done{false};
  void* Frames[48];
  int Count = 0;
};
// Threads past the 64th listed get no slot and are shown without a stack.
TStackSlot gStackSlots[64];
int gStackRequestSignal = 0;

// Runs on the thread that was signalled and finds its slot by its own id. It relies on the
// unwinder PrepareFacts already loaded.
void OnStackRequest(int) {
  const pid_t self = ThreadId();
  for (TStackSlot& slot : gStackSlots) {
    if (slot.Thread.load() == self && !slot.Done.load()) {
      slot.Count = backtrace(slot.Frames, 48);
      slot.Done.store(true);
      return;
    }
  }
}

void WriteThreads(TTextWriter& text, const TErrorOrigin& origin, TReportScratch& scratch,
                  const ICodeNames* names) {
  const pid_t self = ThreadId();
  std::size_t index = 0;
  // Each call hands out the slots again from index 0, in the order the threads are listed.
  ForEachEntry("/proc/self/task", scratch, [&](const char* entry) {
    std::string_view number(entry);
    const auto thread = static_cast<pid_t>(ParseNumber(number, 10));
    char buffer[512];
    (text << "  thread ").Decimal(static_cast<std::uint64_t>(thread)) << " \"";
    text << ThreadFile(thread, "comm", buffer, sizeof buffer) << '"';
    if (thread == getpid()) text << " (main)";
    if (thread == origin.Site->Thread) text << " (where the error was raised)";
    // The state is the first field after the parenthesised name.
    const std::string_view stat = ThreadFile(thread, "stat", buffer, sizeof buffer);
    // The last ')' is searched for, since a thread's name may itself hold ')' or blanks. In "1234
    // (worker) S 1 ...", the character two after it is 'S'.
    const std::size_t close = stat.rfind(')');
    text << ", state " << (close + 2 < stat.size() ? stat[close + 2] : '?') << ":\n";

    void* frames[48];
    int count = 0, first = 0;
    TStackSlot* slot = index < std::size(gStackSlots) ? &gStackSlots[index++] : nullptr;
    // This thread takes its own backtrace directly; first stays 0, so the frames of this function
    // are included.
    if (thread == self) {
      text << "    (this thread, handling the error)\n";
      count = backtrace(frames, 48);
    } else if (slot) {
      // Done is cleared before Thread is stored, so a handler that matches this slot never finds a
      // leftover true from an earlier request.
      slot->Done.store(false);
      slot->Thread.store(thread);
      // tgkill reaches exactly this thread of this process. The loop then waits up to 200 pauses
      // of 1 ms.
      if (syscall(SYS_tgkill, getpid(), thread, gStackRequestSignal) == 0) {
        for (int wait = 0; wait < 200 && !slot->Done.load(); ++wait) {
          const timespec pause{0, 1'000'000};
          nanosleep(&pause, nullptr);
        }
      }
      if (slot->Done.load()) {
        count = slot->Count;
        std::memcpy(frames, slot->Frames, sizeof(void*) * count);
        // The two frames skipped here are the ones OnStackRequest's backtrace adds before the
        // interrupted code.
        first = 2;  // the handler's own frame and the signal return trampoline
      } else {
        text << "    (no stack: the thread did not answer)\n";
      }
      // The frames are already copied, and with the id cleared a late answer from this thread
      // finds no slot and writes nothing.
      slot->Thread.store(0);
    }
    for (int i = first; i < count; ++i) WriteFrame(text, "    ", scratch, frames[i], true, names);
  });
}

// ---- The other sections.

void WriteRegisters(TTextWriter& text, const ucontext_t& context) {
#if defined(__x86_64__)
  static constexpr struct {
    const char* Name;
    int Index;
  } kRegisters[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
                    {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"rsp", REG_RSP},
                    {"r8 ", REG_R8},  {"r9 ", REG_R9},  {"r10", REG_R10}, {"r11", REG_R11},
                    {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15},
                    {"rip", REG_RIP}, {"efl", REG_EFL}};
  // Three registers to a line; the 18 entries fill six lines.
  int column = 0;
  for (const auto& r : kRegisters) {
    text << (column == 0 ? "  " : "   ") << r.Name << " = ";
    text.Hex(static_cast<std::uint64_t>(context.uc_mcontext.gregs[r.Index]), 16);
    if (++column == 3) text << '\n', column = 0;
  }
#elif defined(__aarch64__)
  // x0 to x30 three to a line: x30 starts a line of its own, which sp joins, and pc follows on the
  // last line.
  for (int i = 0; i < 31; ++i) {
    text << (i % 3 == 0 ? "  x" : "   x");
    text.Decimal(i, 2) << " = ";
    text.Hex(context.uc_mcontext.regs[i], 16);
    if (i % 3 == 2) text << '\n';
  }
  text << "   sp  = ";
  text.Hex(context.uc_mcontext.sp, 16) << "\n  pc  = ";
  text.Hex(context.uc_mcontext.pc, 16) << '\n';
#else
  text << "  (not available on this processor)\n";
#endif
}

// 16 bytes a row: the address, the bytes in hex, and the printable ASCII with '.' for the rest.
// Missing bytes in a short last row are padded with three blanks each, so its ASCII column lines
// up.
void WriteStackDump(TTextWriter& text, const TErrorOrigin& origin) {
  const auto size = static_cast<std::size_t>(origin.Site->StackSize);
  for (std::size_t row = 0; row < size; row += 16) {
    (text << "  ").Hex(origin.Site->StackAddress + row, 16) << "  ";
    for (std::size_t i = row; i < row + 16; ++i) {
      if (i < size) {
        text.Hex(origin.Site->Stack[i], 2) << ' ';
      } else {
        text << "   ";
      }
    }
    text << ' ';
    for (std::size_t i = row; i < row + 16 && i < size; ++i) {
      const std::uint8_t c = origin.Site->Stack[i];
      text << (c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.');
    }
    text << '\n';
  }
}

// The disassembler, opened once. Its printing goes through TTextWriter::Format; after the warm-up
// in PrepareFacts it neither allocates nor calls the C library's formatting. One report at a time
// uses it.
csh gDisassembler = 0;
// Allocated once in PrepareFacts and reused for every instruction decoded.
cs_insn* gInstruction = nullptr;
// exchange() lets one report at a time use the shared handle and buffer; another one meanwhile
// writes "(not available)".
std::atomic<bool> gDisassemblerBusy{false};

// The formatter handed to capstone in place of vsnprintf. It writes at most size - 1 characters
// and always terminates them, and returns Format's count. A size of 0 writes nothing.
int FormatForDisassembler(char* buffer, std::size_t size, const char* format, va_list arguments) {
  if (size == 0) return 0;
  TTextWriter text(buffer, size - 1);
  const int written = text.Format(format, arguments);
  buffer[text.Size()] = '\0';
  return written;
}

void WriteInstruction(TTextWriter& text, TReportScratch& scratch, const cs_insn& instruction,
                      bool marked) {
  text << (marked ? "  > " : "    ");
  WriteModuleOffset(text, scratch, instruction.address, false);
  text << "  ";
  for (int b = 0; b < instruction.size; ++b) text.Hex(instruction.bytes[b], 2);
  // Pads the hex bytes to 11 bytes' width so the mnemonics line up; a 3-byte instruction gets 16
  // blanks, and a longer one pushes the mnemonic right.
  text.Blanks(instruction.size < 11 ? 2 * (11 - instruction.size) : 0);
  text << ' ' << instruction.mnemonic << ' ' << instruction.op_str << '\n';
}

// The instructions around the origin: two before the one marked with ">", and what follows. The
// marked one is the faulting instruction, or the call that raised the error.
void WriteDisassembly(TTextWriter& text, const TErrorOrigin& origin, TReportScratch& scratch,
                      const ICodeNames* names) {
  if (origin.Site->FrameCount == 0 || !gDisassembler || gDisassemblerBusy.exchange(true)) {
    text << "  (not available)\n";
    return;
  }
  const auto at = reinterpret_cast<std::uintptr_t>(origin.Site->Frames[0]);
  const bool returnAddress = !origin.FirstIsFault;
  // For a return address, target is one byte back, inside the call instruction that is to be
  // marked.
  const std::uintptr_t target = returnAddress ? at - 1 : at;
  // Decoding from the function's start keeps instruction boundaries right. The code falls back to
  // `at` when the start is unknown, lies after the target, or is too far back for the buffer with
  // its 64-byte margin.
  std::uintptr_t start = names ? names->FunctionStart(at, returnAddress) : 0;
  if (start == 0 || start > target || target - start > sizeof scratch.Code - 64) start = at;
  const std::uint8_t* code = scratch.Code;
  std::size_t left =
      ReadOwnMemory(start, scratch.Code, std::min(sizeof scratch.Code, at + 64 - start));
  std::uint64_t address = start;
  cs_insn before[2]{};
  int kept = 0, written = 0;
  while (written < settings::LimitDisAsm &&
         cs_disasm_iter(gDisassembler, &code, &left, &address, gInstruction)) {
    // Until something is written, instructions ending at or before the target only slide through a
    // two-entry window. The first one reaching past the target is the one marked.
    if (written == 0 && gInstruction->address + gInstruction->size <= target) {
      before[0] = before[1];
      before[1] = *gInstruction;
      kept = std::min(kept + 1, 2);
      continue;
    }
    if (written == 0) {
      // The kept instructions go out oldest first: with kept 1 only before[1] is written.
      for (int i = 2 - kept; i < 2; ++i) WriteInstruction(text, scratch, before[i], false);
      written = kept;
    }
    // written equals kept only for the first instruction after the window, so exactly one line
    // gets ">". LimitDisAsm counts the earlier ones too.
    WriteInstruction(text, scratch, *gInstruction, written == kept);
    ++written;
  }
  if (written == 0) text << "  (no readable code)\n";
  gDisassemblerBusy.store(false);
}

void WriteModules(TTextWriter& text, TReportScratch& scratch) {
  ForEachMapping(scratch, [&](const TMapping& m) {
    // Only executable mappings with a path; a module with several such mappings is listed once per
    // mapping.
    if (!m.Executable || m.Path.empty()) return;
    ((text << "  ").Hex(m.Start, 16) << '-').Hex(m.End, 16) << "  " << m.Path << '\n';
  });
}

void WriteProcesses(TTextWriter& text, TReportScratch& scratch) {
  ForEachEntry("/proc", scratch, [&](const char* entry) {
    // Numeric entries are processes; the others are the kernel's own files.
    if (entry[0] < '1' || entry[0] > '9') return;  // not a process
    // Names only: the command line and the environment stay private.
    char buffer[64];
    const std::string_view name =
        FirstLine(ReadFile(TPath("/proc/", entry, "/comm").c_str(), buffer, sizeof buffer));
    if (!name.empty()) text << "  " << entry << "  " << name << '\n';
  });
}

void WriteHardware(TTextWriter& text, TReportScratch& scratch) {
  int processors = 0;
  char model[128];
  TTextWriter modelText(model, sizeof model);
  // Counts the "processor" lines and keeps the value of the first "model name" line only.
  ForEachLine("/proc/cpuinfo", scratch, [&](std::string_view line) {
    if (line.substr(0, 9) == "processor") ++processors;
    if (modelText.Size() == 0 && line.substr(0, 10) == "model name") {
      line.remove_prefix(std::min(line.size(), line.find(':') + 1));
      line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ')));
      modelText << line;
    }
  });
  (text << "  cpu: " << (modelText.Size() ? modelText.View() : "unknown") << ", ")
          .Decimal(processors)
      << " logical processors\n";
  ForEachLine("/proc/meminfo", scratch, [&](std::string_view line) {
    if (line.substr(0, 9) != "MemTotal:") return;
    line.remove_prefix(9);
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ')));
    // The value as the file gives it, unit included, for example "16318472 kB".
    text << "  memory: " << line << '\n';
  });
  char buffer[256];
  // Every call reuses `buffer`, so each result is written out before the next call; each statement
  // below calls value() once.
  const auto value = [&](const char* folder, const char* device, const char* file) {
    return FirstLine(ReadFile(TPath(folder, device, "/", file).c_str(), buffer, sizeof buffer));
  };
  ForEachEntry("/sys/bus/pci/devices", scratch, [&](const char* device) {
    const char* kFolder = "/sys/bus/pci/devices/";
    text << "  pci " << device << ": class " << value(kFolder, device, "class");
    text << ", vendor " << value(kFolder, device, "vendor");
    text << ", device " << value(kFolder, device, "device") << '\n';
  });
  ForEachEntry("/sys/bus/usb/devices", scratch, [&](const char* device) {
    const char* kFolder = "/sys/bus/usb/devices/";
    // Entries without idVendor are skipped.
    if (value(kFolder, device, "idVendor").empty()) return;
    text << "  usb " << device << ": " << value(kFolder, device, "idVendor");
    text << ':' << value(kFolder, device, "idProduct");
    text << ' ' << value(kFolder, device, "manufacturer");
    text << ' ' << value(kFolder, device, "product") << '\n';
  });
}

// ---- The ordinary path: an exception.

std::string CurrentExceptionClass() {
  // The type of the exception being handled in the current catch; null when there is none.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown";
  int status = 0;
  // The demangled name is allocated with malloc and freed here. On failure the mangled name is
  // used, and free(nullptr) does nothing.
  char* plain = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : type->name();
  std::free(plain);
  return name;
}

// The exception path may allocate: the large scratch goes on the heap, and TSymbols supplies the
// names of code addresses. The buffer grows with the message's length.
TBugReport Written(TBugReport report, const TProgramInfo& program, const TThrowSite& site,
                   std::string_view stackNote = {}) {
  const TErrorOrigin origin{report.ExceptionClass, report.ExceptionMessage, &site, false,
                            stackNote};
  const TReportFacts facts = PrepareFacts(program);
  const auto scratch = std::make_unique<TReportScratch>();
  const TSymbols symbols;
  report.Written.assign(4 * 1024 * 1024 + 23 * report.ExceptionMessage.size(), '\0');
  TTextWriter text(report.Written.data(), report.Written.size());
  WriteHead(text, facts, origin, *scratch, &symbols);
  // Where Text() later inserts the contact fields and the user's details, between the head and the
  // sections.
  report.DetailsAt = text.Size();
  WriteSections(text, origin, *scratch, &symbols);
  report.Written.resize(text.Size());
  return report;
}

}  // namespace

TReportFacts PrepareFacts(const TProgramInfo& program) {
  // A function-local static, so the setup runs once even with several threads calling; the part
  // after it runs on every call.
  static const bool ready = [] {
    // A real-time signal. SA_RESTART lets system calls interrupted in the signalled thread resume.
    gStackRequestSignal = SIGRTMIN + 3;
    struct sigaction action {};
    action.sa_handler = OnStackRequest;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(gStackRequestSignal, &action, nullptr);
    // backtrace() loads the unwinder on its first call; that must not happen in a signal handler.
    void* frames[4];
    backtrace(frames, 4);

    // Capstone's allocators plus the formatter above. They are set with handle 0 as a global
    // option before cs_open.
    cs_opt_mem memory{std::malloc, std::calloc, std::realloc, std::free, FormatForDisassembler};
#if defined(__x86_64__)
    const cs_arch arch = CS_ARCH_X86;
    const cs_mode mode = CS_MODE_64;
    // Instructions whose printing sorts the disassembler's register tables on first use.
    static const std::uint8_t kWarmUp[] = {0x05, 1, 0,    0,    0,    0x48, 0x05, 1,    0,    0, 0,
                                           0xa8, 1, 0xe4, 0x10, 0xec, 0x3c, 1,    0x66, 0x3d, 1, 0};
#elif defined(__aarch64__)
    const cs_arch arch = CS_ARCH_ARM64;
    const cs_mode mode = CS_MODE_ARM;
    static const std::uint8_t kWarmUp[] = {0x1f, 0x20, 0x03, 0xd5};
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    // If either call fails, gDisassembler stays 0 and every report's disassembly says "(not
    // available)".
    if (cs_option(0, CS_OPT_MEM, reinterpret_cast<std::size_t>(&memory)) == CS_ERR_OK &&
        cs_open(arch, mode, &gDisassembler) == CS_ERR_OK) {
      gInstruction = cs_malloc(gDisassembler);
      const std::uint8_t* code = kWarmUp;
      std::size_t size = sizeof kWarmUp;
      std::uint64_t address = 0;
      // Decodes the warm-up bytes to their end; the results are discarded.
      while (cs_disasm_iter(gDisassembler, &code, &size, &address, gInstruction)) {
      }
    }
#endif
    return true;
  }();
  (void)ready;

  TReportFacts facts;
  facts.Program = program;
  char names[4096];
  passwd entry{}, *user = nullptr;
  // getpwuid_r fills the stack buffer; with an error or no entry, the numeric uid stands in as the
  // name.
  const bool named = getpwuid_r(getuid(), &entry, names, sizeof names, &user) == 0 && user;
  facts.UserName = named ? std::string(user->pw_name) : std::to_string(getuid());
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // tm_gmtoff is seconds east of UTC; when localtime_r fails the field is not set here.
  if (localtime_r(&now, &local)) facts.UtcOffset = local.tm_gmtoff;
  return facts;
}

void WriteHead(TTextWriter& text, const TReportFacts& facts, const TErrorOrigin& origin,
               TReportScratch& scratch, const ICodeNames* names) {
  text << kReportStart;
  WriteDate(text, facts.UtcOffset);
  text << '\n';
  utsname kernel{};
  uname(&kernel);
  WriteField(text, "computer name", kernel.nodename);
  WriteField(text, "user name", facts.UserName);
  WriteFieldName(text, "operating system");
  WriteOperatingSystem(text, scratch, kernel);
  text << '\n';
  WriteField(text, "program file", facts.Program.ProgramFile);
  WriteField(text, "version", facts.Program.Version);
  WriteFieldName(text, "program up time");
  WriteUpTime(text);
  text << '\n';
  WriteField(text, "exception class", origin.ExceptionClass);
  WriteField(text, "exception message", origin.ExceptionMessage);
  WriteFieldName(text, "thrown at");
  if (origin.Site->FrameCount > 0) {
    // Frame 0 is a return address unless FirstIsFault is set.
    WriteFrame(text, "", scratch, origin.Site->Frames[0], !origin.FirstIsFault, names);
  } else {
    text << "unknown\n";
  }
}

// The name and email rows appear only when not empty; the details title always appears, with an
// empty body when there are no details.
void WriteContactAndDetails(TTextWriter& text, std::string_view name, std::string_view email,
                            std::string_view details) {
  if (!name.empty()) WriteField(text, settings::ContactNameField, name);
  if (!email.empty()) WriteField(text, settings::ContactEmailField, email);
  WriteTitle(text, settings::ErrorDetailsSection);
  WriteIndented(text, details);
}

void WriteSections(TTextWriter& text, const TErrorOrigin& origin, TReportScratch& scratch,
                   const ICodeNames* names) {
  char buffer[64];
  (text << "\nstack of the error's origin (thread ").Decimal(origin.Site->Thread) << " \"";
  text << ThreadFile(origin.Site->Thread, "comm", buffer, sizeof buffer) << "\"):\n";
  if (!origin.StackNote.empty()) text << "  " << origin.StackNote << '\n';
  for (int i = 0; i < origin.Site->FrameCount; ++i) {
    // Every frame after the first is a return address.
    WriteFrame(text, "  ", scratch, origin.Site->Frames[i], i > 0 || !origin.FirstIsFault, names);
  }
  if (settings::ListThreads) {
    WriteTitle(text, "threads");
    WriteThreads(text, origin, scratch, names);
  }
  if (settings::CpuRegs) {
    WriteTitle(text, "cpu registers");
    WriteRegisters(text, origin.Site->Context);
  }
  if (settings::StackDump) {
    WriteTitle(text, "stack dump");
    WriteStackDump(text, origin);
  }
  if (settings::ShowDisAsm) {
    WriteTitle(text, "disassembling");
    WriteDisassembly(text, origin, scratch, names);
  }
  // The plug-ins' sections, in the order the setting names them.
  std::string_view plugins = settings::Plugins;
  // The setting separates names with '|', for example "modules|hardware". Unknown names are
  // skipped.
  while (!plugins.empty()) {
    const std::string_view plugin = plugins.substr(0, plugins.find('|'));
    plugins.remove_prefix(std::min(plugins.size(), plugin.size() + 1));
    if (plugin == "modules") {
      WriteTitle(text, settings::ModulesTitle);
      WriteModules(text, scratch);
    } else if (plugin == "processes") {
      WriteTitle(text, settings::ProcessesTitle);
      WriteProcesses(text, scratch);
    } else if (plugin == "hardware") {
      WriteTitle(text, settings::HardwareTitle);
      WriteHardware(text, scratch);
    }
  }
  // Ends the last section with a blank line, like the ones before each title.
  text << '\n';
}

void WriteReport(TTextWriter& text, const TReportFacts& facts, const TErrorOrigin& origin,
                 TReportScratch& scratch, const ICodeNames* names) {
  WriteHead(text, facts, origin, scratch, names);
  WriteContactAndDetails(text, {}, {}, {});
  WriteSections(text, origin, scratch, names);
}

// While the size is over the limit, each title in kOrder in turn has the body of its first
// matching section replaced by kLeftOut, in place. A section matches when it follows a blank line
// and its title is followed by ':' or ' '. The new size is returned.
std::size_t FitToLimit(char* text, std::size_t size, std::size_t limit) {
  static constexpr std::string_view kLeftOut = "  (left out: the report was over its size limit)\n";
  // The sections whose bodies give way, the first first.
  static constexpr std::string_view kOrder[] = {"stack dump",
                                                "threads",
                                                "list of running processes",
                                                "list of loaded modules",
                                                "disassembling",
                                                "list of installed hardware",
                                                "cpu registers",
                                                "stack of the error's origin",
                                                "error details"};
  for (const std::string_view title : kOrder) {
    if (size <= limit) return size;
    const std::string_view report(text, size);
    for (std::size_t at = report.find("\n\n"); at != std::string_view::npos;
         at = report.find("\n\n", at + 1)) {
      // ' ' as well as ':' lets a title with a parenthesised part match, such as "stack of the
      // error's origin (thread ...".
      const std::string_view line = report.substr(at + 2, title.size() + 1);
      if (line.substr(0, title.size()) != title || line.size() <= title.size() ||
          (line.back() != ':' && line.back() != ' ')) {
        continue;
      }
      const std::size_t body = report.find('\n', at + 2) + 1;
      const std::size_t blank = report.find("\n\n", body - 1);
      // The body runs to the next blank line. blank + 1 keeps that line's first newline, so the
      // blank line between sections stays.
      const std::size_t end = blank == std::string_view::npos ? size : blank + 1;
      // Only a body longer than the note is replaced, so the size never grows.
      if (end - body > kLeftOut.size()) {
        std::memcpy(text + body, kLeftOut.data(), kLeftOut.size());
        std::memmove(text + body + kLeftOut.size(), text + end, size - end);
        size -= end - body - kLeftOut.size();
      }
      break;
    }
  }
  // With limit under 2, the text is cut to the limit as it is.
  if (size <= limit || limit < 2) return std::min(size, limit);
  // What is left is over the limit by itself: its end goes, at the end of a line where it can.
  std::size_t cut = limit - 1;
  while (cut > 0 && text[cut - 1] != '\n') --cut;
  if (cut == 0) cut = limit - 1;
  text[cut] = '\n';
  return cut + 1;
}

std::string TBugReport::Text() const {
  // The headroom grows with the contact fields and the details, which WriteContactAndDetails adds
  // to the written report.
  std::string text(
      Written.size() + 23 * (ContactName.size() + ContactEmail.size() + ErrorDetails.size()) + 256,
      '\0');
  TTextWriter writer(text.data(), text.size());
  // The head, then the user's entries, then the sections, and finally the whole is trimmed to the
  // limit.
  writer << std::string_view(Written).substr(0, DetailsAt);
  WriteContactAndDetails(writer, ContactName, ContactEmail, ErrorDetails);
  writer << std::string_view(Written).substr(DetailsAt);
  text.resize(FitToLimit(text.data(), writer.Size(), settings::BugRepFileSize));
  return text;
}

TBugReport BuildReport(const std::exception_ptr& error, const TProgramInfo& program) {
  TBugReport report;
  if (!error) {
    report.ExceptionClass = "std::terminate";
    report.ExceptionMessage = "the program was terminated without an active exception";
  } else {
    try {
      // Rethrowing inside try makes this the current exception, so CurrentExceptionClass sees its
      // type.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      report.ExceptionClass = CurrentExceptionClass();
      report.ExceptionMessage = e.what();
    } catch (...) {
      report.ExceptionClass = CurrentExceptionClass();
      report.ExceptionMessage = "(an exception that carries no message)";
    }
  }
  // A recorded throw site is preferred. Without one, the site is captured here and the stack is
  // marked as the place of the catch, with no note when there was no exception.
  if (const std::optional<TThrowSite> site = FindThrowSite(error)) {
    return Written(std::move(report), program, *site);
  }
  TThrowSite here{};
  // The return address of BuildReport itself, so the captured stack starts at its caller.
  CaptureSite(here, __builtin_return_address(0));
  return Written(std::move(report), program, here,
                 error ? "(the throw was not recorded: the stack where the error was caught)" : "");
}

}  // namespace pairsweep::crashreport
