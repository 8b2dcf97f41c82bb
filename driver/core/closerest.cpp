// closerest.cpp - before the boards are closed all together (_CloseAllDevices,
// the library's unload), their running motors are brought to rest on their
// ramps, as _SM_Stop stops them: a shut-down during a move neither halts an
// axis between two steps at full speed (where a real one overruns and loses
// steps) nor saves a position the axis is no longer at.
#include <algorithm>
#include <cstdlib>

#include "hardware.h"

namespace {

constexpr double kRestMarginSeconds = 0.1;   // beyond the longest ramp in progress
constexpr unsigned kHarmonicTerms = 1000;    // a ramp longer than this is bounded anyway

// An upper bound of the time motor `m`, stopped, takes to come to rest (s):
// the steps left, each at most RampTime / k apart on the way down and as much
// again on the way up (an accelerating motor still speeds up first), each
// rounded up to the tick, and the set-up frame of a 2-wire motor.
double RestTimeBound(const SMotor &m)
{
    const int64_t left = std::llabs(static_cast<int64_t>(m.Target) - m.Position);
    const unsigned steps = static_cast<unsigned>(std::min<int64_t>(left, kHarmonicTerms));
    double harmonic = 0;
    for (unsigned k = 1; k <= steps; ++k)
        harmonic += 1.0 / k;
    return 2.0 * m.RampTime * harmonic + m.MaxStepTime + m.MinStepTime + 0.001 * (steps + 2);
}

// The motor heads for a target on its own side at most its ramp away: a
// ramped stop is under way (another would only move that target on).
bool StopsWithinItsRamp(const SMotor &m)
{
    const int32_t dir = m.Direction.load(std::memory_order_relaxed);
    const int64_t left = static_cast<int64_t>(m.Target) - m.Position;
    if (left == 0 || (left > 0) != (dir > 0))
        return false;
    return static_cast<uint64_t>(std::llabs(left)) <= static_cast<uint64_t>(m.AccelSteps);
}

// Stops every running motor of the listed boards that is not on its way to
// rest already (a decelerating one is left to SMotor::Stop, which keeps a
// stop under way). True while any still runs; *bound gets the longest
// RestTimeBound of them.
bool StopRunningMotors(double *bound) REQUIRES_SHARED(DeviceListLock)
{
    bool running = false;
    for (uint32_t i = 0; i < DeviceList.Size(); ++i) {
        USBDriver &board = *DeviceList.At(i);
        BoardLock lock(board);
        const uint32_t count = std::min<uint32_t>(board.MotorCount.load(std::memory_order_relaxed), kMotorsPerBoard);
        for (uint32_t k = 0; k < count; ++k) {
            SMotor &m = board.Motors[k];
            if (!m.IsRunning())
                continue;
            running = true;
            if (m.RampState == RampPhase::Decelerate || !StopsWithinItsRamp(m))
                m.Stop();
            *bound = std::max(*bound, RestTimeBound(m));
        }
    }
    return running;
}

}   // namespace

void BringMotorsToRest()
{
    // Nothing can wait on the tick thread (a handler inside the tick): no
    // board would be ticked meanwhile. The boards close as they stand.
    if (RunsTheTick())
        return;
    ListReadGuard list;
    double bound = 0;
    if (!StopRunningMotors(&bound))
        return;
    const double start = GetClockSeconds();
    const double limit = std::min(bound + kRestMarginSeconds, kRestAtCloseLimitSeconds);
    uint64_t walks = TickWalkCount();
    for (;;) {
        // No lock is held while sleeping. A list emptied meanwhile (by
        // another thread's close) has no motor left to wait for.
        if (!SleepListUnlocked(kStopPollMs))
            return;
        double ignored = 0;
        if (!StopRunningMotors(&ignored))
            return;   // all at rest
        if (GetClockSeconds() - start > limit)
            return;
        // No tick thread and no walk since the last look: nothing would
        // bring the motors to rest.
        const uint64_t now = TickWalkCount();
        if (now == walks && !TickTimerRunning())
            return;
        walks = now;
    }
}
