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

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hardware.h"

namespace {

struct Watchdog {
    std::mutex m;
    std::condition_variable cv;
    std::thread thread;     // guarded by m
    bool stop = false;      // guarded by m
    bool running = false;   // guarded by m: the thread was started and not yet joined
    std::thread::id id;     // guarded by m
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

void WatchMain()
{
    pthread_setname_np(pthread_self(), "kinetrax-watch");
    Watchdog &w = W();
    std::unique_lock<std::mutex> lock(w.m);
    for (;;) {
        if (w.cv.wait_for(lock, std::chrono::milliseconds(kWatchIntervalMs), [&] { return w.stop; }))
            return;
        lock.unlock();
        WatchPass();
        lock.lock();
    }
}

}   // namespace

void StartWatchdog()
{
    if (TickTimerSuppressed())
        return;
    Watchdog &w = W();
    std::lock_guard<std::mutex> lock(w.m);
    if (w.running)
        return;
    try {
        w.stop = false;
        w.thread = std::thread(WatchMain);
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
        std::lock_guard<std::mutex> lock(w.m);
        if (!w.running)
            return;
        w.stop = true;
        if (w.id == std::this_thread::get_id())
            return;   // from a handler on the watchdog thread: it ends after this pass
        t = std::move(w.thread);
        w.running = false;
    }
    w.cv.notify_all();
    t.join();
}

bool WatchdogRunning()
{
    Watchdog &w = W();
    std::lock_guard<std::mutex> lock(w.m);
    return w.running && !w.stop;
}
