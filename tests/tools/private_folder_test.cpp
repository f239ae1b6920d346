// zumi's own folder holds the API keys, every conversation and the server's
// token: the file tools never reach into it, by any path or link.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "tools/file_tools.h"
#include "tools/search.h"
#include "tools/workspace.h"

namespace zumi::tools {
namespace {

class PrivateFolderTest : public ::testing::Test {
 protected:
  // The second argument is home, and the tests here expect home/.zumi to be refused while the rest
  // of home stays readable.
  PrivateFolderTest() : ws_(dir_.Join("home/work"), dir_.Join("home")) {
    dir_.WriteFile("home/.zumi/providers.json", kSecret);
    dir_.WriteFile("home/.zumi/data/zumi.db", "conversations sk-secret");
    dir_.WriteFile("home/work/notes.txt", "sk-public\n");
    dir_.WriteFile("home/providers.json", "{}");
    // Two links inside the work folder, one to the key file and one to the whole private folder,
    // so a check done on the text of the path alone would let them through.
    EXPECT_EQ(::symlink(dir_.Join("home/.zumi/providers.json").c_str(),
                        dir_.Join("home/work/keys.json").c_str()),
              0);
    EXPECT_EQ(::symlink(dir_.Join("home/.zumi").c_str(), dir_.Join("home/work/zumi-link").c_str()),
              0);
  }
  static constexpr const char* kSecret = R"({"apiKeys":{"openai":"sk-secret"}})";
  testing::TempDir dir_;
  Workspace ws_;
};

TEST_F(PrivateFolderTest, FileToolsRefuseEveryWayIn) {
  const std::string zumi = dir_.Join("home/.zumi");
  // Each way in: absolute paths, the folder itself, a climb with "..", the two links, a file not
  // yet there, and a path whose "." and ".." steps lead back to providers.json.
  const std::vector<std::string> paths = {
      zumi + "/providers.json",
      zumi + "/data/zumi.db",
      zumi,
      "../.zumi/providers.json",
      "keys.json",
      "zumi-link/providers.json",
      zumi + "/new.txt",
      zumi + "/./data/../providers.json",
  };
  for (const std::string& path : paths) {
    const std::string want = "path '" + path + "' is outside allowed directories";
    auto read = ReadHandler(ws_, {{"filePath", path}});
    EXPECT_TRUE(read.err) << path;
    EXPECT_NE(read.err.message.find(want), std::string::npos) << read.err.message;
    auto write = WriteHandler(ws_, {{"filePath", path}, {"content", "x"}});
    EXPECT_NE(write.err.message.find(want), std::string::npos) << path << write.err.message;
    auto edit = EditHandler(ws_, {{"filePath", path}, {"oldString", "sk"}, {"newString", "x"}});
    EXPECT_NE(edit.err.message.find(want), std::string::npos) << path << edit.err.message;
    auto grep = GrepHandler(ws_, {{"pattern", "sk-"}, {"path", path}});
    EXPECT_NE(grep.err.message.find(want), std::string::npos) << path << grep.err.message;
  }
  auto glob = GlobHandler(ws_, {{"pattern", "*"}, {"path", zumi}});
  EXPECT_NE(glob.err.message.find("outside allowed directories"), std::string::npos)
      << glob.value << glob.err.message;
  // No handler changed the key file, and new.txt was never created.
  EXPECT_EQ(dir_.ReadFile("home/.zumi/providers.json"), kSecret);
  EXPECT_NE(::access(dir_.Join("home/.zumi/new.txt").c_str(), F_OK), 0);
  // Beside it, the home folder stays open.
  EXPECT_FALSE(ReadHandler(ws_, {{"filePath", dir_.Join("home/providers.json")}}).err);
}

TEST_F(PrivateFolderTest, SearchesFromAboveLeaveItOut) {
  const std::string home = dir_.Join("home");
  auto grep = GrepHandler(ws_, {{"pattern", "sk-"}, {"path", home}});
  ASSERT_FALSE(grep.err) << grep.err.message;
  EXPECT_NE(grep.value.find("sk-public"), std::string::npos) << grep.value;
  EXPECT_EQ(grep.value.find("sk-secret"), std::string::npos) << grep.value;

  // Patterns that could match the private folder from home; none may list it, and keys.json stays
  // out too because it links into the folder.
  for (const char* pattern : {"*/providers.json", "*/*/zumi.db", ".zumi", "*"}) {
    auto glob = GlobHandler(ws_, {{"pattern", pattern}, {"path", home}});
    ASSERT_FALSE(glob.err) << glob.err.message;
    EXPECT_EQ(glob.value.find(home + "/.zumi"), std::string::npos) << pattern << ": " << glob.value;
    EXPECT_EQ(glob.value.find("keys.json"), std::string::npos) << pattern << ": " << glob.value;
  }
}

}  // namespace
}  // namespace zumi::tools
