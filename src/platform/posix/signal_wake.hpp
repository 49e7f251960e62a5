#pragma once
// What an interrupt or terminate signal wakes while the loop cancels on
// signals: the watcher that cancels the loop, and a read of standard input
// (a PIN prompt inside the loop). The one owner of that state; process-wide,
// since a signal handler has to reach it. The signal arrangement attaches
// and detaches it; the console reads it.
namespace velquor::posix::signal_wake {

// Readable once a signal came while attached, and from then on for good, so
// that every later read returns at once too; -1 when no pipe could be made.
// Made at the first call, so call it before any signal can come.
int consoleFd();

// While the loop runs: the handler writes a byte to watcherFd (the
// watcher's pipe) and to the console's.
void attach(int watcherFd);
void detach();
// Whether a signal now cancels the loop (attached) rather than ending the
// program.
bool attached();

// From the signal handler: async-signal-safe.
void notify();
// A reload asked for: the watcher only, so a read of standard input goes on.
void notifyReload();

}  // namespace velquor::posix::signal_wake
