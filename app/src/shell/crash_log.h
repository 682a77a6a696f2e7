#pragma once

// The crash log: Tovalune-crash.log in the logs folder, one entry per crash
// (what happened, on which thread, a backtrace, an empty line), appended.
//
// Entries are written by an uncaught-exception hook (std::set_terminate) and by
// handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. A crashing process may
// hold the allocator's or any other lock, so the signal path uses only mkdir,
// open, write and backtrace_symbols_fd on a path worked out beforehand, on an
// alternate stack (a stack overflow still gets its entry): the main thread's is
// installed here, and every thread the program starts gets its own from
// rt::ThreadSetUp (core/src/rt/thread.h, which names the threads libraries
// start: those have none, and an overflow there leaves no entry). After
// writing, each handler hands over to what was installed before it: the
// signal's previous disposition is restored and the signal raised again, so
// the process still ends by that signal (and a core dump or a debugger sees
// it); the previous terminate handler runs after the exception's entry.
//
// The log may hold paths and names, so its folder is made private (0700) and
// the file readable by the member alone (0600), like the engine's log.

#include <filesystem>
#include <string_view>

namespace tova::app {

inline constexpr const char* kCrashLogName = "Tovalune-crash.log";

// [main-thread, first thing in main] Installs the hooks, writing to
// `logs_folder`/Tovalune-crash.log. Takes a first backtrace, so the unwinder is
// loaded before a crash could need it. Once per process.
void install_crash_log(const std::filesystem::path& logs_folder);

// [any-thread] Points later entries at another logs folder (set-up's choice).
void set_crash_log_folder(const std::filesystem::path& logs_folder);

// [any-thread] Appends an entry for a failure the program stops on by itself
// ("Tova Lune 視窗開不起來:…"), with a backtrace. False when the log could not
// be written.
bool write_crash_log(std::string_view description);

}  // namespace tova::app
