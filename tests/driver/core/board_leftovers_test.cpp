// board_leftovers_test.cpp - a board that opens removes the temporary files
// its own interrupted saves left behind (regular files named exactly as a
// save names them), beside its settings file and at the end of a settings
// file that is a link, and nothing else.
#include "board_fixture.h"

#include <sys/stat.h>

using namespace boardtest;

namespace {

TEST_F(BoardTest, OpenRemovesItsOwnStaleTemporaryFilesOnly)
{
    namespace fs = std::filesystem;
    const fs::path configs = dir_ / "configs";
    WriteSettings("S1", Block({Slot(1, 0x85, "a")}));
    const Bytes settings = ReadFile(SettingsPath("S1"));
    const char data[] = "half a save";
    // Left by interrupted saves of S1: removed.
    const std::vector<std::string> stale = {"S1.hws.tmp0123abcd", "S1.hws.tmpdeadbeef", "S1.hws.tmp00000000"};
    for (const std::string &name : stale)
        WriteFile(configs / name, data, sizeof data);
    // Kept: other boards' files, other names, a link and a directory of a
    // temporary name, and what the link leads to.
    const std::vector<std::string> kept = {
        "S2.hws.tmp0123abcd",    // another board's
        "S10.hws.tmp0123abcd",   // another board's, with S1 as a prefix
        "S1.hws.tmp0123ABCD",    // not a name a save gives (upper case)
        "S1.hws.tmp0123abc",     // seven digits
        "S1.hws.tmp0123abcd0",   // nine
        "S1.hws.tmp0123abcx",    // not hex
        "S1.hws.tmp",          "xS1.hws.tmp0123abcd", "target",
    };
    for (const std::string &name : kept)
        WriteFile(configs / name, data, sizeof data);
    fs::create_symlink("target", configs / "S1.hws.tmp11111111");
    fs::create_directory(configs / "S1.hws.tmp22222222");

    simbus::Reset("TRUV-kq4:S1");
    ASSERT_EQ(RefreshDeviceList(), 1);
    ASSERT_TRUE(DeviceList.At(0)->Opened.load());

    for (const std::string &name : stale)
        EXPECT_FALSE(fs::exists(fs::symlink_status(configs / name))) << name;
    for (const std::string &name : kept)
        EXPECT_EQ(ReadFile(configs / name), BytesOf(data, sizeof data)) << name;
    EXPECT_TRUE(fs::is_symlink(configs / "S1.hws.tmp11111111"));
    EXPECT_TRUE(fs::is_directory(configs / "S1.hws.tmp22222222"));
    EXPECT_EQ(ReadFile(SettingsPath("S1")), settings);   // the settings file itself stays
}

TEST_F(BoardTest, OpenRemovesStaleTemporaryFilesAtTheEndOfALinkedSettingsFile)
{
    // A settings file that is a link to a shared store: a save writes its
    // temporary file beside the store's file, so that is where one is left.
    namespace fs = std::filesystem;
    fs::create_directory(dir_ / "store");
    const DeviceSettings block = Block({Slot(1, 0x85, "a")});
    WriteFile(dir_ / "store" / "shared.hws", &block, sizeof block);
    fs::create_symlink("../store/shared.hws", SettingsPath("S1"));
    const char data[] = "half a save";
    WriteFile(dir_ / "store" / "shared.hws.tmp89abcdef", data, sizeof data);
    WriteFile(dir_ / "store" / "other.hws.tmp89abcdef", data, sizeof data);

    ASSERT_EQ(RefreshDeviceList(), 1);
    EXPECT_EQ(DeviceList.At(0)->MotorCount.load(), 1u);
    EXPECT_FALSE(fs::exists(dir_ / "store" / "shared.hws.tmp89abcdef"));
    EXPECT_TRUE(fs::exists(dir_ / "store" / "other.hws.tmp89abcdef"));
    EXPECT_TRUE(fs::is_symlink(SettingsPath("S1")));
}

}   // namespace
