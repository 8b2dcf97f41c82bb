// board_unload_test.cpp - the library's unload-time finalisation: a process
// that ends with boards still listed (found while a Qt application existed,
// the application already gone, the tick and the watchdog still running)
// runs the upper layers' unload steps, latest first, while the boards are still
// listed, then saves every board's settings file on the way out, without a
// crash or a warning; and raises no "Motor Stopped" during the unload.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hardware.h"
#include "records.h"
#include "lifetime.h"
#include "simbus.h"
#include "stophook.h"

namespace {

// Unload steps: each appends its name and the boards listed to "steps.txt".
void NoteStep(const char *name)
{
    if (FILE *f = std::fopen("steps.txt", "a")) {
        std::fprintf(f, "%s %u\n", name, DeviceList.Size());
        std::fclose(f);
    }
}
void FirstStep() { NoteStep("first"); }
void SecondStep() { NoteStep("second"); }

void Child(const std::string &dir)
{
    const int err = ::open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(err, 2);
    ::close(err);
    if (::chdir(dir.c_str()) != 0)
        std::_Exit(3);
    simbus::Reset("TRUV-kq4:U1,TRUV-RZDO:U2");
    if (!AtLibraryUnload(FirstStep) || !AtLibraryUnload(SecondStep))
        std::_Exit(5);
    {
        int argc = 1;
        char name[] = "board_unload_test";
        char *argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        if (RefreshDeviceList() != 2 || !WatchdogRunning() || !TickTimerRunning())
            std::_Exit(4);
        USBDriver &b = *DeviceList.At(0);
        std::lock_guard lock(b.Lock);
        b.Motors[0].Position = 42;   // slot 0 unconfigured: coefficient 1
    }
    std::exit(0);   // static finalisation runs the unit's exit
}

std::atomic<bool> gUnloading{false};
std::atomic<int> gRaised{0};

void NoteEvent(int32_t)
{
    if (FILE *f = std::fopen("events.txt", "a")) {
        std::fprintf(f, "event%s\n", gUnloading.load() ? " during unload" : "");
        std::fclose(f);
    }
    if (gRaised.fetch_add(1) == 0)
        _SM_Move(0, 0, 3.0);   // at its target: a second event, noted during this raise
}

// The main thread's handler causes a second event and the program ends soon
// after, making no further call into the library.
void EventChild(const std::string &dir)
{
    if (::chdir(dir.c_str()) != 0)
        std::_Exit(3);
    simbus::Reset("TRUV-kq4:E1");
    if (!AtLibraryUnload([] { gUnloading = true; }))
        std::_Exit(5);
    SetMotorStoppedHook(NoteEvent);
    const SMotorSettings slot = MakeRecord({.address = 1, .type = 0x85, .name = "m", .position = 3.0f});
    DeviceSettings block = MakeBlock({slot}, "");
    if (FILE *f = std::fopen("configs/E1.hws", "wb")) {
        std::fwrite(&block, sizeof block, 1, f);
        std::fclose(f);
    }
    if (RefreshDeviceList() != 1 || !_SM_Move(0, 0, 3.0))
        std::_Exit(4);
    ::usleep(50000);
    std::exit(0);
}

// A fresh directory with an empty configs/ in it.
std::string NewDirectory()
{
    char templ[] = "/tmp/kx-unload-XXXXXX";
    if (!mkdtemp(templ))
        return {};
    std::filesystem::create_directory(std::string(templ) + "/configs");
    return templ;
}

// Runs `child`(dir) in a forked process (it ends the process) and returns its
// wait status, or -1 when it could not be run.
int RunChild(void (*child)(const std::string &), const std::string &dir)
{
    if (dir.empty())
        return -1;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        child(dir);
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

TEST(UnloadTest, AnEventAHandlerCausesIsRaisedBeforeTheUnload)
{
    const std::string dir = NewDirectory();
    const int status = RunChild(EventChild, dir);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream events(dir + "/events.txt");
    const std::string text((std::istreambuf_iterator<char>(events)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "event\nevent\n");
    std::filesystem::remove_all(dir);
}

TEST(UnloadTest, BoardsAreSavedAtExitAfterTheApplicationIsGone)
{
    const std::string dir = NewDirectory();
    const int status = RunChild(Child, dir);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream err(dir + "/stderr.txt");
    const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "");
    std::ifstream steps(dir + "/steps.txt");
    const std::string order((std::istreambuf_iterator<char>(steps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(order, "second 2\nfirst 2\n");
    for (const char *serial : {"U1", "U2"}) {
        std::ifstream f(dir + "/configs/" + serial + ".hws", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size(), sizeof(DeviceSettings)) << serial;
        if (std::strcmp(serial, "U1") == 0) {
            DeviceSettings s;
            std::memcpy(&s, bytes.data(), sizeof s);
            EXPECT_EQ(static_cast<float>(s.MotorSettings[0].Position), 42.0f);
        }
    }
    std::filesystem::remove_all(dir);
}

}   // namespace
