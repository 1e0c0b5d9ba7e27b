// A private temporary directory for one test, removed with everything in it afterwards.
#pragma once

#include <string>

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;
    // Writes text into path()/name and returns the full path.
    std::string write(const std::string &name, const std::string &text) const;
    // Whole content of a file, empty when it cannot be read.
    static std::string read(const std::string &path);

  private:
    std::string path_;
};
