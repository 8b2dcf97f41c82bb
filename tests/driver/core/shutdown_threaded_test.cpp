// shutdown_threaded_test.cpp - shutting the library down while other threads
// keep working: _CloseAllDevices and the process's exit while client threads
// save boards, a client thread cancelled inside an export, and a close while
// a motor cruises, which first brings it to rest on its ramp (on a controlled
// clock, with the tick thread, and at the process's exit).
// Bounds on time are generous; these tests look for hangs and lost state.
#include "exports_fixture.h"

#include <poll.h>
#include <sys/mman.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include "periodic.h"

using kxtest::BoardsFixture;
using kxtest::Slot;

namespace {

constexpr uint8_t kX4 = 0x85;
constexpr unsigned kBoards = 8;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool WaitUntil(const std::function<bool()> &done, double seconds = 5.0)
{
    const auto start = Clock::now();
    while (!done()) {
        if (SecondsSince(start) > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The board name stored in a settings file ("" when the file is not whole).
std::string FileBoardName(const std::string &serial)
{
    std::ifstream f("configs/" + serial + ".hws", std::ios::binary);
    DeviceSettings block;
    if (!f.read(reinterpret_cast<char *>(&block), sizeof block) || f.peek() != EOF)
        return "";
    return std::string(block.BoardName, strnlen(block.BoardName, kBoardNameBytes));
}

// The saved position of motor 0 in a settings file (NaN when not whole).
double FilePosition(const std::string &serial)
{
    std::ifstream f("configs/" + serial + ".hws", std::ios::binary);
    DeviceSettings block;
    if (!f.read(reinterpret_cast<char *>(&block), sizeof block))
        return std::nan("");
    return block.MotorSettings[0].Position;
}

std::string Serial(unsigned i) { return "SV" + std::to_string(i); }

// Board i keeps being renamed by thread i ("b<i>_<n>", n counting up) until
// `stop`; last[i] is the n of its last rename that succeeded (-1: none).
struct Savers {
    std::atomic<bool> stop{false};
    std::atomic<long> last[kBoards];
    std::vector<std::thread> threads;

    explicit Savers(double giveUpSeconds)
    {
        for (unsigned i = 0; i < kBoards; ++i) {
            last[i] = -1;
            threads.emplace_back([this, i, giveUpSeconds] {
                const auto start = Clock::now();
                char name[32];
                for (long n = 0; !stop.load() && SecondsSince(start) < giveUpSeconds; ++n) {
                    std::snprintf(name, sizeof name, "b%u_%ld", i, n);
                    if (_RenameDevice(i, name))
                        last[i] = n;
                }
            });
        }
    }
    void Join()
    {
        stop = true;
        for (std::thread &t : threads)
            t.join();
        threads.clear();
    }
    ~Savers()
    {
        if (!threads.empty())
            Join();
    }
    // Waits until every board was saved at least `n` times.
    bool WaitSaves(long n)
    {
        return WaitUntil([&] {
            for (unsigned i = 0; i < kBoards; ++i)
                if (last[i].load() < n)
                    return false;
            return true;
        });
    }
};

// Runs `body` in a child process (fork: this process runs no other thread
// now). The child writes `report` through `fd` when what is measured begins
// and ends itself. Waits for it at most `limit` s after that (then kills it).
struct ChildRun {
    bool exited = false;   // ended by itself, with status
    int status = -1;
    double seconds = -1;   // from its report to its end
    std::vector<uint8_t> report;
};
ChildRun RunChild(const std::function<void(int fd)> &body, size_t reportBytes, double limit)
{
    int p[2];
    ChildRun r;
    if (pipe(p) != 0)
        return r;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        body(p[1]);
        _exit(99);   // the body did not end the process
    }
    close(p[1]);
    r.report.resize(reportBytes);
    size_t got = 0;
    pollfd pfd{p[0], POLLIN, 0};
    while (got < reportBytes && poll(&pfd, 1, 20000) == 1) {
        const ssize_t n = read(p[0], r.report.data() + got, reportBytes - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    const auto start = Clock::now();
    int status = 0;
    for (;;) {
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            r.seconds = SecondsSince(start);
            r.exited = WIFEXITED(status);
            r.status = r.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
        if (SecondsSince(start) > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(p[0]);
    if (got < reportBytes)
        r.report.clear();
    return r;
}

class Shutdown : public BoardsFixture {
protected:
    Shutdown() { suppressTick_ = false; }

    // kBoards boards without motors, listed and open.
    void OpenManyBoards()
    {
        std::string bus;
        for (unsigned i = 0; i < kBoards; ++i)
            bus += (i > 0 ? "," : "") + std::string("TRUV-kq4:") + Serial(i);
        simbus::Reset(bus.c_str());
        ASSERT_EQ(_RefreshDevices(), static_cast<int>(kBoards));
    }
};

TEST_F(Shutdown, CloseAllReturnsPromptlyWhileEightThreadsSaveAndLosesNothing)
{
    OpenManyBoards();
    // The savers give up by themselves after 10 s, so a close that waits for
    // them shows as a slow close rather than a hung test.
    Savers savers(10.0);
    ASSERT_TRUE(savers.WaitSaves(3));
    const auto start = Clock::now();
    _CloseAllDevices();
    const double took = SecondsSince(start);
    savers.Join();
    EXPECT_LT(took, 2.0) << "_CloseAllDevices waited behind the saving threads";
    EXPECT_EQ(_SM_GetCount(0), -1);
    for (unsigned i = 0; i < kBoards; ++i) {
        SCOPED_TRACE(Serial(i));
        EXPECT_EQ(FileBoardName(Serial(i)), "b" + std::to_string(i) + "_" + std::to_string(savers.last[i].load()));
    }
}

TEST_F(Shutdown, ProcessExitReturnsPromptlyWhileEightThreadsSave)
{
    OpenManyBoards();
    _CloseAllDevices();   // the child opens them again, with its own threads
    static std::atomic<long> *childLast = nullptr;
    // The last rename each saver saw succeed is written where the parent reads it.
    auto *shared = static_cast<std::atomic<long> *>(
        mmap(nullptr, sizeof(std::atomic<long>) * kBoards, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    childLast = shared;
    const ChildRun run = RunChild(
        [](int fd) {
            if (_RefreshDevices() != static_cast<int>(kBoards))
                _exit(98);
            for (unsigned i = 0; i < kBoards; ++i) {
                childLast[i] = -1;
                std::thread([i] {
                    char name[32];
                    for (long n = 0;; ++n) {
                        std::snprintf(name, sizeof name, "b%u_%ld", i, n);
                        if (_RenameDevice(i, name))
                            childLast[i] = n;
                    }
                }).detach();
            }
            for (unsigned i = 0; i < kBoards; ++i)
                while (childLast[i].load() < 3)
                    kxtimer::SleepMs(1);
            const char go = 1;
            if (write(fd, &go, 1) != 1)
                _exit(97);
            std::exit(0);   // with the savers still running
        },
        1, 10.0);
    ASSERT_EQ(run.report.size(), 1u) << "the child did not start saving";
    EXPECT_TRUE(run.exited) << "the exit hung (killed after 10 s)";
    EXPECT_EQ(run.status, 0);
    EXPECT_LT(run.seconds, 2.0);
    // A saver may have seen its last rename succeed and been ended before it
    // noted it: the file then holds the name after the noted one.
    for (unsigned i = 0; i < kBoards; ++i) {
        SCOPED_TRACE(Serial(i));
        const std::string name = FileBoardName(Serial(i));
        const long n = shared[i].load();
        EXPECT_TRUE(name == "b" + std::to_string(i) + "_" + std::to_string(n) ||
                    name == "b" + std::to_string(i) + "_" + std::to_string(n + 1))
            << name << " after b" << i << "_" << n;
    }
    munmap(shared, sizeof(std::atomic<long>) * kBoards);
}

// A client thread cancelled while it runs an export that waits or saves: the
// process goes on, the export finishes first (the cancel takes effect at the
// thread's next cancellation point), and nothing is left locked or half
// written.
TEST_F(Shutdown, ACancelledClientThreadLeavesNoLockHeldAndNoFileHalfWritten)
{
    // 4 ms steps and a ramp of 20: each stop-and-wait lasts about 0.3 s.
    OpenBoards({Slot(1, kX4, "M", 1.0f, 0.0f, 20, 4, 4)}, {});
    struct Case {
        const char *what;
        void *(*loop)(void *);
    };
    static std::atomic<int> lastName;
    static std::atomic<bool> inside;
    // The cancelled loops keep nothing on their own stack: AddressSanitizer
    // does not clear the stack marks of frames a cancellation unwinds.
    static char cancelledName[32];
    const Case cases[] = {
        {"inside _SM_Reset's wait",
         [](void *) -> void * {
             for (;;) {
                 _SM_Move(0, 0, 1e6);
                 inside = true;
                 _SM_Reset(0, 0);
                 pthread_testcancel();
             }
         }},
        {"inside a save",
         [](void *) -> void * {
             for (int n = 0;; ++n) {
                 std::snprintf(cancelledName, sizeof cancelledName, "n%d", n);
                 lastName = n;
                 inside = true;
                 _RenameDevice(0, cancelledName);
                 pthread_testcancel();
             }
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        inside = false;
        lastName = -1;
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, c.loop, nullptr), 0);
        ASSERT_TRUE(WaitUntil([] { return inside.load(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(pthread_cancel(t), 0);
        void *result = nullptr;
        ASSERT_EQ(pthread_join(t, &result), 0);
        EXPECT_EQ(result, PTHREAD_CANCELED);
        // The export ran to its end: the motor is at rest, the name saved.
        EXPECT_FALSE(_SM_IsRunning(0, 0));
        if (lastName.load() >= 0) {
            EXPECT_EQ(FileBoardName(kSer0), "n" + std::to_string(lastName.load()));
        }
    }
    const auto start = Clock::now();
    _CloseAllDevices();   // every lock is free
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(_SM_GetCount(0), -1);
    EXPECT_EQ(FileBoardName(kSer0).rfind("n", 0), 0u);   // whole, with the last name
}

// ---- Motors brought to rest by a close ----------------------------------------

// The deceleration of a motor with a ramp of 10 steps and a 2 ms cruise,
// stopped while it cruises: the gaps in ms between its last 9 steps (the
// waits RampTime / k rounded up to the tick, the last one RampTime).
const std::vector<int> kDecelerationGaps = {2, 3, 3, 4, 4, 5, 7, 10, 20};

class CloseAtRest : public BoardsFixture {};   // the tick suppressed: ticked by hand

// A thread that walks the boards on a controlled clock, 1 ms per walk and as
// fast as it can, as the tick thread would, and notes each step of motor 0
// of board 0 with the walk's time in ms.
struct HandTick {
    std::atomic<bool> stop{false};
    std::vector<std::pair<int, int32_t>> steps;   // (ms, position after the step)
    std::thread thread;

    explicit HandTick(int fromMs)
    {
        thread = std::thread([this, fromMs] {
            int32_t last = INT32_MIN;
            for (int ms = fromMs; !stop.load(); ++ms) {
                BeginTickWalk();
                for (uint32_t i = 0;; ++i) {
                    if (!EnterTickVisit())
                        break;
                    if (i >= DeviceList.Size()) {
                        LeaveTickVisit();
                        break;
                    }
                    USBDriver &b = *DeviceList.At(i);
                    b.Tick(ms * 0.001);
                    if (i == 0) {
                        BoardLock lock(b);
                        const int32_t p = b.Motors[0].Position;
                        if (p != last)
                            steps.emplace_back(ms, p);
                        last = p;
                    }
                    LeaveTickVisit();
                }
                EndTickWalk();
            }
        });
    }
    void Join()
    {
        stop = true;
        thread.join();
    }
};

TEST_F(CloseAtRest, CloseDuringACruiseEndsWithTheRampsDeceleration)
{
    OpenBoards({Slot(1, kX4, "M", 1.0f, 0.0f, 10, 2, 2)}, {});
    ASSERT_TRUE(_SM_Move(0, 0, 1e7));
    TickUntilStopped(0, 0, 1.0, 200);   // 200 ms: past the acceleration
    ASSERT_EQ(Motor(0, 0).RampState, RampPhase::Cruise);
    HandTick tick(1200);
    _CloseAllDevices();
    tick.Join();
    ASSERT_GE(tick.steps.size(), kDecelerationGaps.size() + 1);
    std::vector<int> gaps;
    for (size_t k = tick.steps.size() - kDecelerationGaps.size(); k < tick.steps.size(); ++k) {
        EXPECT_EQ(tick.steps[k].second, tick.steps[k - 1].second + 1);   // no step lost
        gaps.push_back(tick.steps[k].first - tick.steps[k - 1].first);
    }
    EXPECT_EQ(gaps, kDecelerationGaps);
    // The file holds the position where the ramp ended.
    EXPECT_EQ(FilePosition(kSer0), static_cast<double>(tick.steps.back().second));
}

TEST_F(CloseAtRest, WithoutATickTheCloseDoesNotWait)
{
    // Nothing steps the motor: the close ends it where it stands, at once.
    OpenBoards({Slot(1, kX4, "M", 1.0f, 0.0f, 10, 2, 2)}, {});
    ASSERT_TRUE(_SM_Move(0, 0, 1e7));
    TickUntilStopped(0, 0, 1.0, 200);
    const int32_t at = Motor(0, 0).Position;
    const auto start = Clock::now();
    _CloseAllDevices();
    EXPECT_LT(SecondsSince(start), 0.5);
    EXPECT_EQ(FilePosition(kSer0), static_cast<double>(at));
}

class CloseAtRestTick : public BoardsFixture {
protected:
    CloseAtRestTick() { suppressTick_ = false; }
};

TEST_F(CloseAtRestTick, CloseAndExitDuringACruiseStopOnTheRamp)
{
    OpenBoards({Slot(1, kX4, "M", 1.0f, 0.0f, 10, 2, 2)}, {});
    // _CloseAllDevices with the tick thread.
    ASSERT_TRUE(_SM_Move(0, 0, 1e7));
    ASSERT_TRUE(WaitUntil([] { return _SM_GetRealPosition(0, 0) >= 60.0; }));
    const double at = _SM_GetRealPosition(0, 0);
    const auto start = Clock::now();
    _CloseAllDevices();
    EXPECT_LT(SecondsSince(start), 1.0);
    EXPECT_GE(FilePosition(kSer0), at + 10.0);   // the ramp's 10 steps at least
    EXPECT_LE(FilePosition(kSer0), at + 40.0);   // and not much more

    // The process's exit (the library's unload).
    ASSERT_EQ(_RefreshDevices(), 2);
    _CloseAllDevices();   // the child opens them again with its own tick
    const ChildRun run = RunChild(
        [](int fd) {
            if (_RefreshDevices() != 2 || !_SM_Move(0, 0, 1e7))
                _exit(98);
            const double from = _SM_GetRealPosition(0, 0);
            while (_SM_GetRealPosition(0, 0) < from + 60.0)
                kxtimer::SleepMs(1);
            const double at = _SM_GetRealPosition(0, 0);
            if (write(fd, &at, sizeof at) != static_cast<ssize_t>(sizeof at))
                _exit(97);
            std::exit(0);
        },
        sizeof(double), 10.0);
    ASSERT_EQ(run.report.size(), sizeof(double));
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    double atExit = 0;
    std::memcpy(&atExit, run.report.data(), sizeof atExit);
    EXPECT_GE(FilePosition(kSer0), atExit + 10.0);
    EXPECT_LE(FilePosition(kSer0), atExit + 40.0);
}

TEST_F(CloseAtRestTick, TheWaitForALongRampIsBounded)
{
    // A ramp of 100 steps of up to 100 s each: the close waits a few seconds
    // at most, then closes with the motor where it is.
    OpenBoards({Slot(1, kX4, "M", 1.0f, 0.0f, 100, 1000, 1000)}, {});
    ASSERT_TRUE(_SM_Move(0, 0, 1e7));
    ASSERT_TRUE(WaitUntil([] { return _SM_GetRealPosition(0, 0) >= 1.0; }));
    const auto start = Clock::now();
    _CloseAllDevices();
    const double took = SecondsSince(start);
    EXPECT_GT(took, 1.0);   // it did wait
    EXPECT_LT(took, 4.0);
}

}   // namespace
