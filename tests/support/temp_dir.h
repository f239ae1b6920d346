// A fresh folder for one test, removed with everything in it.
#pragma once

#include <string>

namespace zumi::testing {

class TempDir {
 public:
  // Under `parent`: /tmp unless a test needs a folder outside the temp folder
  // (a home that a sandbox must not let commands write).
  explicit TempDir(const std::string& parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to path()/name, creating missing folders.
  void WriteFile(const std::string& name, const std::string& content) const;
  std::string ReadFile(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace zumi::testing
