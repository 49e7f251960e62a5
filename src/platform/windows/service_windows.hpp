#pragma once
// The program as the Windows service "velquor-signer": the Service Control
// Manager's states follow the run, its stop, shutdown and pre-shutdown
// controls cancel the loop as a terminate signal does, and the log goes to
// the Windows Event Log (source "Velquor Signer"), where administrators look.
#include <functional>
#include <optional>
#include <string>
#include <windows.h>

#include "platform/system.hpp"

namespace velquor::windows {

inline constexpr const wchar_t* kServiceName = L"velquor-signer";
inline constexpr const wchar_t* kEventSource = L"Velquor Signer";

// Whether the Service Control Manager started this process: a console run
// always has a console or a standard handle (a pipe, a file); a service has
// neither. Decided before the dispatcher is called, which can keep a
// console run waiting.
bool startedAsService();

// The log lines as events, each line's text the event's message (ERROR an
// error event, WARN a warning, INFO information). Prompts have no reader
// here and go nowhere; standard input is at its end, so "Press Enter to
// close." does not wait.
class EventLogConsole final : public Console {
 public:
  EventLogConsole();
  ~EventLogConsole() override;
  EventLogConsole(const EventLogConsole&) = delete;
  EventLogConsole& operator=(const EventLogConsole&) = delete;
  void writeOut(std::string_view) override {}
  void writeErr(std::string_view s) override;
  void writeLine(std::string_view line) override;
  void writeEvent(Level level, std::string_view line) override;
  std::size_t read(char*, std::size_t) override { return 0; }
  bool inputIsTerminal() override { return false; }
  std::shared_ptr<void> echoOff() override { return nullptr; }

 private:
  void report(WORD type, std::string_view text);
  HANDLE source_ = nullptr;
};

// The most ReportEventW takes in one string: a longer event is dropped whole.
inline constexpr std::size_t kEventLimit = 31'839;

// A log line as an event's text: its line end gone, at most kEventLimit
// characters (a longer one cut, with a mark that says so), and no "%" that
// Event Viewer could read as an insertion ("%%1", "%1") left as one.
std::wstring eventText(std::string_view line);

// Runs run(console, signals, manager) as the service, from the dispatcher's
// thread, and gives its status; the SCM is told STOPPED with it. Nothing
// when the SCM did not start the process after all (a detached process).
std::optional<int> runAsService(const std::function<int(Console&, Signals&, ServiceManager&)>& run);

}  // namespace velquor::windows
