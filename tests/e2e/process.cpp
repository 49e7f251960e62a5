#include "process.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace velquor::e2e {

Process::Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const std::string& input, const std::string& cwd, Input mode) {
  int in[2], out[2], err[2];
  if (mode == Input::Terminal) {
    if (::openpty(&in[1], &in[0], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::fcntl(in[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(in[0], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(in, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    if (mode == Input::Terminal) {
      // A session of its own with the pty as its controlling terminal, so
      // that Ctrl+C there signals it as a user's terminal would.
      ::setsid();
      ::ioctl(in[0], TIOCSCTTY, 0);
    }
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The clean signal state a service manager gives what it starts: a
    // signal ignored by whatever started the tests (nohup ignores the
    // hang-up) is not the program's.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (mode == Input::Terminal)
    slave_ = in[0];  // kept, to read the terminal's modes
  else
    ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  input_ = in[1];
  type(input);
  if (mode == Input::Text) closeInput();  // the whole input at once, then its end
  outThread_ = std::thread([this, fd = out[0]] { pump(fd, out_); });
  errThread_ = std::thread([this, fd = err[0]] { pump(fd, err_); });
}

Process::~Process() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeInput();
  if (slave_ >= 0) ::close(slave_);
  outThread_.join();
  errThread_.join();
}

void Process::pump(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
}

void Process::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Process::stop(int sig, std::chrono::milliseconds timeout) {
  signal(sig);
  return wait(timeout);
}

void Process::type(const std::string& text) {
  for (std::size_t done = 0; input_ >= 0 && done < text.size();) {
    const auto n = ::write(input_, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void Process::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

bool Process::terminalEchoes() const {
  struct termios t {};
  return slave_ >= 0 && ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return 128 + WTERMSIG(status_);
}

std::string Process::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace velquor::e2e
