// SPDX-License-Identifier: MIT
// A folder of the running test's own, under the test framework's temporary
// folder. Two runs of the suite on one machine (two clones, CI beside a
// developer) would otherwise share files with fixed names and read each
// other's counters, images and reports. The folder is named after the test
// and made unique by mkdtemp(); it is removed when the test passed and kept
// when it failed, its path printed, so that what the programs left can be
// read.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <stdlib.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>

namespace veltra::testing {

class TestDir {
 public:
  TestDir() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "none";
    // Parameterised names carry '/'; a short one leaves room for a socket's path
    // (108 bytes) and a pty link below it.
    for (char& c : name)
      if (c == '/' || c == ' ') c = '_';
    if (name.size() > 64) name.resize(64);
    const std::string stem = ::testing::TempDir() + "veltra-" + name + "-";
#ifndef _WIN32
    std::string pattern = stem + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a folder " << pattern;
      return;
    }
    path_ = pattern;
    owner_ = getpid();
#else
    // No mkdtemp(): a random name, taken only if no one made it first.
    std::random_device random;
    for (int tries = 0; tries < 100 && path_.empty(); ++tries) {
      const std::string candidate = stem + std::to_string(random() % 1000000u);
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
    }
    if (path_.empty()) ADD_FAILURE() << "cannot make a folder " << stem << "N";
#endif
  }
  ~TestDir() { Finish(!::testing::Test::HasFailure()); }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Removes the folder when the test passed, or names it when it failed.
  void Finish(bool passed) {
    if (path_.empty()) return;
#ifndef _WIN32
    // A forked child that ends through exit() leaves the folder to its parent.
    if (getpid() != owner_) return;
#endif
    if (passed) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    } else {
      std::fprintf(stderr, "the failed test's files are kept in %s\n", path_.c_str());
    }
    path_.clear();
  }

 private:
  std::string path_;
#ifndef _WIN32
  pid_t owner_ = -1;
#endif
};

namespace detail {

// The folder of the test that runs now, made on first use and finished when
// that test ends.
class CurrentTestDirs : public ::testing::EmptyTestEventListener {
 public:
  static CurrentTestDirs& Get() {
    static CurrentTestDirs* dirs = [] {
      auto* d = new CurrentTestDirs;
      // The framework owns its listeners and deletes them at its end.
      ::testing::UnitTest::GetInstance()->listeners().Append(d);
      return d;
    }();
    return *dirs;
  }
  const TestDir& Current() {
    if (!dir_) dir_ = std::make_unique<TestDir>();
    return *dir_;
  }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (!dir_) return;
    dir_->Finish(!test.result()->Failed());
    dir_.reset();
  }

 private:
  std::unique_ptr<TestDir> dir_;
};

}  // namespace detail

// The running test's own folder, for helpers that make files on behalf of
// whichever test calls them.
inline const TestDir& CurrentTestDir() { return detail::CurrentTestDirs::Get().Current(); }

// A path named `name` in the running test's own folder.
inline std::string TestPath(const std::string& name) { return CurrentTestDir() / name; }

}  // namespace veltra::testing
