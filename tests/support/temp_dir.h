#pragma once
// A temporary directory for one test, removed with everything in it when the test ends.
#include <string>
#include <vector>

namespace vorlane::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes a file below the directory, creating parents; returns its path.
  std::string write(const std::string& relative, const std::string& content, unsigned mode = 0644) const;
  // Reads a file below the directory; empty when missing.
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  // Sorted names of the entries directly in the directory (or in a subdirectory).
  std::vector<std::string> list(const std::string& relative = "") const;

 private:
  std::string path_;
};

}  // namespace vorlane::test
