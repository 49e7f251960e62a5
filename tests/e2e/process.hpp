#pragma once
// The real binary as a child process: its own environment, standard input
// fed by the test, both outputs collected as they arrive.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velquor::e2e {

// Standard input: the given text then its end; a pipe that stays open
// until closeInput(); or a terminal (a pty, the child's controlling
// terminal), whose other side the test types on.
enum class Input { Text, OpenPipe, Terminal };

class Process {
 public:
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const std::string& input,
          const std::string& cwd, Input mode = Input::Text);
  ~Process();

  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  void signal(int sig);
  // More input (an open pipe or the terminal), and its end.
  void type(const std::string& text);
  void closeInput();
  // Whether the terminal echoes what is typed (Input::Terminal).
  bool terminalEchoes() const;
  pid_t pid() const { return pid_; }
  // The exit status, or nothing if it did not end in time (then it is killed).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // The signal, then wait.
  std::optional<int> stop(int sig, std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;

 private:
  void pump(int fd, std::string& into);
  pid_t pid_ = -1;
  int input_ = -1;  // the pipe's end or the terminal's master side
  int slave_ = -1;  // the terminal's own side
  int status_ = -1;
  bool reaped_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread outThread_, errThread_;
};

}  // namespace velquor::e2e
