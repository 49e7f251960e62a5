#include "platform/windows/service_windows.hpp"

#include <mutex>

#include "platform/windows/win_error.hpp"

namespace velquor::windows {
namespace {

constexpr DWORD kMessageLine = 1;  // the message table's one message: "%1"

// The service's state, shared by the handler (called on the dispatcher's
// thread) and the run.
class Service final : public ServiceManager, public Signals {
 public:
  bool present() const override { return true; }
  void ready() override { set(SERVICE_RUNNING); }
  void stopping() override { set(SERVICE_STOP_PENDING); }

  std::shared_ptr<void> cancelOnSignal(Context& ctx) override {
    std::lock_guard lock(mu_);
    ctx_ = &ctx;
    if (stopAsked_) ctx.cancel();  // a stop that came before the loop
    // A shared_ptr made from a null pointer still runs its deleter, so dropping the last copy
    // detaches the context. That must happen before the context dies, or a later stop would cancel
    // a dead one.
    return std::shared_ptr<void>(nullptr, [this](void*) {
      std::lock_guard undo(mu_);
      ctx_ = nullptr;
    });
  }

  void registerHandler() { handle_ = ::RegisterServiceCtrlHandlerExW(kServiceName, &Service::handler, this); }
  bool registered() const { return handle_ != nullptr; }

  void set(DWORD state, DWORD exitCode = NO_ERROR, DWORD specific = 0) {
    std::lock_guard lock(mu_);
    if (!handle_ || (stopAsked_ && state == SERVICE_RUNNING)) return;
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                                          SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
                                                    : 0;
    s.dwWin32ExitCode = exitCode;
    s.dwServiceSpecificExitCode = specific;
    s.dwCheckPoint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? ++checkPoint_ : 0;
    s.dwWaitHint = state == SERVICE_STOP_PENDING ? 10'000 : state == SERVICE_START_PENDING ? 30'000 : 0;
    ::SetServiceStatus(handle_, &s);
  }

 private:
  static DWORD WINAPI handler(DWORD control, DWORD, void*, void* self) {
    auto& s = *static_cast<Service*>(self);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
      case SERVICE_CONTROL_PRESHUTDOWN: {
        {
          std::lock_guard lock(s.mu_);
          s.stopAsked_ = true;
          if (s.ctx_) s.ctx_->cancel();
        }
        s.set(SERVICE_STOP_PENDING);
        return NO_ERROR;
      }
      case SERVICE_CONTROL_PARAMCHANGE: {
        // sc control velquor-signer paramchange: the key files or the
        // store read again, as a hang-up does elsewhere.
        std::lock_guard lock(s.mu_);
        if (s.ctx_) s.ctx_->requestReload();
        return NO_ERROR;
      }
      case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
      default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  std::mutex mu_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  Context* ctx_ = nullptr;
  bool stopAsked_ = false;
  DWORD checkPoint_ = 0;
};

// The dispatcher calls ServiceMain with no context of ours: the run it is
// to make waits here.
const std::function<int(Console&, Signals&, ServiceManager&)>* gRun = nullptr;
// Stays 1, a failure, when the handler cannot be registered and no run is made.
int gStatus = 1;

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Service service;
  service.registerHandler();
  if (!service.registered()) return;
  service.set(SERVICE_START_PENDING);
  EventLogConsole console;
  gStatus = (*gRun)(console, service, service);
  // The SCM reads the specific code only beside ERROR_SERVICE_SPECIFIC_ERROR: a run ending with 3
  // is reported as that error, with 3 as the service's own code.
  if (gStatus == 0)
    service.set(SERVICE_STOPPED);
  else
    service.set(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(gStatus));
}

}  // namespace

bool startedAsService() {
  if (::GetConsoleWindow()) return false;
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = ::GetStdHandle(which);
    if (h && h != INVALID_HANDLE_VALUE) return false;
  }
  return true;
}

EventLogConsole::EventLogConsole() : source_(::RegisterEventSourceW(nullptr, kEventSource)) {}
EventLogConsole::~EventLogConsole() {
  if (source_) ::DeregisterEventSource(source_);
}

void EventLogConsole::writeErr(std::string_view s) { report(EVENTLOG_ERROR_TYPE, s); }

void EventLogConsole::writeLine(std::string_view line) { report(EVENTLOG_INFORMATION_TYPE, line); }

void EventLogConsole::writeEvent(Level level, std::string_view line) {
  report(level == Level::Error  ? EVENTLOG_ERROR_TYPE
         : level == Level::Warn ? EVENTLOG_WARNING_TYPE
                                : EVENTLOG_INFORMATION_TYPE,
         line);
}

std::wstring eventText(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::wstring w = wide(line);
  // A "%" before a digit or another "%" becomes the full-width sign, which
  // reads the same and is never an insertion.
  for (std::size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == L'%' && (w[i + 1] == L'%' || (w[i + 1] >= L'0' && w[i + 1] <= L'9'))) w[i] = L'\uFF05';
  if (w.size() > kEventLimit) {
    const std::wstring mark = L" \u2026 [cut: the line held " + std::to_wstring(w.size()) +
                              L" characters; an event holds at most " + std::to_wstring(kEventLimit) + L"]";
    // A line of 40000 characters has a mark of 70, so 31769 are kept and the whole is exactly
    // 31839.
    std::size_t keep = kEventLimit - mark.size();
    if (keep > 0 && w[keep - 1] >= 0xD800 && w[keep - 1] <= 0xDBFF) --keep;  // not half a character
    w.resize(keep);
    w += mark;
  }
  return w;
}

void EventLogConsole::report(WORD type, std::string_view text) {
  if (!source_) return;
  const std::wstring w = eventText(text);
  const wchar_t* strings[] = {w.c_str()};
  ::ReportEventW(source_, type, 0, kMessageLine, nullptr, 1, 0, strings, nullptr);
}

std::optional<int> runAsService(const std::function<int(Console&, Signals&, ServiceManager&)>& run) {
  gRun = &run;
  wchar_t name[] = L"velquor-signer";
  const SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  // On success this blocks until the service has stopped, so run outlives its use through gRun.
  if (!::StartServiceCtrlDispatcherW(table)) return std::nullopt;
  return gStatus;
}

}  // namespace velquor::windows
