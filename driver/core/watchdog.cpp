// watchdog.cpp - the boards' connection watchdog: one library thread,
// "kinetrax-watch", that every 250 ms checks every board of the device list
// (USBDriver::OnWatchTimer): a board whose device failed or vanished is
// closed as lost (its settings saved) and reopened once the device is back.
//
// It is a thread of the library's own, not a timer of some client's event
// loop, so that a client whose threads run no event loop (a C program, a
// script) gets the same watchdog as a Qt application. Each board is checked
// under a ListReadGuard of its own, so emptying the list waits at most for one
// board's check (an Open, on a board that came back). The thread runs at
// normal priority: the tick never waits for it.
#include <pthread.h>

#include <thread>

#include "hardware.h"
#include "kxlocks.h"

namespace {

struct Watchdog {
    kx::PiMutex m;   // a leaf: never held while a board is checked
    kx::PiCondVar cv;
    std::thread thread GUARDED_BY(m);
    // Each stop starts a new generation; a thread runs while the generation
    // it was started in lasts, so a stop is never undone by a start that
    // follows it before the stopped thread has seen it.
    uint64_t generation GUARDED_BY(m) = 0;
    bool running GUARDED_BY(m) = false;   // a thread of the current generation was started
    std::thread::id id GUARDED_BY(m);
};

// Never destroyed: the unload stops the thread after other static objects may
// be gone.
Watchdog &W()
{
    static Watchdog *w = new Watchdog;
    return *w;
}

// One check of every listed board.
void WatchPass()
{
    for (uint32_t i = 0;; ++i) {
        ListReadGuard list;
        if (i >= DeviceList.Size())
            return;
        DeviceList.At(i)->OnWatchTimer();
    }
}

// True when the watchdog of `generation` is to stop; otherwise after one
// period.
bool WaitPeriod(Watchdog &w, uint64_t generation)
{
    kx::LockGuard<kx::PiMutex> lock(w.m);
    const int64_t deadline = kx::MonotonicNs() + int64_t(kWatchIntervalMs) * 1000000;
    while (w.generation == generation && w.cv.WaitUntil(w.m, deadline)) {
    }
    return w.generation != generation;
}

void WatchMain(uint64_t generation)
{
    pthread_setname_np(pthread_self(), "kinetrax-watch");
    Watchdog &w = W();
    while (!WaitPeriod(w, generation))
        WatchPass();
}

}   // namespace

void StartWatchdog()
{
    if (TickTimerSuppressed())
        return;
    Watchdog &w = W();
    kx::LockGuard<kx::PiMutex> lock(w.m);
    if (w.running)
        return;
    try {
        w.thread = std::thread(WatchMain, w.generation);
        w.id = w.thread.get_id();
        w.running = true;
    } catch (...) {
        // No thread: no watchdog; the next open tries again.
    }
}

void StopWatchdog()
{
    Watchdog &w = W();
    std::thread t;
    {
        kx::LockGuard<kx::PiMutex> lock(w.m);
        if (!w.running)
            return;
        ++w.generation;
        w.running = false;
        if (w.id == std::this_thread::get_id()) {
            w.thread.detach();   // from a handler on the watchdog thread: it ends after this pass
            return;
        }
        t = std::move(w.thread);
    }
    w.cv.NotifyAll();
    t.join();
}

bool WatchdogRunning()
{
    Watchdog &w = W();
    kx::LockGuard<kx::PiMutex> lock(w.m);
    return w.running;
}
