/*
 * Loads shared libraries by path and by bare name, resolves symbols in them, and checks which file
 * a given address came from. A bare name is tried in the search directory first and then in the
 * system's own search. Failed calls leave a text and a number, and the number tells a file that
 * isn't there from one that isn't a library and from a missing symbol.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/library.h"

namespace fs = std::filesystem;

namespace {

using AnswerFn = int (*)();

// Gives each test its own directory with a random name, so that runs in parallel don't share
// files.
class Libraries : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("plat_lib_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The search directory is set through a free function and would outlast the fixture, so it is
    // cleared before the directory is removed.
    plat::setSearchDirectory("");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(Libraries, LoadsByPathAndResolvesSymbols) {
  plat::Library lib = plat::Library::load(PLAT_TESTLIB_PATH);
  ASSERT_TRUE(lib.loaded()) << lib.error();
  auto answer = lib.function<AnswerFn>("plat_testlib_answer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // The address of a function in the library leads back to its file. canonical() resolves links,
  // so both sides name the same path.
  EXPECT_EQ(fs::path(plat::modulePath(reinterpret_cast<const void*>(answer))),
            fs::canonical(PLAT_TESTLIB_PATH));

  plat::Library moved = std::move(lib);
  EXPECT_FALSE(lib.loaded());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.loaded());
  moved.unload();
  EXPECT_FALSE(moved.loaded());
}

TEST_F(Libraries, BareNameIsLookedUpInTheSearchDirectoryFirst) {
  // The copy has a different path from the original, so modulePath() below can prove that the
  // search directory supplied the library.
  fs::copy_file(PLAT_TESTLIB_PATH, dir_ / PLAT_TESTLIB_NAME);
  plat::setSearchDirectory(dir_.string());
  EXPECT_EQ(plat::searchDirectory(), dir_.string());

  plat::Library lib = plat::Library::load(PLAT_TESTLIB_NAME);
  ASSERT_TRUE(lib.loaded()) << lib.error();
  auto answer = lib.function<AnswerFn>("plat_testlib_answer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(fs::path(plat::modulePath(reinterpret_cast<const void*>(answer))),
            fs::canonical(dir_ / PLAT_TESTLIB_NAME));

  // A name not in the search directory falls back to the system search.
  plat::Library libm = plat::Library::load("libm.so.6");
  ASSERT_TRUE(libm.loaded()) << libm.error();
  EXPECT_NE(libm.symbol("cos"), nullptr);
}

TEST_F(Libraries, FailuresSayWhyWithStableNumbers) {
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // library is loaded.
  std::ofstream(dir_ / "notalib.so") << "this is text, not a shared object\n";
  plat::setSearchDirectory(dir_.string());
  // Absent files give 126, whether named by path or bare. A file that is found but is not a shared
  // object gives 193, also when the search directory supplied it.
  struct Case {
    std::string path;
    int number;
  } cases[] = {
      {(dir_ / "missing.so").string(), 126},
      {"no_such_library_h1.so", 126},
      {(dir_ / "notalib.so").string(), 193},
      {"notalib.so", 193},  // found through the search directory
      {"", 126},
  };
  for (const auto& c : cases) {
    plat::Library lib = plat::Library::load(c.path);
    EXPECT_FALSE(lib.loaded()) << c.path;
    EXPECT_EQ(lib.errorNumber(), c.number) << c.path << ": " << lib.error();
    EXPECT_FALSE(lib.error().empty()) << c.path;
  }
}

TEST_F(Libraries, MissingSymbolAndUnloadedLibrary) {
  plat::Library lib = plat::Library::load(PLAT_TESTLIB_PATH);
  ASSERT_TRUE(lib.loaded());
  EXPECT_EQ(lib.symbol("NoSuchExport"), nullptr);
  EXPECT_EQ(lib.errorNumber(), 127);
  EXPECT_NE(lib.error().find("NoSuchExport"), std::string::npos) << lib.error();

  plat::Library none;
  EXPECT_EQ(none.symbol("plat_testlib_answer"), nullptr);
  EXPECT_NE(none.errorNumber(), 0);
}

TEST_F(Libraries, ModulePathOfTheProgram) {
  // The variable is static so that its address lies in the program's own image. A stack address
  // would belong to no file.
  static int here = 0;
  std::string self = plat::modulePath(&here);
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(fs::path(self), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(plat::modulePath(nullptr), "");
}

}  // namespace
