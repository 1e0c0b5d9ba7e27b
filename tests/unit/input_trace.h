// Points the native input library of this test process at its trace backend, writing to a
// private file, and reads back what was posted. Used before the library's first call on a
// thread, since each thread chooses its backend when it first touches the library.
#pragma once

#include "harness/temp_dir.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

class InputTrace {
  public:
    static InputTrace &instance() {
        static InputTrace trace;
        return trace;
    }

    // Where the lines posted from now on start.
    size_t mark() const { return TempDir::read(path_).size(); }
    // The lines posted since the mark.
    std::vector<std::string> since(size_t mark) const {
        std::string text = TempDir::read(path_);
        std::vector<std::string> out;
        std::istringstream in(mark <= text.size() ? text.substr(mark) : std::string());
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }
    const std::string &path() const { return path_; }

  private:
    InputTrace() {
        path_ = dir_.file("input.trace");
        setenv("ZU_INPUT_BACKEND", ("trace:" + path_).c_str(), 1);
    }
    TempDir dir_;
    std::string path_;
};

// Marks the trace when constructed; posted() is what the library wrote since.
class TraceMark {
  public:
    TraceMark() : start_(InputTrace::instance().mark()) {}
    std::vector<std::string> posted() const { return InputTrace::instance().since(start_); }

  private:
    size_t start_;
};
