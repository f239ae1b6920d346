/*
 * Tests ReadHandler, WriteHandler and EditHandler on a Workspace rooted at a temporary folder,
 * checking exact result and error texts. Read answers with a "File: path (N lines, showing M)"
 * header, then the chosen lines, cutting long output at 50000 bytes. Write creates missing parent
 * folders and keeps an existing file's mode; Edit replaces text in place and reports how many
 * replacements it made. The error cases show how each handler treats missing, mistyped, empty,
 * outside and NUL-bearing paths, and they check that a failed call leaves the files unchanged.
 */
#include "tools/file_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace zumi::tools {
namespace {

class FileToolsTest : public ::testing::Test {
 protected:
  // The second argument names a folder that does not exist.
  FileToolsTest() : ws_(dir_.path(), "/nonexistent-zumi-home") {}
  std::string P(const std::string& rel) const { return dir_.Join(rel); }
  mode_t Mode(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::stat(P(rel).c_str(), &st), 0) << rel;
    // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file type, so
    // values compare as 0644, 0755 and so on.
    return st.st_mode & 07777;
  }
  testing::TempDir dir_;
  Workspace ws_;
};

TEST_F(FileToolsTest, ReadSelectsLines) {
  dir_.WriteFile("three.txt", "a\nb\nc\n");
  dir_.WriteFile("abc.txt", "a\nb\nc");
  dir_.WriteFile("empty.txt", "");
  dir_.WriteFile("crlf.txt", "x\r\ny\r\n");
  struct Case {
    util::Json args;
    std::string want;
  };
  // "a\nb\nc\n" splits on each newline into "a", "b", "c" and a last empty piece, so it counts 4
  // lines; "a\nb\nc" counts 3.
  const std::string three = "File: " + P("three.txt") + " (4 lines, ";
  const std::string abc = "File: " + P("abc.txt") + " (3 lines, ";
  // Offsets count from 1: offset 2 with limit 1 gives "b". A string offset and a boolean limit are
  // ignored; 2.9 and 1.7 drop their fractions to 2 and 1; offset -4 and limit 0 act as unset; a
  // limit past the end is reduced to the lines there. Only '\n' splits lines, so the CRLF file
  // keeps "x\r".
  const Case cases[] = {
      {{{"filePath", "three.txt"}}, three + "showing 4)\n\na\nb\nc\n"},
      {{{"filePath", P("three.txt")}}, three + "showing 4)\n\na\nb\nc\n"},
      {{{"filePath", "abc.txt"}, {"offset", 2}, {"limit", 1}}, abc + "showing 1)\n\nb"},
      {{{"filePath", "abc.txt"}, {"offset", 3}}, abc + "showing 1)\n\nc"},
      {{{"filePath", "three.txt"}, {"offset", 4}}, three + "showing 1)\n\n"},
      {{{"filePath", "abc.txt"}, {"offset", "3"}}, abc + "showing 3)\n\na\nb\nc"},
      {{{"filePath", "abc.txt"}, {"offset", 2.9}, {"limit", 1.7}}, abc + "showing 1)\n\nb"},
      {{{"filePath", "abc.txt"}, {"offset", -4}, {"limit", 0}}, abc + "showing 3)\n\na\nb\nc"},
      {{{"filePath", "abc.txt"}, {"limit", 99}}, abc + "showing 3)\n\na\nb\nc"},
      {{{"filePath", "abc.txt"}, {"limit", true}}, abc + "showing 3)\n\na\nb\nc"},
      {{{"filePath", "empty.txt"}}, "File: " + P("empty.txt") + " (1 lines, showing 1)\n\n"},
      {{{"filePath", "crlf.txt"}, {"limit", 1}},
       "File: " + P("crlf.txt") + " (3 lines, showing 1)\n\nx\r"},
  };
  for (const auto& c : cases) {
    auto r = ReadHandler(ws_, c.args);
    EXPECT_FALSE(r.err) << c.args.dump() << ": " << r.err.message;
    EXPECT_EQ(r.value, c.want) << c.args.dump();
  }
}

TEST_F(FileToolsTest, ReadErrors) {
  dir_.WriteFile("four.txt", "1\n2\n3\n4");
  dir_.WriteFile("src/x.c", "");
  struct Case {
    util::Json args;
    std::string want;
  };
  // An all-space path is reported as empty, so the path is trimmed before the check. Four lines
  // ("1\n2\n3\n4") make offset 5 the first one out of range.
  const Case cases[] = {
      {util::Json::object(), "missing required argument 'filePath'"},
      {{{"filePath", 5}}, "argument 'filePath' must be a string, got float64"},
      {{{"filePath", ""}}, "read: path is empty"},
      {{{"filePath", "   "}}, "read: path is empty"},
      {{{"filePath", "/etc/hostname"}},
       "read: path '/etc/hostname' is outside allowed directories"},
      {{{"filePath", "nope.txt"}}, "read: stat " + P("nope.txt") + ": no such file or directory"},
      {{{"filePath", "four.txt/x"}}, "read: stat " + P("four.txt/x") + ": not a directory"},
      {{{"filePath", "src"}}, "read: 'src' is a directory, not a file"},
      {{{"filePath", "four.txt"}, {"offset", 5}}, "read: offset 5 exceeds file length 4"},
  };
  for (const auto& c : cases) {
    auto r = ReadHandler(ws_, c.args);
    EXPECT_EQ(r.err.message, c.want) << c.args.dump();
  }
}

TEST_F(FileToolsTest, ReadCutsAtFiftyThousandBytesAndKeepsBinaryBytes) {
  // 60000 bytes on one line keep the first 50000 and add the truncation note.
  dir_.WriteFile("long.txt", std::string(60000, 'x'));
  auto r = ReadHandler(ws_, {{"filePath", "long.txt"}});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, "File: " + P("long.txt") + " (1 lines, showing 1)\n\n" +
                         std::string(50000, 'x') + "\n... (truncated at 50000 chars)");

  // Seven bytes with one newline count as 2 lines, and the invalid UTF-8 and NUL bytes come back
  // unchanged.
  const std::string binary("\x00\xff\xfe\n\xc3(\x00", 7);
  dir_.WriteFile("bin.dat", binary);
  r = ReadHandler(ws_, {{"filePath", "bin.dat"}});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, "File: " + P("bin.dat") + " (2 lines, showing 2)\n\n" + binary);

  // Exactly the limit is not cut.
  dir_.WriteFile("exact.txt", std::string(50000, 'y'));
  r = ReadHandler(ws_, {{"filePath", "exact.txt"}});
  EXPECT_EQ(r.value.size(),
            ("File: " + P("exact.txt") + " (1 lines, showing 1)\n\n").size() + 50000);
}

TEST_F(FileToolsTest, ReadOfAFifoDoesNotHang) {
  // Nothing ever writes to the pipe, so a read that waits for a writer would block for good; the
  // handler returns an empty single-line file.
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0644), 0);
  auto r = ReadHandler(ws_, {{"filePath", "pipe"}});
  EXPECT_FALSE(r.err) << r.err.message;
  EXPECT_EQ(r.value, "File: " + P("pipe") + " (1 lines, showing 1)\n\n");
}

TEST_F(FileToolsTest, WriteCreatesFoldersAndKeepsModes) {
  ::umask(022);
  auto r = WriteHandler(ws_, {{"filePath", "a/b/c.txt"}, {"content", "héllo"}});
  ASSERT_FALSE(r.err) << r.err.message;
  // "héllo" is 6 bytes because é takes two bytes in UTF-8.
  EXPECT_EQ(r.value, "Successfully wrote 6 bytes to " + P("a/b/c.txt"));
  EXPECT_EQ(dir_.ReadFile("a/b/c.txt"), "héllo");
  EXPECT_EQ(Mode("a"), 0755u);
  EXPECT_EQ(Mode("a/b"), 0755u);
  EXPECT_EQ(Mode("a/b/c.txt"), 0644u);

  dir_.WriteFile("script.sh", "old content that is longer");
  ASSERT_EQ(::chmod(P("script.sh").c_str(), 0750), 0);
  // Writing empty content over a longer file must truncate it and keep its 0750 mode.
  r = WriteHandler(ws_, {{"filePath", P("script.sh")}, {"content", ""}});
  ASSERT_FALSE(r.err) << r.err.message;
  EXPECT_EQ(r.value, "Successfully wrote 0 bytes to " + P("script.sh"));
  EXPECT_EQ(dir_.ReadFile("script.sh"), "");
  EXPECT_EQ(Mode("script.sh"), 0750u);
}

TEST_F(FileToolsTest, WriteErrors) {
  dir_.WriteFile("file", "x");
  ASSERT_EQ(::mkdir(P("folder").c_str(), 0755), 0);
  struct Case {
    util::Json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"content", "x"}}, "missing required argument 'filePath'"},
      {{{"filePath", "x.txt"}}, "missing required argument 'content'"},
      {{{"filePath", 1}, {"content", 2}}, "argument 'filePath' must be a string, got float64"},
      {{{"filePath", "x.txt"}, {"content", nullptr}},
       "argument 'content' must be a string, got <nil>"},
      {{{"filePath", ""}, {"content", "x"}}, "write: path is empty"},
      {{{"filePath", "../../etc/zumi"}, {"content", "x"}},
       "write: path '../../etc/zumi' is outside allowed directories"},
      {{{"filePath", "file/inner.txt"}, {"content", "x"}},
       "write: create parent dir: mkdir " + P("file") + ": not a directory"},
      {{{"filePath", "folder"}, {"content", "x"}},
       "write: open " + P("folder") + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto r = WriteHandler(ws_, c.args);
    EXPECT_EQ(r.err.message, c.want) << c.args.dump();
  }
  // The failing write to file/inner.txt leaves "file" as it was.
  EXPECT_EQ(dir_.ReadFile("file"), "x");
}

TEST_F(FileToolsTest, EditReplacements) {
  struct Case {
    std::string content;
    util::Json args;  // filePath added below
    std::string want_text;
    std::string want_file;
  };
  // replaceAll only counts when it is the boolean true. Matches do not overlap and text already
  // inserted is not searched again: "aaaa" gives "bb" with 2 edits, and "aaa" with a to aa gives
  // six a's with 3 edits. An empty oldString inserts once at the start, or with replaceAll at
  // every character boundary: "héz" has 3 characters and 4 boundaries, and "a\xff" counts the lone
  // byte as one character, giving 3.
  const Case cases[] = {
      {"x-x-x", {{"oldString", "x"}, {"newString", "y"}}, "Applied 1 edit(s) to ", "y-x-x"},
      {"x-x-x",
       {{"oldString", "x"}, {"newString", "y"}, {"replaceAll", true}},
       "Applied 3 edit(s) to ",
       "y-y-y"},
      {"x-x-x",
       {{"oldString", "x"}, {"newString", "y"}, {"replaceAll", "true"}},
       "Applied 1 edit(s) to ",
       "y-x-x"},
      {"aaaa",
       {{"oldString", "aa"}, {"newString", "b"}, {"replaceAll", true}},
       "Applied 2 edit(s) to ",
       "bb"},
      {"aaa",
       {{"oldString", "a"}, {"newString", "aa"}, {"replaceAll", true}},
       "Applied 3 edit(s) to ",
       "aaaaaa"},
      {"same", {{"oldString", "same"}, {"newString", "same"}}, "Applied 1 edit(s) to ", "same"},
      {"héz", {{"oldString", ""}, {"newString", "|"}}, "Applied 1 edit(s) to ", "|héz"},
      {"héz",
       {{"oldString", ""}, {"newString", "|"}, {"replaceAll", true}},
       "Applied 4 edit(s) to ",
       "|h|é|z|"},
      {std::string("a\xff", 2),
       {{"oldString", ""}, {"newString", "|"}, {"replaceAll", true}},
       "Applied 3 edit(s) to ",
       std::string("|a|\xff|", 5)},
      {"",
       {{"oldString", ""}, {"newString", "new"}, {"replaceAll", true}},
       "Applied 1 edit(s) to ",
       "new"},
      {"line1\r\nline2",
       {{"oldString", "\r\n"}, {"newString", "\n"}},
       "Applied 1 edit(s) to ",
       "line1\nline2"},
  };
  for (const auto& c : cases) {
    dir_.WriteFile("e.txt", c.content);
    util::Json args = c.args;
    args["filePath"] = "e.txt";
    auto r = EditHandler(ws_, args);
    ASSERT_FALSE(r.err) << args.dump() << ": " << r.err.message;
    EXPECT_EQ(r.value, c.want_text + P("e.txt")) << args.dump();
    EXPECT_EQ(dir_.ReadFile("e.txt"), c.want_file) << args.dump();
  }
}

TEST_F(FileToolsTest, EditErrorsLeaveTheFileAlone) {
  dir_.WriteFile("e.txt", "content");
  ASSERT_EQ(::mkdir(P("folder").c_str(), 0755), 0);
  struct Case {
    util::Json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"oldString", "a"}, {"newString", "b"}}, "missing required argument 'filePath'"},
      {{{"filePath", "e.txt"}, {"newString", "b"}}, "missing required argument 'oldString'"},
      {{{"filePath", "e.txt"}, {"oldString", "a"}}, "missing required argument 'newString'"},
      {{{"filePath", "e.txt"}, {"oldString", 1}, {"newString", 2}},
       "argument 'oldString' must be a string, got float64"},
      {{{"filePath", " "}, {"oldString", "a"}, {"newString", "b"}}, "edit: path is empty"},
      {{{"filePath", "/etc/hostname"}, {"oldString", "a"}, {"newString", "b"}},
       "edit: path '/etc/hostname' is outside allowed directories"},
      {{{"filePath", "missing.txt"}, {"oldString", "a"}, {"newString", "b"}},
       "edit: read: open " + P("missing.txt") + ": no such file or directory"},
      {{{"filePath", "folder"}, {"oldString", "a"}, {"newString", "b"}},
       "edit: read: read " + P("folder") + ": is a directory"},
      {{{"filePath", "e.txt"}, {"oldString", "absent"}, {"newString", "b"}},
       "edit: oldString not found in file 'e.txt'"},
  };
  for (const auto& c : cases) {
    auto r = EditHandler(ws_, c.args);
    EXPECT_EQ(r.err.message, c.want) << c.args.dump();
  }
  // None of the failed edits above changed the file.
  EXPECT_EQ(dir_.ReadFile("e.txt"), "content");
  EXPECT_NE(::access(P("missing.txt").c_str(), F_OK), 0) << "edit never creates a file";
}

TEST_F(FileToolsTest, EditKeepsTheFileMode) {
  dir_.WriteFile("run.sh", "echo old");
  ASSERT_EQ(::chmod(P("run.sh").c_str(), 0700), 0);
  auto r = EditHandler(ws_, {{"filePath", "run.sh"}, {"oldString", "old"}, {"newString", "new"}});
  ASSERT_FALSE(r.err) << r.err.message;
  EXPECT_EQ(dir_.ReadFile("run.sh"), "echo new");
  // Edit rewrites the content but keeps mode 0700.
  EXPECT_EQ(Mode("run.sh"), 0700u);
}

// A NUL byte would cut the name short at the system call and reach another
// file; such paths fail as the system calls fail on other bad names.
TEST_F(FileToolsTest, PathsWithNulBytesAreRefused) {
  dir_.WriteFile("f", "secret");
  const std::string nul_path = P("f") + std::string("\0.txt", 5);
  // Dropping the last two characters, "/f", leaves the folder part, so the expected mkdir error
  // names the parent that holds the NUL.
  const std::string nul_dir = P("d") + std::string("\0x", 2) + "/f";
  struct Case {
    Result<std::string> got;
    std::string want;
  };
  const Case cases[] = {
      {ReadHandler(ws_, {{"filePath", nul_path}}), "read: stat " + nul_path + ": invalid argument"},
      {WriteHandler(ws_, {{"filePath", nul_path}, {"content", "x"}}),
       "write: open " + nul_path + ": invalid argument"},
      {WriteHandler(ws_, {{"filePath", nul_dir}, {"content", "x"}}),
       "write: create parent dir: mkdir " + nul_dir.substr(0, nul_dir.size() - 2) +
           ": invalid argument"},
      {EditHandler(ws_, {{"filePath", nul_path}, {"oldString", "s"}, {"newString", "x"}}),
       "edit: read: open " + nul_path + ": invalid argument"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.err.message, c.want);
  // The NUL would have cut the paths down to "f", and its content is still "secret".
  EXPECT_EQ(dir_.ReadFile("f"), "secret");
}

}  // namespace
}  // namespace zumi::tools
