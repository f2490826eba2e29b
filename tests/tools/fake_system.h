#pragma once
// A miniature machine in a temporary directory for the tool tests: a home, a search path folder and a
// system root, with helpers to lay executables, bundles, links and desktop entries into it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "tools/environment.h"

namespace vorlane::tools::test {

class FakeSystem {
 public:
  // An environment that sees nothing outside the temporary directory.
  Environment env(std::string platform = "darwin") const {
    Environment e;
    e.platform = std::move(platform);
    e.home = path("home");
    e.searchPath = path("path") + (e.platform == "windows" ? ";" : ":") + path("path2");
    e.root = path("root");
    return e;
  }

  std::string path(const std::string& relative) const { return dir_.file(relative); }
  std::string home(const std::string& relative) const { return path("home/" + relative); }

  // A small program; with mode 0644 it is a file of the right name that is not executable.
  std::string program(const std::string& relative, unsigned mode = 0755,
                      const std::string& body = "#!/bin/sh\nexit 0\n") const {
    return dir_.write(relative, body, mode);
  }
  std::string folder(const std::string& relative) const {
    std::filesystem::create_directories(path(relative));
    return path(relative);
  }
  std::string file(const std::string& relative, const std::string& content = "") const {
    return dir_.write(relative, content);
  }
  std::string link(const std::string& relative, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    std::filesystem::create_symlink(target, path(relative));
    return path(relative);
  }
  // An application entry in an XDG application folder.
  std::string desktopEntry(const std::string& relative, const std::string& name,
                           const std::string& extra = "") const {
    return dir_.write(relative, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n" + extra);
  }
  const vorlane::test::TempDir& dir() const { return dir_; }

 private:
  vorlane::test::TempDir dir_;
};

}  // namespace vorlane::tools::test
