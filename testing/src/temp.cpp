#include "vorlane/testing/temp.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vorlane::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorlane-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  auto p = path_ / name;
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p.string();
}

}  // namespace vorlane::testing
