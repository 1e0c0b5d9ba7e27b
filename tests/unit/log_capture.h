// Installs a TRACE-level logger writing only to a private file, for tests that check log lines.
#pragma once

#include "harness/temp_dir.h"
#include "core/logger.h"

#include <sstream>
#include <string>
#include <vector>

class LogCapture {
  public:
    explicit LogCapture(zu_log_level_t level = ZU_LOG_TRACE) {
        path_ = dir_.file("server.log");
        zu_logger_config_t cfg = {level, path_.c_str(), 0, 0, 1u << 20, 1};
        previous_ = zu_logger_current();
        logger_ = zu_logger_init(&cfg);
    }
    ~LogCapture() {
        zu_logger_destroy(logger_);
        zu_logger_set_current(previous_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Every line as "[LEVEL] message", the time stamp cut off.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(TempDir::read(path_));
        std::string line;
        while (std::getline(in, line)) {
            size_t end_of_time = line.find("] ");
            out.push_back(end_of_time == std::string::npos ? line : line.substr(end_of_time + 2));
        }
        return out;
    }
    // Number of lines equal to "[LEVEL] message".
    int count(const std::string &level_and_message) const {
        int n = 0;
        for (const auto &line : lines())
            n += line == level_and_message;
        return n;
    }

  private:
    TempDir dir_;
    std::string path_;
    zu_logger_t *previous_ = nullptr;
    zu_logger_t *logger_ = nullptr;
};
