// board_qt_test.cpp - the 250 ms watchdog in a Qt application: the library's
// watchdog thread closes an unplugged board as lost and reopens it once it is
// back while the thread that discovered the board runs its event loop.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "board_fixture.h"

using namespace boardtest;

namespace {

// Runs the event loop until `done` holds, for at most `ms`.
template <class F> bool RunUntil(F done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return done();
}

TEST_F(BoardTest, WatchdogInTheEventLoopClosesAndReopens)
{
    int argc = 1;
    char name[] = "board_qt_test";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    SetTickTimerSuppressed(false);
    WriteSettings("S1", Block({Slot(1, 0x85, "a", 3.0f)}));
    ASSERT_EQ(RefreshDeviceList(), 1);
    USBDriver &b = *DeviceList.At(0);
    EXPECT_TRUE(WatchdogRunning());
    EXPECT_EQ(b.Motors[0].Position, 3);

    // A board a client closed is reopened by its watchdog.
    b.Close(false);
    EXPECT_TRUE(RunUntil([&] { return b.Opened.load(); }, 3000));

    {
        std::lock_guard lock(b.Lock);
        b.Motors[0].Position = 8;
    }
    ASSERT_TRUE(simbus::Detach("S1"));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(RunUntil([&] { return !b.Opened.load(); }, 3000));
    EXPECT_LT(clock.elapsed(), 2000);   // one watchdog period, with a generous margin
    DeviceSettings saved{};
    ASSERT_TRUE(ReadSettingsFile(SettingsPath("S1"), &saved));
    EXPECT_EQ(static_cast<float>(saved.MotorSettings[0].Position), 8.0f);

    simbus::Attach("TRUV-kq4", "S1");
    ASSERT_TRUE(RunUntil([&] { return b.Opened.load(); }, 3000));
    EXPECT_EQ(b.Motors[0].Position, 8);
    _CloseAllDevices();
    EXPECT_EQ(DeviceList.Size(), 0u);
}

// The same unplug during a move as without an event loop (the threaded
// tests), here while the discovering thread runs its Qt event loop: the
// board is lost, closed as lost with the delivered position, and back within
// a second of the replug.
TEST_F(BoardTest, UnpluggedDuringAMoveInTheEventLoop)
{
    int argc = 1;
    char name[] = "board_qt_test";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    SetTickTimerSuppressed(false);
    WriteSettings(
        "S1", Block({MakeRecord({.address = 1, .type = 0x85, .name = "a", .accel = 1, .minStep = 2, .maxStep = 2})}));
    ASSERT_EQ(_RefreshDevices(), 1);
    ASSERT_TRUE(_SM_Move(0, 0, 100000.0));
    RunUntil([] { return false; }, 200);
    ASSERT_TRUE(simbus::Detach("S1"));
    ASSERT_TRUE(RunUntil([] { return !_CheckDeviceConnection(0); }, 1000));
    EXPECT_FALSE(_SM_Move(0, 0, 5.0));
    const std::vector<int> frames = StepFramesByAddress(Joined(simbus::Writes("S1")));
    ASSERT_FALSE(frames.empty());
    EXPECT_GT(frames[1], 20);
    simbus::Attach("TRUV-kq4", "S1");
    ASSERT_TRUE(RunUntil([] { return _CheckDeviceConnection(0); }, 1000));
    EXPECT_EQ(_SM_GetPosition(0, 0), double(frames[1]));
    _CloseAllDevices();
}

}   // namespace
