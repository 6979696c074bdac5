/*
 * Tests the file helpers. These cover XDG folder lookup, atomic replacement that leaves no
 * temporary, keeps permission bits and writes through symbolic links, error texts in the system's
 * `(os error N)` form, keeping a corrupt file aside under a fresh name, and removing the leftover
 * temporaries of processes that are gone. Each test works in a folder named after the process id,
 * created in `SetUp` and removed in `TearDown`.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"

using namespace murrelix::support;
namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time out of each other's
  // folders.
  fs::path dir = fs::temp_directory_path() / ("murrelix-files-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

// An absolute `XDG_CONFIG_HOME` is used as it is. A relative one is ignored in favour of
// `HOME/.config`, and with neither `XDG_DATA_HOME` nor `HOME` set, the data home is `"."`.
TEST_F(Files, XdgRules) {
  setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(config_home(), fs::path("/x/conf"));
  setenv("XDG_CONFIG_HOME", "relative", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(config_home(), fs::path("/home/u/.config"));
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_EQ(data_home(), fs::path("."));
  unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  auto p = dir / "a.json";
  ASSERT_TRUE(write_file_atomic(p, "one"));
  ASSERT_TRUE(write_file_atomic(p, "two"));
  EXPECT_EQ(read_text_file(p).value(), "two");
  // The second write replaced the first, and the folder holds exactly one entry, so no temporary
  // is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(Files, ErrorsCarryTheSystemText) {
  EXPECT_EQ(read_text_file(dir / "missing").error(), "No such file or directory (os error 2)");
  // Missing parent folders are not created, so the write fails.
  EXPECT_FALSE(write_file_atomic(dir / "no" / "such" / "f", "x"));
  // Writing accepts any bytes, but `read_text_file` refuses text that is not valid UTF-8.
  ASSERT_TRUE(write_file_atomic(dir / "bad", std::string("\xff\xfe")));
  EXPECT_FALSE(read_text_file(dir / "bad"));
}

TEST_F(Files, CorruptFileKeptAsideUnderASecondName) {
  auto p = dir / "history.json";
  ASSERT_TRUE(write_file_atomic(p, "{broken"));
  // The corrupt file stays at its own name, and the copy gets the same content under
  // `name.corrupt-…`.
  auto aside = keep_aside_corrupt(p);
  ASSERT_FALSE(aside.empty());
  EXPECT_TRUE(aside.filename().string().starts_with("history.json.corrupt-")) << aside;
  EXPECT_EQ(read_text_file(p).value(), "{broken");
  EXPECT_EQ(read_text_file(aside).value(), "{broken");
  // A second call picks another name, so keeping a file aside twice never overwrites the earlier
  // copy. A missing file gives an empty path.
  auto second = keep_aside_corrupt(p);
  EXPECT_NE(second, aside);
  EXPECT_FALSE(second.empty());
  EXPECT_TRUE(keep_aside_corrupt(dir / "missing").empty());
}

TEST_F(Files, ReplacementKeepsPermissionBits) {
  auto p = dir / "history.json";
  ASSERT_TRUE(write_file_atomic(p, "one"));
  // For each mode, `chmod` sets it, a rewrite follows, and the low twelve mode bits must be
  // unchanged.
  for (mode_t mode : {0600, 0640, 0604}) {
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    ASSERT_TRUE(write_file_atomic(p, "two"));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST_F(Files, SymbolicLinkIsFollowedAndStays) {
  fs::create_directories(dir / "dotfiles");
  fs::create_directories(dir / "conf");
  ASSERT_TRUE(write_file_atomic(dir / "dotfiles" / "settings.json", "old"));
  // Uses both a relative and an absolute link target. The write lands in the target file, while
  // the link stays a link with its target text unchanged.
  for (auto target : {fs::path("../dotfiles/settings.json"), dir / "dotfiles" / "settings.json"}) {
    auto link = dir / "conf" / "settings.json";
    fs::remove(link);
    fs::create_symlink(target, link);
    ASSERT_TRUE(write_file_atomic(link, "new " + target.string()));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(read_text_file(dir / "dotfiles" / "settings.json").value(), "new " + target.string());
  }
  // One entry in each folder shows that no temporary was left beside either the link or its
  // target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "conf"), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dotfiles"), fs::directory_iterator()), 1);
  // A link that points to itself cannot be resolved, so the write fails with `ELOOP`'s text.
  fs::create_symlink("loop", dir / "loop");
  EXPECT_EQ(write_file_atomic(dir / "loop", "x").error(), "Too many levels of symbolic links (os error 40)");
}

TEST_F(Files, LeftoverTemporariesOfGoneProcessesAreRemoved) {
  // The child exits at once and is reaped, so its pid names a process that has ended.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  // The parent of the test process is running, so temporaries bearing its pid must be kept.
  const std::string running = std::to_string(::getppid());
  // Only names of the form `a.json.tmp-<pid>-<number>` whose pid has ended are removed. Another
  // pid, another base file, a missing number, a non-numeric number or another suffix all keep the
  // file.
  const std::vector<std::string> removed = {"a.json.tmp-" + gone + "-0", "a.json.tmp-" + gone + "-17"};
  const std::vector<std::string> kept = {"a.json.tmp-" + running + "-3", "b.json.tmp-" + gone + "-1",
                                         "a.json.tmp-" + gone, "a.json.tmp-" + gone + "-x", "a.json.old"};
  for (const auto& name : removed) ASSERT_TRUE(write_file_atomic(dir / name, "left"));
  for (const auto& name : kept) ASSERT_TRUE(write_file_atomic(dir / name, "other"));
  // Writing `a.json` starts the cleanup for that one file's temporaries.
  ASSERT_TRUE(write_file_atomic(dir / "a.json", "content"));
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
}
