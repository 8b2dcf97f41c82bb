// board_test.cpp - the board record on the simulated bus, ticked by hand:
// Open and its failures, the user-area name, the settings file, Close, the
// watchdog, the tick, the release, discovery, the pointer lists and the motor
// slots.
#include "board_fixture.h"

#include <random>
#include <thread>

#include "periodic.h"
#include "stophook.h"

using namespace boardtest;
using simbus::Op;

namespace {

// Fourteen bytes forming seven {0xFF, 0xF0} pairs. By the frame layout described for
// StepFramesByAddress, each pair is a release of a slot without a motor, one pair per slot. This
// is what Open writes to a board whose settings fill no slot.
const Bytes kRelease14 = {0xFF, 0xF0, 0xFF, 0xF0, 0xFF, 0xF0, 0xFF, 0xF0, 0xFF, 0xF0, 0xFF, 0xF0, 0xFF, 0xF0};

// ---- Open ---------------------------------------------------------------------

TEST_F(BoardTest, OpenMakesItsCallsInOrder)
{
    // A board that is built but not yet opened already has a display name: the description
    // followed by "0". Discovery gives the board at list position 1 the suffix "1" instead (see
    // DiscoveryListsBoardsByExactDescription).
    USBDriver b("TRUV-kq4", "S1");
    EXPECT_EQ(b.Name, "TRUV-kq40");
    // Clears the record so that the check below sees only the calls Open makes.
    simbus::ClearCalls();
    ASSERT_TRUE(b.Open());
    const auto calls = simbus::Calls();
    // Open makes exactly five bus calls, in this order. EachFailingOpenStepClosesWhatItOpened
    // makes each of them fail in turn.
    ASSERT_EQ(Ops(calls),
              (std::vector<Op>{Op::OpenBySerial, Op::SetPinMode, Op::SetPinClock, Op::ReadUserArea, Op::WriteBytes}));
    EXPECT_EQ(calls[0].serial, "S1");
    // The pin-mode argument is 0xFF shifted into the second byte with 1 in the low byte, so it
    // must equal 0xFF01.
    EXPECT_EQ(calls[1].arg, 0xFFu << 8 | 1u);
    EXPECT_EQ(calls[2].arg, 3000000u);
    EXPECT_EQ(calls[3].arg, 64u);
    EXPECT_EQ(calls[4].data, kRelease14);
    EXPECT_TRUE(b.Opened);
    // No settings file was written in this test, so no slot is configured.
    EXPECT_EQ(b.MotorCount, 0u);
    EXPECT_EQ(b.Name, "TRUV-kq40");   // empty user area: name kept
    // A second Open of an open board opens nothing.
    simbus::ClearCalls();
    // Open on a board that is already open returns true at once and makes no bus call at all.
    EXPECT_TRUE(b.Open());
    EXPECT_TRUE(simbus::Calls().empty());
}

// Each case names the step that is made to fail and whether a CloseDevice must follow it. Only a
// failed OpenBySerial has no handle to close, so the recorded calls end with that open.
TEST_F(BoardTest, EachFailingOpenStepClosesWhatItOpened)
{
    struct Case {
        Op op;
        bool closes;
    } cases[] = {
        {Op::OpenBySerial, false}, {Op::SetPinMode, true}, {Op::SetPinClock, true},
        {Op::ReadUserArea, true},  {Op::WriteBytes, true},
    };
    // A configured motor at position 2.5 gives the failed attempt something to restore. The checks
    // after it show that nothing of that restore survives.
    WriteSettings("S1", Block({Slot(1, 0x85, "m0", 2.5f)}));
    for (const Case &c : cases) {
        SCOPED_TRACE(simbus::OpName(c.op));
        USBDriver b("TRUV-kq4", "S1");
        simbus::ClearCalls();
        // FailNext fails only the next call of that op, so the second Open in the same round gets
        // through.
        simbus::FailNext(c.op, 1);
        EXPECT_FALSE(b.Open());
        EXPECT_FALSE(b.Opened);
        // Zero open handles proves that the handle obtained by OpenBySerial was closed again.
        EXPECT_EQ(simbus::OpenHandles(), 0u);
        const auto calls = simbus::Calls();
        EXPECT_EQ(calls.back().op, c.closes ? Op::CloseDevice : Op::OpenBySerial);
        // Nothing of the failed attempt stays live.
        EXPECT_EQ(b.MotorCount, 0u);
        EXPECT_EQ(b.Motors[0].Position, 0);
        // The next attempt starts from the beginning and succeeds.
        EXPECT_TRUE(b.Open());
        // Closing here keeps the rounds independent: each round starts from a closed board.
        b.Close(false);
    }
    // An unreadable settings file (a directory in its place) fails step 4.
    std::filesystem::remove(SettingsPath("S1"));
    // The settings file is read after ReadUserArea. The expected calls therefore end with
    // CloseDevice in place of the release write.
    std::filesystem::create_directory(SettingsPath("S1"));
    USBDriver b("TRUV-kq4", "S1");
    simbus::ClearCalls();
    EXPECT_FALSE(b.Open());
    EXPECT_EQ(Ops(simbus::Calls()),
              (std::vector<Op>{Op::OpenBySerial, Op::SetPinMode, Op::SetPinClock, Op::ReadUserArea, Op::CloseDevice}));
}

// Each case pairs the user-area bytes with the name they give. An empty area, or one starting with
// a NUL, keeps the default name. Text stops at the first NUL ("Bench"). An area without a NUL is
// taken whole, up to all 64 bytes.
TEST_F(BoardTest, DisplayNameFromTheUserArea)
{
    struct Case {
        Bytes area;
        std::string name;
    } cases[] = {
        {{}, "TRUV-kq40"},
        {{0, 'a', 'b'}, "TRUV-kq40"},
        {{'B', 'e', 'n', 'c', 'h', 0, 'x', 'y'}, "Bench"},
        {{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'}, "ABCDEFGHIJ"},
        {Bytes(64, 'Z'), std::string(64, 'Z')},
    };
    for (const Case &c : cases) {
        // The area is set before the board is built, so that the ReadUserArea inside Open reads
        // it.
        simbus::SetUserArea("S1", c.area);
        USBDriver b("TRUV-kq4", "S1");
        ASSERT_TRUE(b.Open());
        EXPECT_EQ(b.Name, c.name);
        b.Close(true);   // lost: the user area stays as set
    }
}

// The restored position is the saved units times the coefficient. Slot 1 gives 1.5 × 2.0 = 3
// steps. Slot 2 gives -2.0 × 1.0 = -2 steps.
TEST_F(BoardTest, OpenCountsOnlyConfiguredSlotsAndRestoresPositions)
{
    // Type 0 leaves the slot unconfigured even though it holds an address, a name and a position
    // of 7.
    SMotorSettings none = Slot(3, 0, "gap", 7.0f);
    WriteSettings("S1", Block({none, Slot(1, 0x85, "a", 1.5f, 2.0f), Slot(2, 0x01, "b", -2.0f)}));
    USBDriver b("TRUV-kq4", "S1");
    // These are set before Open to show what Open does to them. The zero offset is left alone. The
    // destination is overwritten with the restored position.
    b.Motors[1].ZeroOffset = 5;
    b.Motors[1].Destination = 9;
    ASSERT_TRUE(b.Open());
    // Two of the three filled slots have a non-zero type. Their motors keep their slot indices 1
    // and 2; they do not move down.
    EXPECT_EQ(b.MotorCount, 2u);
    EXPECT_EQ(b.Motors[0].Position, 0);   // type 0: not restored
    EXPECT_EQ(b.Motors[1].Position, 3);
    EXPECT_EQ(b.Motors[1].Target, 3);
    EXPECT_EQ(b.Motors[2].Position, -2);
    EXPECT_EQ(b.Motors[1].ZeroOffset, 5);    // zero offsets untouched
    EXPECT_EQ(b.Motors[1].Destination, 3);   // the destination is where the motor stands
    EXPECT_FALSE(b.Motors[1].DestinationIsUser);
    EXPECT_EQ(b.Motors[0].Destination, 0);
}

// ---- Settings file ---------------------------------------------------------------

TEST_F(BoardTest, LoadSettingsCopiesAtMostTheBlock)
{
    // A complete block with a board name. The padded copy below stretches it to 400 bytes with
    // 0xEE filler.
    DeviceSettings full = Block({Slot(4, 0x86, "full")}, "FileName");
    Bytes longer = BytesOf(&full, sizeof full);
    longer.resize(400, 0xEE);
    // `replaced` is how many leading bytes of Settings the file overwrites. A short file replaces
    // only its own length. A 400-byte file replaces 289 bytes, the block's size (see the 289u
    // check in SaveSettingsWritesNameThenBlockAndFollowsTheDirectoryRules), and its extra bytes
    // are ignored.
    struct Case {
        const char *what;
        Bytes content;
        size_t replaced;
    } cases[] = {
        {"empty", {}, 0},
        {"15 bytes", BytesOf(&full, 15), 15},
        {"289 bytes", BytesOf(&full, 289), 289},
        {"400 bytes", longer, 289},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        USBDriver b("TRUV-kq4", "S1");
        const DeviceSettings before = b.Settings;
        WriteFile(SettingsPath("S1"), c.content.data(), c.content.size());
        // A load succeeds even for an empty or truncated file.
        ASSERT_TRUE(b.LoadSettings());
        const Bytes now = BytesOf(&b.Settings, sizeof b.Settings);
        const Bytes old = BytesOf(&before, sizeof before);
        const Bytes file = BytesOf(&full, sizeof full);
        // The first `replaced` bytes must match the file's block. Every byte after them must still
        // hold what the board had before the load.
        EXPECT_TRUE(std::equal(now.begin(), now.begin() + c.replaced, file.begin()));
        EXPECT_TRUE(std::equal(now.begin() + c.replaced, now.end(), old.begin() + c.replaced));
    }
    // No file: success, nothing changed, and no directory is made.
    std::filesystem::remove_all(dir_ / "configs");
    USBDriver b("TRUV-kq4", "S1");
    EXPECT_TRUE(b.LoadSettings());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "configs"));
}

TEST_F(BoardTest, UntrustedSettingsFilesLoadRunAndSaveSafely)
{
    // A fixed seed makes the 60 random blocks the same on every run.
    std::mt19937 rng(1234);
    for (int round = 0; round < 60; ++round) {
        DeviceSettings block;
        uint8_t *p = reinterpret_cast<uint8_t *>(&block);
        for (size_t i = 0; i < sizeof block; ++i)
            p[i] = static_cast<uint8_t>(rng());
        // Some rounds with the hard values placed on purpose.
        if (round % 3 == 0) {
            // In every third round, each of the seven slots gets planted values, fed by the
            // assignments below. Its position is NaN, ±infinity or 3e38. Its coefficient is zero
            // or one of those values. Its AccelLength is -100. Its address is one of 9, 39, …, 189
            // (9 + i·30). Its name and the board name have no terminator.
            const float bad[] = {NAN, INFINITY, -INFINITY, 3e38f};
            for (int i = 0; i < 7; ++i) {
                SMotorSettings &s = block.MotorSettings[i];
                s.Position = bad[(round + i) % 4];
                s.Coefficient = i % 2 ? 0.0f : bad[i % 4];
                s.AccelLength = -100;
                s.Address = static_cast<uint8_t>(9 + i * 30);
                s.TypeCode = 0x85;
                std::memset(s.Name, 'N', sizeof s.Name);
            }
            std::memset(block.BoardName, 'B', sizeof block.BoardName);
        }
        WriteSettings("S1", block);
        USBDriver b("TRUV-kq4", "S1");
        // Open may refuse a random block; such a round just moves on to the next.
        if (!b.Open())
            continue;
        {
            std::lock_guard lock(b.Lock);
            for (uint32_t i = 0; i < b.MotorCount; ++i) {
                // A non-finite saved position must come back as position 0 rather than as an
                // undefined conversion.
                if (!std::isfinite(b.Settings.MotorSettings[i].Position)) {
                    EXPECT_EQ(b.Motors[i].Position, 0);
                }
                // The MoveTo result is ignored, because random settings may refuse the move.
                b.Motors[i].MoveTo(static_cast<int32_t>(rng() % 50), false);
            }
        }
        // Thirty ticks, 1 ms apart. The round passes if it runs without a crash or a failed
        // expectation.
        for (int t = 0; t < 30; ++t)
            b.Tick(1.0 + t * 0.001);
        b.Close(false);
    }
    SUCCEED();
}

TEST_F(BoardTest, NaNPositionRestoresAsZero)
{
    // Both NaN and +infinity restore as 0 steps.
    WriteSettings("S1", Block({Slot(1, 0x85, "n", NAN), Slot(2, 0x85, "i", INFINITY)}));
    USBDriver b("TRUV-kq4", "S1");
    ASSERT_TRUE(b.Open());
    EXPECT_EQ(b.Motors[0].Position, 0);
    EXPECT_EQ(b.Motors[1].Position, 0);
}

TEST_F(BoardTest, SaveSettingsWritesNameThenBlockAndFollowsTheDirectoryRules)
{
    // With a coefficient of 4, the 10 steps set below are saved as 10 / 4 = 2.5 units.
    WriteSettings("S1", Block({Slot(1, 0x85, "m", 0.0f, 4.0f)}, "Board"));
    USBDriver b("TRUV-kq4", "S1");
    EXPECT_FALSE(b.SaveSettings(false));   // not open: nothing
    ASSERT_TRUE(b.Open());
    {
        std::lock_guard lock(b.Lock);
        b.Motors[0].Position = 10;   // 2.5 units
    }
    simbus::ClearCalls();
    ASSERT_TRUE(b.SaveSettings(false));
    const auto calls = simbus::Calls();
    // An open board at rest writes its name to the user area during the save. That is the only bus
    // call; the file is written beside it.
    ASSERT_EQ(Ops(calls), (std::vector<Op>{Op::WriteUserArea}));
    // The name goes out as exactly ten bytes: "Board" padded with NULs.
    EXPECT_EQ(calls[0].data, (Bytes{'B', 'o', 'a', 'r', 'd', 0, 0, 0, 0, 0}));
    const Bytes file = ReadFile(SettingsPath("S1"));
    // 289 bytes is sizeof(DeviceSettings). The file is the block, byte for byte.
    ASSERT_EQ(file.size(), 289u);
    EXPECT_EQ(file, BytesOf(&b.Settings, sizeof b.Settings));
    EXPECT_EQ(static_cast<float>(b.Settings.MotorSettings[0].Position), 2.5f);
    EXPECT_FALSE(std::filesystem::exists(SettingsPath("S1").string() + ".tmp"));

    // ConfigDir names an existing directory, without a trailing separator.
    std::filesystem::create_directory(dir_ / "host");
    // ConfigDir is prefixed to the file name as it stands. Without a trailing separator, dir_/host
    // plus "S1.hws" gives dir_/hostS1.hws beside host/, not inside it.
    SetConfigDir((dir_ / "host").c_str());
    ASSERT_TRUE(b.SaveSettings(false));
    EXPECT_EQ(ReadFile(dir_ / "hostS1.hws").size(), 289u);
    EXPECT_EQ(b.SettingsFileName(), (dir_ / "hostS1.hws").string());

    // ConfigDir names no directory: "configs/", made when it is missing.
    SetConfigDir((dir_ / "missing/").c_str());
    // With configs/ removed, this save has to make the directory again.
    std::filesystem::remove_all(dir_ / "configs");
    ASSERT_TRUE(b.SaveSettings(false));
    EXPECT_EQ(ReadFile(SettingsPath("S1")).size(), 289u);

    // A lost board saves the file without touching the device.
    simbus::ClearCalls();
    EXPECT_TRUE(b.SaveSettings(true));
    EXPECT_TRUE(simbus::Calls().empty());

    // A failed user-area write still writes the file, and says it failed.
    std::filesystem::remove(SettingsPath("S1"));
    simbus::FailNext(Op::WriteUserArea, 1);
    EXPECT_FALSE(b.SaveSettings(false));
    // The file is written even though SaveSettings returned false because of the user area.
    EXPECT_EQ(ReadFile(SettingsPath("S1")).size(), 289u);
}

// Writing the name resets the chip, which drops the step frames in its
// transmit buffer: a save while a motor runs writes the file at once and the
// name when the motion has ended (the watchdog) or at close; a failed write
// left for later is told by the next save that leaves it again.
TEST_F(BoardTest, SaveDuringMotionWritesTheNameOnceAtRest)
{
    // There are three ways the deferred name is finally written: by the watchdog once the motor is
    // at rest, by Close while the motor still runs, or by a watchdog write that fails and is then
    // retried by a later save.
    enum class Then { Watchdog, Close, Fails };
    for (Then then : {Then::Watchdog, Then::Close, Then::Fails}) {
        SCOPED_TRACE(then == Then::Watchdog ? "watchdog" : then == Then::Close ? "close" : "failed write");
        WriteSettings("S1", Block({Slot(1, 0x85, "m")}, "Board"));
        USBDriver b("TRUV-kq4", "S1");
        ASSERT_TRUE(b.Open());
        // Tick times start at 10 s and grow by 1 ms per tick.
        double t = 10.0;
        {
            std::lock_guard lock(b.Lock);
            ASSERT_TRUE(b.Motors[0].MoveTo(40, false));
        }
        // Five ticks leave the 40-step move well under way.
        for (int i = 0; i < 5; ++i)
            b.Tick(t += 0.001);
        ASSERT_TRUE(b.Motors[0].IsRunning());
        simbus::ClearCalls();
        // Rename saves. While the motor runs, the file is written at once and the user-area write
        // is left for later.
        ASSERT_TRUE(b.Rename("Moving"));
        b.OnWatchTimer();   // still running
        EXPECT_EQ(CountOp(simbus::Calls(), Op::WriteUserArea), 0u);
        EXPECT_EQ(ReadFile(SettingsPath("S1")), BytesOf(&b.Settings, sizeof b.Settings));   // the file at once
        if (then == Then::Close) {
            simbus::ClearCalls();
            b.Close(false);
            // Close writes the pending name first and only then closes the handle.
            EXPECT_EQ(Ops(simbus::Calls()), (std::vector<Op>{Op::WriteUserArea, Op::CloseDevice}));
            EXPECT_EQ(simbus::UserArea("S1").at(0), 'M');
            continue;
        }
        for (int i = 0; i < 1000 && b.Motors[0].IsRunning(); ++i)
            b.Tick(t += 0.001);
        ASSERT_FALSE(b.Motors[0].IsRunning());
        if (then == Then::Fails)
            simbus::FailNext(Op::WriteUserArea, 1);
        simbus::ClearCalls();
        b.OnWatchTimer();   // at rest: now the name
        // At rest, the watchdog's status query is followed by the pending name write.
        EXPECT_EQ(Ops(simbus::Calls()), (std::vector<Op>{Op::QueryStatus, Op::WriteUserArea}));
        simbus::ClearCalls();
        b.OnWatchTimer();   // once
        // Even after a failed write, the watchdog does not try again: nothing is pending for it
        // any more.
        EXPECT_EQ(Ops(simbus::Calls()), (std::vector<Op>{Op::QueryStatus}));
        if (then == Then::Fails) {
            {
                std::lock_guard lock(b.Lock);
                // A new motion makes the next save leave the name pending once more, so that save
                // reports the earlier failure.
                ASSERT_TRUE(b.Motors[0].MoveTo(0, false));
            }
            b.Tick(t += 0.001);
            EXPECT_FALSE(b.SaveSettings(false));   // the chip still lacks the name
            for (int i = 0; i < 1000 && b.Motors[0].IsRunning(); ++i)
                b.Tick(t += 0.001);
            EXPECT_TRUE(b.SaveSettings(false));   // at rest: written, and it worked
        }
        const Bytes area = simbus::UserArea("S1");
        // In the Watchdog and Fails rounds the user area ends up starting with "Moving".
        EXPECT_EQ(Bytes(area.begin(), area.begin() + 6), (Bytes{'M', 'o', 'v', 'i', 'n', 'g'}));
        b.Close(false);
    }
}

TEST_F(BoardTest, FailedSaveKeepsTheOldFile)
{
    USBDriver b("TRUV-kq4", "S1");
    ASSERT_TRUE(b.Open());
    ASSERT_TRUE(b.SaveSettings(false));
    const Bytes old = ReadFile(SettingsPath("S1"));
    ASSERT_EQ(old.size(), 289u);
    {
        // The new file can't be written in full (the process may write no
        // more than 100 bytes to a file).
        FileSizeLimit limit(100);
        // A file-size limit of 100 bytes cannot hold the 289-byte block, so the new file's write
        // fails.
        EXPECT_FALSE(b.Rename("Changed"));   // the user area is written, the file is not
    }
    const Bytes area = simbus::UserArea("S1");
    ASSERT_GE(area.size(), 7u);
    EXPECT_EQ(std::string(area.begin(), area.begin() + 7), "Changed");
    EXPECT_EQ(b.Name, "Changed");
    // The failed save left the earlier 289-byte file unchanged.
    EXPECT_EQ(ReadFile(SettingsPath("S1")), old);
    EXPECT_EQ(DirectoryEntries(dir_ / "configs"), (std::vector<std::string>{"S1.hws"}));   // no temporary left
    // "configs" is a regular file: the save fails, Close still closes.
    std::filesystem::remove_all(dir_ / "configs");
    // A regular file named "configs" leaves no directory in which to write the settings file.
    WriteFile(dir_ / "configs", "x", 1);
    EXPECT_FALSE(b.SaveSettings(false));
    // Close saves first. Its failing save does not stop the handle from being closed.
    b.Close(false);
    EXPECT_FALSE(b.Opened);
    EXPECT_EQ(simbus::OpenHandles(), 0u);
}

// ---- Close and the watchdog ---------------------------------------------------------

TEST_F(BoardTest, CloseOfAClosedBoardTouchesNothing)
{
    // A board that was never opened makes no bus call on Close, writes no settings file, and
    // refuses a Release.
    USBDriver b("TRUV-kq4", "S1");
    simbus::ClearCalls();
    b.Close(false);
    EXPECT_TRUE(simbus::Calls().empty());
    EXPECT_FALSE(std::filesystem::exists(SettingsPath("S1")));
    EXPECT_FALSE(b.Release(8));
    EXPECT_TRUE(simbus::Calls().empty());
}

TEST_F(BoardTest, CloseSavesClosesAndClearsTheLiveState)
{
    WriteSettings("S1", Block({Slot(1, 0x85, "a"), Slot(2, 0x85, "b")}));
    USBDriver b("TRUV-kq4", "S1");
    ASSERT_TRUE(b.Open());
    {
        std::lock_guard lock(b.Lock);
        // With the default coefficient of 1, 12 steps are saved as 12.0 units.
        b.Motors[0].Position = 12;
        b.Motors[0].ZeroOffset = 4;
        b.Motors[1].Destination = 7;
    }
    simbus::ClearCalls();
    b.Close(false);
    // A normal Close writes the user area, then closes the handle, and writes the settings file
    // too (checked below).
    EXPECT_EQ(Ops(simbus::Calls()), (std::vector<Op>{Op::WriteUserArea, Op::CloseDevice}));
    EXPECT_FALSE(b.Opened);
    EXPECT_EQ(b.MotorCount, 0u);
    // Close clears the live position, the motor count and each destination, but not the zero
    // offsets.
    EXPECT_EQ(b.Motors[0].Position, 0);
    EXPECT_EQ(b.Motors[0].ZeroOffset, 4);   // zero offsets stay
    EXPECT_EQ(b.Motors[1].Destination, 0);
    DeviceSettings saved{};
    ASSERT_TRUE(ReadSettingsFile(SettingsPath("S1"), &saved));
    EXPECT_EQ(static_cast<float>(saved.MotorSettings[0].Position), 12.0f);
}

TEST_F(BoardTest, UnpluggedBoardIsClosedAsLostAndReopenedWhenBack)
{
    // A coefficient of 2 saves the 9 steps set below as 4.5 units.
    WriteSettings("S1", Block({Slot(1, 0x85, "a", 0.0f, 2.0f)}));
    // A user-area name that must survive the loss untouched, and that the reopen reads back as the
    // board's name.
    simbus::SetUserArea("S1", {'K', 'e', 'e', 'p'});
    USBDriver b("TRUV-kq4", "S1");
    ASSERT_TRUE(b.Open());
    {
        std::lock_guard lock(b.Lock);
        b.Motors[0].Position = 9;   // 4.5 units
        b.Motors[0].Target = 9;
    }
    simbus::ClearCalls();
    b.OnWatchTimer();   // still there: one status query, nothing else
    EXPECT_EQ(Ops(simbus::Calls()), (std::vector<Op>{Op::QueryStatus}));
    EXPECT_TRUE(b.Opened);

    // Once the device is detached, the watchdog's next status query fails.
    ASSERT_TRUE(simbus::Detach("S1"));
    simbus::ClearCalls();
    // Closing as lost writes the settings file, skips the user area, and still frees the handle.
    // The watchdog then tries one reopen, which fails while the device is away.
    b.OnWatchTimer();   // lost, then one reopen attempt that fails
    EXPECT_FALSE(b.Opened);
    const auto calls = simbus::Calls();
    EXPECT_EQ(CountOp(calls, Op::WriteUserArea), 0u);
    EXPECT_EQ(CountOp(calls, Op::CloseDevice), 1u);   // the lost handle is freed
    EXPECT_EQ(calls.front().op, Op::QueryStatus);
    EXPECT_EQ(calls.back().op, Op::OpenBySerial);
    DeviceSettings saved{};
    ASSERT_TRUE(ReadSettingsFile(SettingsPath("S1"), &saved));
    EXPECT_EQ(static_cast<float>(saved.MotorSettings[0].Position), 4.5f);
    EXPECT_EQ(simbus::UserArea("S1"), (Bytes{'K', 'e', 'e', 'p'}));

    b.OnWatchTimer();   // still away
    EXPECT_FALSE(b.Opened);
    simbus::Attach("TRUV-kq4", "S1");
    // After Attach, the watchdog's reopen succeeds. It restores 4.5 units × 2 = 9 steps, and the
    // name "Keep" from the user area.
    b.OnWatchTimer();
    EXPECT_TRUE(b.Opened);
    EXPECT_EQ(b.Motors[0].Position, 9);
    EXPECT_EQ(b.Name, "Keep");
}

// ---- Tick and release ---------------------------------------------------------------

TEST_F(BoardTest, TickWritesOnceWhenSomethingWasCollected)
{
    WriteSettings("S1", Block({Slot(1, 0x85, "a"), Slot(2, 0x85, "b")}));
    USBDriver b("TRUV-kq4", "S1");
    {
        std::lock_guard lock(b.Lock);
        // The motor count is set by hand on the closed board so that a move can be queued before
        // Open.
        b.MotorCount = 2;
        b.Motors[0].MoveTo(3, false);
    }
    simbus::ClearCalls();
    b.Tick(1.0);   // not open: nothing
    EXPECT_TRUE(simbus::Calls().empty());
    // On a board that was never opened, Close does nothing. The Open that follows replaces the
    // move queued on the closed board: the tick after it writes nothing.
    b.Close(false);
    ASSERT_TRUE(b.Open());
    b.Tick(2.0);                                  // open, nothing running: nothing written
    EXPECT_EQ(simbus::Writes("S1").size(), 1u);   // Open's release only
    {
        std::lock_guard lock(b.Lock);
        ASSERT_TRUE(b.Motors[1].MoveTo(5, false));
        // HoldStart keeps Tick from writing, even with a move pending.
        b.HoldStart = true;
    }
    b.Tick(3.0);
    EXPECT_EQ(simbus::Writes("S1").size(), 1u);   // held
    {
        std::lock_guard lock(b.Lock);
        b.HoldStart = false;
    }
    simbus::ClearCalls();
    double t = 4.0;
    // At most 200 ticks, 1 ms apart, until motor 1 stops at 5.
    for (int i = 0; i < 200 && b.Motors[1].IsRunning(); ++i, t += 0.001)
        b.Tick(t);
    EXPECT_FALSE(b.Motors[1].IsRunning());
    EXPECT_EQ(b.Motors[1].Position, 5);
    const auto calls = simbus::Calls();
    EXPECT_GT(calls.size(), 0u);
    // During a run, Tick only writes. Every call is a non-empty WriteBytes; there are no queries.
    for (const simbus::Call &c : calls) {
        EXPECT_EQ(c.op, Op::WriteBytes);
        EXPECT_FALSE(c.data.empty());
    }
    simbus::ClearCalls();
    // With every motor at rest, a tick makes no call.
    b.Tick(t + 1.0);
    EXPECT_TRUE(simbus::Calls().empty());
    // A failed write is not retried and the board stays open.
    {
        std::lock_guard lock(b.Lock);
        ASSERT_TRUE(b.Motors[1].MoveTo(6, false));
    }
    // A write that fails with the default error is made once and not tried again in the same tick.
    // The board stays open.
    simbus::FailNext(Op::WriteBytes, 1);
    b.Tick(t + 2.0);
    EXPECT_TRUE(b.Opened);
    EXPECT_EQ(simbus::Calls().size(), 1u);
}

// A tick whose bytes the device does not take (busy) is taken back: its
// motors make those steps at a later tick, and the frames the device took
// give exactly the positions. A failed write marks the board lost: nothing
// is stepped or written any more, moves are refused, and the watchdog closes
// it as lost with the positions of the steps that went out, then reopens it.
TEST_F(BoardTest, PositionsCountOnlyTheStepsTheDeviceTook)
{
    WriteSettings("S1", Block({Slot(1, 0x85, "a"), Slot(2, 0x85, "b")}));
    USBDriver b("TRUV-kq4", "S1");
    ASSERT_TRUE(b.Open());
    // The hook is a captureless lambda, so the counter must be static to be reachable without a
    // capture.
    static std::atomic<int> stopped;
    stopped = 0;
    SetMotorStoppedHook([](int32_t) { stopped.fetch_add(1); });
    // Clears the hook when the test ends, on any path, including an ASSERT that returns early.
    struct Unhook {
        ~Unhook() { SetMotorStoppedHook(nullptr); }
    } unhook;
    {
        std::lock_guard lock(b.Lock);
        // StepFramesByAddress skips release frames, so the frame counts below are steps only.
        b.Settings.MotorSettings[1].AutoRelease = 1;
        ASSERT_TRUE(b.Motors[0].MoveTo(12, false));
        ASSERT_TRUE(b.Motors[1].MoveTo(4, false));
    }
    simbus::ClearCalls();
    double t = 5.0;
    for (int tick = 0; tick < 40; ++tick, t += 0.001) {
        // The writes on ticks 1, 4, 5, 7 and 10 are refused as busy: five refused ticks, all while
        // both motors are still moving.
        if ((tick % 3 == 1 && tick < 12) || tick == 5)   // refused while both motors run
            simbus::FailNext(Op::WriteBytes, 1, ftdi::FT_INSUFFICIENT_RESOURCES);
        b.Tick(t);
    }
    EXPECT_FALSE(b.Lost);
    EXPECT_FALSE(b.Motors[0].IsRunning());
    EXPECT_FALSE(b.Motors[1].IsRunning());
    EXPECT_EQ(b.Motors[0].Position, 12);
    EXPECT_EQ(b.Motors[1].Position, 4);
    const std::vector<int> frames = StepFramesByAddress(Joined(simbus::Writes("S1")));
    ASSERT_FALSE(frames.empty());
    // Index 1 counts frames for address 1 (motor 0), and index 2 for address 2. Counts equal to
    // the positions show that refused steps were neither lost nor counted twice.
    EXPECT_EQ(frames[1], 12);
    EXPECT_EQ(frames[2], 4);
    EXPECT_EQ(stopped.load(), 2);   // each motor's stop once

    // Unplugged during a move: the first failed write marks the board lost.
    {
        std::lock_guard lock(b.Lock);
        ASSERT_TRUE(b.Motors[0].MoveTo(30, false));
    }
    // Five more ticks take motor 0 from 12 to 17, one step per tick.
    for (int tick = 0; tick < 5; ++tick, t += 0.001)
        b.Tick(t);
    ASSERT_TRUE(simbus::Detach("S1"));
    simbus::ClearCalls();
    // Of the twenty ticks after the unplug, only the first one writes. Its failure sets Lost, and
    // the later ticks write nothing.
    for (int tick = 0; tick < 20; ++tick, t += 0.001)
        b.Tick(t);
    EXPECT_TRUE(b.Lost);
    EXPECT_TRUE(b.Opened);
    EXPECT_EQ(b.Motors[0].Position, 17);                       // the five steps that went out
    EXPECT_EQ(CountOp(simbus::Calls(), Op::WriteBytes), 1u);   // the failed one alone
    {
        // Under the board's lock, a lost board refuses every move.
        BoardLock lock(b);
        EXPECT_FALSE(b.Motors[0].MoveTo(40, false));
        EXPECT_FALSE(b.Motors[1].MoveTo(4, false));   // not even "Motor Stopped"
    }
    EXPECT_EQ(stopped.load(), 2);
    // A lost board refuses a release too.
    EXPECT_FALSE(b.Release(1));
    // Closing as lost also clears Lost, as the next checks show.
    b.OnWatchTimer();   // closed as lost (no status query needed), reopen fails
    EXPECT_FALSE(b.Opened);
    EXPECT_FALSE(b.Lost);
    DeviceSettings saved{};
    ASSERT_TRUE(ReadSettingsFile(SettingsPath("S1"), &saved));
    EXPECT_EQ(static_cast<float>(saved.MotorSettings[0].Position), 17.0f);
    simbus::Attach("TRUV-kq4", "S1");
    b.OnWatchTimer();
    ASSERT_TRUE(b.Opened);
    EXPECT_EQ(b.Motors[0].Position, 17);
    // After the reopen, the destination is set to where the motor stands: 17.
    EXPECT_EQ(b.Motors[0].Destination, 17);
}

TEST_F(BoardTest, ReleaseSendsTheSlotsFrames)
{
    // Slot 4 on address 8 releases with the table's code for 8, the frame-end
    // code; an address beyond the table releases as a slot without one.
    WriteSettings("S1", Block({Slot(1, 0x85, "a"), Slot(0, 0x85, "b"), Slot(7, 0x85, "c"), Slot(200, 0x85, "d"),
                               Slot(8, 0x85, "e")}));
    USBDriver b("TRUV-kq4", "S1");
    ASSERT_TRUE(b.Open());
    // All seven release pairs, in slot order. By the (b >> 4) − 7 rule in StepFramesByAddress,
    // 0x80 is address 1, 0xE0 is address 7 and 0xF0 is address 8. 0xFF releases slot 1 (address
    // 0), slot 3 (address 200) and the empty slots 5 and 6.
    const Bytes all = {0x80, 0xF0, 0xFF, 0xF0, 0xE0, 0xF0, 0xFF, 0xF0, 0xF0, 0xF0, 0xFF, 0xF0, 0xFF, 0xF0};
    // Indices 7, 8 and 200 name no slot. Each of them releases all slots in one write.
    for (unsigned motor : {7u, 8u, 200u}) {
        simbus::ClearCalls();
        ASSERT_TRUE(b.Release(motor));
        const auto writes = simbus::Writes("S1");
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0], all);
    }
    struct Case {
        unsigned motor;
        Bytes frame;
    } cases[] = {{0, {0x80, 0xF0}}, {1, {0xFF, 0xF0}}, {2, {0xE0, 0xF0}},
                 {3, {0xFF, 0xF0}}, {4, {0xF0, 0xF0}}, {6, {0xFF, 0xF0}}};
    for (const Case &c : cases) {
        simbus::ClearCalls();
        ASSERT_TRUE(b.Release(c.motor));
        EXPECT_EQ(simbus::Writes("S1"), std::vector<Bytes>{c.frame});
    }
    // When the write fails, Release returns false.
    simbus::FailNext(Op::WriteBytes, 1);
    EXPECT_FALSE(b.Release(0));
}

TEST_F(BoardTest, ReleaseStopsARunningMotorFirst)
{
    // Ticked by hand from another thread while the release waits.
    WriteSettings("S1", Block({Slot(1, 0x85, "a")}));
    USBDriver b("TRUV-kq4", "S1");
    ASSERT_TRUE(b.Open());
    {
        std::lock_guard lock(b.Lock);
        // A short ramp on a 100000-step move means the stop comes after a few ticks. The position
        // below 1000 checks that it was a ramped stop.
        b.Settings.MotorSettings[0].AccelLength = 5;
        b.Settings.MotorSettings[0].MinStepTime = 1;
        b.Settings.MotorSettings[0].MaxStepTime = 5;
        ASSERT_TRUE(b.Motors[0].MoveTo(100000, false));
    }
    std::atomic<bool> done{false};
    // Release waits for the motor to stop, and only ticks move it there, so another thread ticks
    // every 1 ms until Release returns.
    std::thread ticker([&] {
        double t = 10.0;
        while (!done.load()) {
            b.Tick(t);
            t += 0.001;
            kxtimer::SleepMs(1);
        }
    });
    simbus::ClearCalls();
    EXPECT_TRUE(b.Release(0));
    done = true;
    ticker.join();
    EXPECT_FALSE(b.Motors[0].IsRunning());
    EXPECT_LT(b.Motors[0].Position, 1000);   // a ramped stop, far from the target
    const auto writes = simbus::Writes("S1");
    ASSERT_FALSE(writes.empty());
    // The release frame of slot 0 (address 1) comes after the last steps.
    EXPECT_EQ(writes.back(), (Bytes{0x80, 0xF0}));
}

// ---- Discovery ---------------------------------------------------------------------

TEST_F(BoardTest, DiscoveryListsBoardsByExactDescription)
{
    // Descriptions must match exactly, case included. Only A1 (TRUV-kq4) and A5 (TRUV-RZDO) are
    // listed. The lower-case, longer and shorter variants and "Other" are skipped.
    simbus::Reset("TRUV-kq4:A1,truv-kq4:A2,TRUV-RZDOX:A3,TRUV-RZD:A4,TRUV-RZDO:A5,Other:A6");
    ASSERT_EQ(RefreshDeviceList(), 2);
    EXPECT_EQ(DeviceList.At(0)->SerialNumber, "A1");
    EXPECT_EQ(DeviceList.At(0)->Name, "TRUV-kq40");
    EXPECT_EQ(DeviceList.At(1)->SerialNumber, "A5");
    // The second listed board's name ends in its list position, 1.
    EXPECT_EQ(DeviceList.At(1)->Name, "TRUV-RZDO1");
    EXPECT_EQ(DeviceList.At(1)->Description, "TRUV-RZDO");
    EXPECT_EQ(FindDeviceBySerial("A5"), 1);
    // Serials are matched case-sensitively. A2 was never listed, so it is not found either.
    EXPECT_EQ(FindDeviceBySerial("a5"), -1);
    EXPECT_EQ(FindDeviceBySerial("A2"), -1);

    // A known open board costs no call beyond the three queries.
    simbus::ClearCalls();
    ASSERT_EQ(RefreshDeviceList(), 2);
    for (const simbus::Call &c : simbus::Calls())
        EXPECT_TRUE(c.op == Op::CountDevices || c.op == Op::GetDescriptionByIndex || c.op == Op::GetSerialByIndex)
            << simbus::OpName(c.op);

    // A board a client closed is opened again by the next pass.
    DeviceList.At(1)->Close(false);
    // The pass reopens the closed board at index 1 and still counts it.
    ASSERT_EQ(RefreshDeviceList(), 2);
    EXPECT_TRUE(DeviceList.At(1)->Opened);
}

TEST_F(BoardTest, NoDeviceKeepsTheListedBoards)
{
    simbus::Reset("TRUV-kq4:A1,TRUV-kq4:A2,TRUV-RZDO:A3");
    ASSERT_EQ(RefreshDeviceList(), 3);
    // With no devices, or with a failed device count, the pass returns -1 and keeps the three
    // boards already listed.
    simbus::Reset("");
    EXPECT_EQ(RefreshDeviceList(), -1);
    EXPECT_EQ(DeviceList.Size(), 3u);
    simbus::Reset("TRUV-kq4:A1");
    simbus::FailNext(Op::CountDevices, 1);
    EXPECT_EQ(RefreshDeviceList(), -1);
    EXPECT_EQ(DeviceList.Size(), 3u);
}

TEST_F(BoardTest, DuplicateSerialsGiveOneBoard)
{
    // D1 appears twice. The first description seen wins, and a second pass does not add the other
    // one.
    simbus::Reset("TRUV-kq4:D1,TRUV-RZDO:D1");
    ASSERT_EQ(RefreshDeviceList(), 1);
    EXPECT_EQ(DeviceList.At(0)->Description, "TRUV-kq4");
    EXPECT_EQ(RefreshDeviceList(), 1);
}

TEST_F(BoardTest, NewBoardWhoseOpenFailsIsNotListed)
{
    // F1's settings path is a directory, so its Open fails. F1 is left out and its handle is
    // closed again; the one open handle is F2's.
    simbus::Reset("TRUV-kq4:F1,TRUV-kq4:F2");
    std::filesystem::create_directory(SettingsPath("F1"));   // unreadable settings
    EXPECT_EQ(RefreshDeviceList(), 1);
    EXPECT_EQ(DeviceList.At(0)->SerialNumber, "F2");
    EXPECT_EQ(DeviceList.At(0)->Name, "TRUV-kq40");
    EXPECT_EQ(simbus::OpenHandles(), 1u);
    // A failed description or serial query skips that device for this pass.
    std::filesystem::remove(SettingsPath("F1"));
    // F1 could now open, but a failed description query skips it for this pass. So does a failed
    // serial query on the next pass. The third pass appends it at index 1.
    simbus::FailNext(Op::GetDescriptionByIndex, 1);
    EXPECT_EQ(RefreshDeviceList(), 1);
    simbus::FailNext(Op::GetSerialByIndex, 1);
    EXPECT_EQ(RefreshDeviceList(), 1);
    EXPECT_EQ(RefreshDeviceList(), 2);
    EXPECT_EQ(DeviceList.At(1)->SerialNumber, "F1");
}

// ---- Pointer lists -----------------------------------------------------------------

struct Counted {
    // Counts live instances, so the test can show that DeleteAll deletes every pointee.
    static int alive;
    Counted() { ++alive; }
    ~Counted() { --alive; }
};
int Counted::alive = 0;

TEST(PtrListTest, GrowsBy51AndDeleteAllKeepsTheArray)
{
    DynPtrListMgr<Counted> list;
    EXPECT_EQ(list.Items.load(), nullptr);
    list.DeleteAll();   // empty: nothing
    EXPECT_EQ(list.Size(), 0u);
    // The first Add allocates room for 51 pointers.
    ASSERT_TRUE(list.Add(new Counted));
    EXPECT_EQ(list.Capacity, 51u);
    std::vector<Counted *> added{list.At(0)};
    for (int i = 1; i < 51; ++i) {
        ASSERT_TRUE(list.Add(new Counted));
        added.push_back(list.At(i));
    }
    EXPECT_EQ(list.Capacity, 51u);
    Counted **first = list.Items.load();
    // The 52nd Add grows the capacity to 102 and moves to a new array. The pointers keep their
    // order, and the old array is retired rather than freed at once (RetiredCount is 1).
    ASSERT_TRUE(list.Add(new Counted));
    EXPECT_EQ(list.Capacity, 102u);
    EXPECT_NE(list.Items.load(), first);
    for (int i = 0; i < 51; ++i)
        EXPECT_EQ(list.At(i), added[i]);
    EXPECT_EQ(list.RetiredCount(), 1u);

    // DeleteAll advances the global DeviceListGeneration by exactly one.
    const uint64_t generation = DeviceListGeneration();
    list.DeleteAll();
    EXPECT_EQ(Counted::alive, 0);
    EXPECT_EQ(list.Size(), 0u);
    // DeleteAll empties the list but keeps its array and capacity.
    EXPECT_EQ(list.Capacity, 102u);
    EXPECT_EQ(DeviceListGeneration(), generation + 1);
    Counted **kept = list.Items.load();
    for (int i = 0; i < 102; ++i)
        ASSERT_TRUE(list.Add(new Counted));
    EXPECT_EQ(list.Items.load(), kept);   // no new allocation up to Capacity
    EXPECT_FALSE(list.SetCapacity(50));   // below Count
    EXPECT_EQ(list.Size(), 102u);
}

TEST(PtrListTest, SetCapacityZeroDropsTheArray)
{
    DynPtrList<int> list;
    EXPECT_TRUE(list.SetCapacity(10));
    EXPECT_EQ(list.Capacity, 10u);
    // A capacity of zero frees the array. The next Add allocates the usual 51 slots again.
    EXPECT_TRUE(list.SetCapacity(0));
    EXPECT_EQ(list.Capacity, 0u);
    EXPECT_EQ(list.Items.load(), nullptr);
    int x = 0;
    ASSERT_TRUE(list.Add(&x));
    EXPECT_EQ(list.Capacity, 51u);
}

// ---- Motor slots and rename -----------------------------------------------------------

class SlotTest : public BoardTest {
protected:
    // Each call writes a block with the given slots and opens a new board on it, held in `board`.
    void OpenWith(const std::vector<SMotorSettings> &filled)
    {
        WriteSettings("S1", Block(filled));
        board = std::make_unique<USBDriver>("TRUV-kq4", "S1");
        ASSERT_TRUE(board->Open());
    }
    std::unique_ptr<USBDriver> board;
};

TEST_F(SlotTest, AddressCheck)
{
    OpenWith({Slot(1, 0x85, "a"), Slot(2, 0x85, "b")});
    USBDriver &b = *board;
    const SMotorSettings two = Slot(2, 0x86, "new");
    const DeviceSettings before = b.Settings;
    // With the check asked, address 2 at index 0 clashes with slot 1, and Settings stay
    // byte-identical. The same address at index 1 replaces that slot's own address and is
    // accepted.
    EXPECT_FALSE(b.SetMotorSettings(0, &two, true));
    EXPECT_EQ(BytesOf(&b.Settings, sizeof b.Settings), BytesOf(&before, sizeof before));
    EXPECT_TRUE(b.SetMotorSettings(1, &two, true));
    EXPECT_EQ(b.Settings.MotorSettings[1].TypeCode, 0x86);
    // AddMotor refuses an address already in use.
    EXPECT_EQ(b.AddMotor(&two), -1);
    EXPECT_TRUE(b.SetMotorSettings(0, &two, false));   // no check asked
    EXPECT_EQ(b.MotorCount, 2u);
}

TEST_F(SlotTest, SecondMotorWithoutAddressIsRefused)
{
    // One motor with address 0 is allowed. A second one is refused, and address 3 goes to the next
    // free index, 1.
    OpenWith({Slot(0, 0x85, "none")});
    const SMotorSettings none = Slot(0, 0x01, "other");
    EXPECT_EQ(board->AddMotor(&none), -1);
    const SMotorSettings three = Slot(3, 0x01, "three");
    EXPECT_EQ(board->AddMotor(&three), 1);
}

TEST_F(SlotTest, FullBoardTakesNoMore)
{
    std::vector<SMotorSettings> seven;
    for (uint8_t i = 0; i < 7; ++i)
        seven.push_back(Slot(i + 1, 0x85, "m"));
    OpenWith(seven);
    const SMotorSettings extra = Slot(0, 0x85, "x");
    // All seven slots are full, so even an address-0 motor is refused.
    EXPECT_EQ(board->AddMotor(&extra), -1);
    EXPECT_EQ(board->MotorCount, 7u);
}

TEST_F(SlotTest, TenCharacterNamesAndTheRecordsFields)
{
    OpenWith({});
    // Every field of the record, including a ten-character name with no terminator, is stored byte
    // for byte.
    SMotorSettings s = Slot(5, 0xC5, "ABCDEFGHIJ", 1.25f, 8.0f);
    s.TravelLength = 1234;
    s.AccelLength = 17;
    s.MinStepTime = 3;
    s.MaxStepTime = 9;
    s.HalfSteps = 1;
    s.AutoRelease = 1;
    s.StartPosition = 2.0f;
    s.Zero = -1.0f;
    ASSERT_EQ(board->AddMotor(&s), 0);
    EXPECT_EQ(BytesOf(&board->Settings.MotorSettings[0], sizeof s), BytesOf(&s, sizeof s));
    // A short name is zero-filled behind its terminator.
    SMotorSettings t = s;
    // Ten name bytes with a NUL after "ab" must be stored as "ab" followed by eight zeros.
    std::memcpy(t.Name, "ab\0XXXXXXX", 10);
    ASSERT_TRUE(board->SetMotorSettings(0, &t, true));
    EXPECT_EQ(BytesOf(board->Settings.MotorSettings[0].Name, 10), (Bytes{'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(SlotTest, RemoveMovesLaterSlotsDown)
{
    OpenWith({Slot(1, 0x85, "m0"), Slot(2, 0x85, "m1"), Slot(3, 0x85, "m2"), Slot(4, 0x85, "m3")});
    USBDriver &b = *board;
    const SMotorSettings s2 = b.Settings.MotorSettings[2];
    const SMotorSettings s3 = b.Settings.MotorSettings[3];
    {
        std::lock_guard lock(b.Lock);
        ASSERT_TRUE(b.Motors[3].MoveTo(50, false));
    }
    // Removing index 1 would move motor 3 down, and a running later motor blocks that.
    EXPECT_FALSE(b.RemoveMotor(1));   // a later motor runs
    EXPECT_EQ(b.MotorCount, 4u);
    {
        std::lock_guard lock(b.Lock);
        // A direction of 0 is what RemoveMotor checks to see the motor at rest.
        b.Motors[3].Direction = 0;
        ASSERT_TRUE(b.Motors[0].MoveTo(50, false));   // a motor below may run
    }
    // Index 4 is beyond the four configured motors.
    EXPECT_FALSE(b.RemoveMotor(4));
    ASSERT_TRUE(b.RemoveMotor(1));
    EXPECT_EQ(b.MotorCount, 3u);
    EXPECT_EQ(BytesOf(&b.Settings.MotorSettings[1], 39), BytesOf(&s2, 39));
    EXPECT_EQ(BytesOf(&b.Settings.MotorSettings[2], 39), BytesOf(&s3, 39));
    // The freed last slot is reset: address 0, type 0, coefficient 1 and an empty name.
    const SMotorSettings &freed = b.Settings.MotorSettings[3];
    EXPECT_EQ(freed.Address, 0);
    EXPECT_EQ(freed.TypeCode, 0);
    EXPECT_EQ(static_cast<float>(freed.Coefficient), 1.0f);
    EXPECT_EQ(freed.Name[0], 0);
    // The last motor: nothing to copy.
    {
        std::lock_guard lock(b.Lock);
        b.Motors[0].Direction = 0;
    }
    // Removing the highest index copies nothing and only clears that slot.
    ASSERT_TRUE(b.RemoveMotor(2));
    EXPECT_EQ(b.MotorCount, 2u);
    EXPECT_EQ(b.Settings.MotorSettings[2].TypeCode, 0);
}

TEST_F(SlotTest, RunTimeStateFollowsItsSettings)
{
    // Coefficients of 1, 2 and 4 make each slot's saved position show which runtime state moved
    // with it.
    OpenWith({Slot(1, 0x85, "m0"), Slot(2, 0x85, "m1", 0.0f, 2.0f), Slot(3, 0x85, "m2", 0.0f, 4.0f)});
    USBDriver &b = *board;
    {
        std::lock_guard lock(b.Lock);
        for (int i = 0; i < 3; ++i) {
            b.Motors[i].Position = 100 * (i + 1);
            b.Motors[i].Target = 100 * (i + 1);
            b.Motors[i].Destination = 10 * (i + 1);
            b.Motors[i].ZeroOffset = i + 1;
        }
    }
    // Removing motor 0 moves each later motor's runtime state down with its settings: position,
    // target, destination and zero offset.
    ASSERT_TRUE(b.RemoveMotor(0));
    EXPECT_EQ(b.Motors[0].Position, 200);
    EXPECT_EQ(b.Motors[0].Target, 200);
    EXPECT_EQ(b.Motors[0].Destination, 20);
    EXPECT_EQ(b.Motors[0].ZeroOffset, 2);
    EXPECT_EQ(b.Motors[1].Position, 300);
    EXPECT_EQ(b.Motors[1].ZeroOffset, 3);
    ASSERT_TRUE(b.SaveSettings(false));
    EXPECT_EQ(static_cast<float>(b.Settings.MotorSettings[0].Position), 100.0f);   // 200 steps / 2
    EXPECT_EQ(static_cast<float>(b.Settings.MotorSettings[1].Position), 75.0f);    // 300 steps / 4
    EXPECT_EQ(static_cast<float>(b.Settings.MotorSettings[2].Position), 0.0f);
    // Index 2 was used by the motor that moved down: a new motor starts fresh.
    const SMotorSettings fresh = Slot(6, 0x85, "new");
    ASSERT_EQ(b.AddMotor(&fresh), 2);
    EXPECT_EQ(b.Motors[2].Position, 0);
    EXPECT_EQ(b.Motors[2].ZeroOffset, 0);
    EXPECT_EQ(b.Motors[2].Destination, 0);
}

TEST_F(SlotTest, StoringAMotorCopiesTheDisplayNameToTheBoard)
{
    OpenWith({});
    const SMotorSettings s = Slot(1, 0x85, "m");
    ASSERT_EQ(board->AddMotor(&s), 0);
    // With no board name stored, adding a motor copies the display name "TRUV-kq40",
    // NUL-terminated, into the first ten bytes.
    EXPECT_EQ(BytesOf(board->Settings.BoardName, 10), (Bytes{'T', 'R', 'U', 'V', '-', 'k', 'q', '4', '0', 0}));
    ASSERT_TRUE(board->SaveSettings(false));
    const Bytes area = simbus::UserArea("S1");
    ASSERT_GE(area.size(), 10u);
    EXPECT_EQ(std::string(area.begin(), area.begin() + 9), "TRUV-kq40");
    // Discovered later at another list position, the board keeps that name.
    board.reset();
    // S1 now sits at list position 1, which by default would give it the name "TRUV-kq41". The
    // user area written above keeps "TRUV-kq40".
    simbus::Reset("TRUV-kq4:S0,TRUV-kq4:S1", false);
    ASSERT_EQ(RefreshDeviceList(), 2);
    EXPECT_EQ(DeviceList.At(1)->Name, "TRUV-kq40");
}

TEST_F(SlotTest, Rename)
{
    OpenWith({});
    USBDriver &b = *board;
    // Each case pairs a name with the ten bytes stored for it. Seven characters are padded with
    // NULs, fourteen are cut to ten, and the empty name gives ten zeros.
    struct Case {
        const char *name;
        Bytes stored;
    } cases[] = {
        {"Seven77", {'S', 'e', 'v', 'e', 'n', '7', '7', 0, 0, 0}},
        {"FourteenChars!", {'F', 'o', 'u', 'r', 't', 'e', 'e', 'n', 'C', 'h'}},
        {"", Bytes(10, 0)},
    };
    for (const Case &c : cases) {
        // Bytes 10 to 14 of BoardName are filled with 0x5A to show that Rename writes only the
        // first ten.
        std::memset(b.Settings.BoardName + 10, 0x5A, 5);
        simbus::ClearCalls();
        ASSERT_TRUE(b.Rename(c.name));
        EXPECT_EQ(b.Name, c.name);
        EXPECT_EQ(BytesOf(b.Settings.BoardName, 10), c.stored);
        EXPECT_EQ(BytesOf(b.Settings.BoardName + 10, 5), Bytes(5, 0x5A));   // never written here
        const auto calls = simbus::Calls();
        // Each rename makes one user-area write carrying those ten bytes, and rewrites the file.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].data, c.stored);
        EXPECT_EQ(ReadFile(SettingsPath("S1")), BytesOf(&b.Settings, sizeof b.Settings));
    }
    // On a closed board both names change and nothing is saved.
    b.Close(false);
    simbus::ClearCalls();
    // On a closed board, Rename returns false but still sets Name. A null name is refused.
    EXPECT_FALSE(b.Rename("Closed"));
    EXPECT_EQ(b.Name, "Closed");
    EXPECT_TRUE(simbus::Calls().empty());
    EXPECT_FALSE(b.Rename(nullptr));
}

// ---- Clock ------------------------------------------------------------------------------

TEST(ClockTest, MonotonicSecondsAtOneGigahertz)
{
    // At one gigahertz, each clock count is a nanosecond. GetClockSeconds must lie between two
    // monotonic reads.
    EXPECT_EQ(ClockFrequency, 1000000000);
    const double a = kxtimer::MonotonicSeconds();
    const double b = GetClockSeconds();
    const double c = kxtimer::MonotonicSeconds();
    EXPECT_LE(a, b);
    EXPECT_LE(b, c);
}

// SetConfigDir keeps what fits, always ends with a NUL and clears the rest.
TEST(ConfigDirTest, SetConfigDirCopiesCutsAndClears)
{
    // The longest string fits with its NUL. The overlong one must be cut to kConfigDirBytes − 1
    // characters.
    const std::string longest(kConfigDirBytes - 1, 'a');
    const std::string overlong(kConfigDirBytes + 88, 'b');
    const struct {
        const char *dir;
        std::string expected;
    } cases[] = {
        {"/srv/host/", "/srv/host/"},
        {longest.c_str(), longest},
        {overlong.c_str(), std::string(kConfigDirBytes - 1, 'b')},
        {"x", "x"},   // after a longer one: nothing of it is left
        {nullptr, ""},
    };
    for (const auto &c : cases) {
        SetConfigDir(c.dir);
        // strnlen is bounded by the buffer, so an unterminated buffer could not be read past its
        // end.
        EXPECT_EQ(std::string(ConfigDir, strnlen(ConfigDir, sizeof ConfigDir)), c.expected);
        EXPECT_EQ(ConfigDir[sizeof ConfigDir - 1], 0);
        const size_t n = c.expected.size();
        // Every byte after the kept text is zero, so nothing of an earlier, longer value remains.
        EXPECT_EQ(std::string(ConfigDir + n, sizeof ConfigDir - n), std::string(sizeof ConfigDir - n, '\0'));
    }
}

}   // namespace
