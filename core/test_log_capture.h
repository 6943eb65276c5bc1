// LogCapture: points the process log at a temporary folder for one test and reads back its
// lines; for tests only, one at a time per process.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/test_temp_dir.h"
#include "platform/fake/fakes.h"

namespace orvane::testing {

class LogCapture {
 public:
  LogCapture() { init_logging(dir_.path(), std::make_shared<platform::fake::FakeClock>()); }
  ~LogCapture() { init_logging({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written so far without its time: "[<level>] <target>: <message>".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        const auto space = line.find(' ');
        out.push_back(space == std::string::npos ? line : line.substr(space + 1));
      }
    }
    return out;
  }

  // The lines that contain `text`.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.find(text) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace orvane::testing
