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

class Process {
 public:
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const std::string& input,
          const std::string& cwd);
  ~Process();

  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  void signal(int sig);
  pid_t pid() const { return pid_; }
  // The exit status, or nothing if it did not end in time (then it is killed).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;

 private:
  void pump(int fd, std::string& into);
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread outThread_, errThread_;
};

}  // namespace velquor::e2e
