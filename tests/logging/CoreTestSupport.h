// Helpers of the logger core and bridge tests: capturing what the logger
// writes to a standard descriptor, and reading its log files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace korv::test {

// Points `fd` (1 or 2) at a temporary file until finish() or destruction,
// so a test can see exactly which bytes the logger wrote there.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    std::fflush(fd == 1 ? stdout : stderr);
    char path[] = "/tmp/korv-capture-XXXXXX";
    file_ = ::mkstemp(path);
    path_ = path;
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~CaptureFd() { finish(); }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Restores the descriptor and returns what was written meanwhile.
  std::string finish() {
    if (saved_ >= 0) {
      std::fflush(fd_ == 1 ? stdout : stderr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      ::close(file_);
      saved_ = -1;
      text_ = readFile(path_);
      ::unlink(path_.c_str());
    }
    return text_;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string path_;
  std::string text_;
};

// The lines of a text, each with its newline.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Regular files directly inside `dir`, by name.
inline std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  return names;
}

// Sets TZ for the test process (and tzset), restoring the old value after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

}  // namespace korv::test
