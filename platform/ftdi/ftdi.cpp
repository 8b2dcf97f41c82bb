// ftdi.cpp - the FTDI layer's front: picks the backend once (KINETRAX_FTDI) and
// hands every operation to it.
#include "ftdi.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ftdi_backend.h"

namespace ftdi {
namespace detail {
namespace {

// A bus with no devices: what an unknown KINETRAX_FTDI value gives.
FtStatus NoneCount(uint32_t *count)
{
    // An empty bus reports success with a count of 0, so callers enumerate nothing instead of
    // handling an error.
    if (!count)
        return FT_INVALID_PARAMETER;
    *count = 0;
    return FT_OK;
}
// Every operation of the no-device backend fails. Index lookups and opens answer "device not
// found". Each handle operation answers "invalid handle", since this backend never issues a
// handle.
FtStatus NoneByIndex(uint32_t, char *) { return FT_DEVICE_NOT_FOUND; }
FtStatus NoneOpen(const char *, FtHandle *) { return FT_DEVICE_NOT_FOUND; }
FtStatus NonePinMode(FtHandle, uint8_t, uint8_t) { return FT_INVALID_HANDLE; }
FtStatus NonePinClock(FtHandle, uint32_t) { return FT_INVALID_HANDLE; }
FtStatus NoneReadUa(FtHandle, uint8_t *, uint32_t, uint32_t *) { return FT_INVALID_HANDLE; }
FtStatus NoneWriteUa(FtHandle, const uint8_t *, uint32_t) { return FT_INVALID_HANDLE; }
FtStatus NoneStatus(FtHandle, uint32_t *, uint32_t *, uint32_t *) { return FT_INVALID_HANDLE; }
FtStatus NoneWrite(FtHandle, const void *, uint32_t, uint32_t *) { return FT_INVALID_HANDLE; }
FtStatus NoneClose(FtHandle) { return FT_INVALID_HANDLE; }

// Entries follow Backend's field order. NoneByIndex serves both the description and serial
// lookups. The two optional entries stay null, so the front answers "" for locations and opens by
// serial alone.
const Backend kNone = {
    "none",     NoneCount,   NoneByIndex, NoneByIndex, NoneOpen,  NonePinMode, NonePinClock,
    NoneReadUa, NoneWriteUa, NoneStatus,  NoneWrite,   NoneClose, nullptr,     nullptr,
};

// Null means no backend has been picked yet.
std::atomic<const Backend *> g_backend{nullptr};
std::once_flag g_chooseOnce;

// Without KINETRAX_FTDI the build's default is taken. "libftdi" is recognised only in builds with
// libftdi; elsewhere it falls through to kNone with one stderr line.
const Backend *Choose()
{
    const char *want = std::getenv("KINETRAX_FTDI");
    if (!want) {
#ifdef KX_HAVE_LIBFTDI
        return &LibftdiBackend();
#else
        return &SimBackend();
#endif
    }
    if (std::strcmp(want, "sim") == 0)
        return &SimBackend();
#ifdef KX_HAVE_LIBFTDI
    if (std::strcmp(want, "libftdi") == 0)
        return &LibftdiBackend();
#endif
    std::fprintf(stderr,
                 "kinetrax: KINETRAX_FTDI=\"%s\" names no FTDI backend of this build; "
                 "no devices are attached\n",
                 want);
    return &kNone;
}

// The fast path is a single acquire load, and call_once runs Choose at most once. The
// compare-exchange keeps a backend that ForceBackend stored before the first Get, dropping
// Choose's result. Choose still runs in that case, and may still print.
const Backend &Get()
{
    const Backend *b = g_backend.load(std::memory_order_acquire);
    if (b)
        return *b;
    std::call_once(g_chooseOnce, [] {
        const Backend *expected = nullptr;
        g_backend.compare_exchange_strong(expected, Choose(), std::memory_order_acq_rel);
    });
    return *g_backend.load(std::memory_order_acquire);
}

}   // namespace

// The store is unconditional, so it replaces a backend Get already picked. Only the address is
// kept, so `backend` must outlive all later calls.
void ForceBackend(const Backend &backend) { g_backend.store(&backend, std::memory_order_release); }

// A null text gives "". For example, a 70-byte text keeps its first 63 bytes, with the NUL written
// at buf[63].
void CopyText(const char *text, char *buf)
{
    size_t n = text ? std::strlen(text) : 0;
    if (n > kTextSize - 1)
        n = kTextSize - 1;
    if (n)
        std::memcpy(buf, text, n);
    buf[n] = '\0';
}

}   // namespace detail

using detail::Get;

// Null out-pointers are rejected here, so no backend ever sees one.
FtStatus FtCountDevices(uint32_t *count) { return count ? Get().countDevices(count) : FT_INVALID_PARAMETER; }
FtStatus FtGetDescriptionByIndex(uint32_t index, char *buf)
{
    return buf ? Get().descriptionByIndex(index, buf) : FT_INVALID_PARAMETER;
}
FtStatus FtGetSerialByIndex(uint32_t index, char *buf)
{
    return buf ? Get().serialByIndex(index, buf) : FT_INVALID_PARAMETER;
}
FtStatus FtGetLocationByIndex(uint32_t index, char *buf)
{
    if (!buf)
        return FT_INVALID_PARAMETER;
    const detail::Backend &b = Get();
    // A backend without locations reports success with an empty place, which ftdi.h defines as
    // "can't tell".
    if (!b.locationByIndex) {
        buf[0] = '\0';
        return FT_OK;
    }
    return b.locationByIndex(index, buf);
}
FtStatus FtOpenBySerial(const char *serial, FtHandle *handle)
{
    // A null serial is passed on as "".
    return handle ? Get().openBySerial(serial ? serial : "", handle) : FT_INVALID_PARAMETER;
}
FtStatus FtOpenByIdentity(const char *description, const char *serial, const char *location, FtHandle *handle)
{
    if (!handle)
        return FT_INVALID_PARAMETER;
    const detail::Backend &b = Get();
    // Without openByIdentity the description and location are ignored, and only the serial picks
    // the device.
    if (!b.openByIdentity)
        return b.openBySerial(serial ? serial : "", handle);
    return b.openByIdentity(description ? description : "", serial ? serial : "", location ? location : "", handle);
}
// The handle is not checked here; each backend judges it.
FtStatus FtSetPinMode(FtHandle handle, uint8_t mask, uint8_t mode) { return Get().setPinMode(handle, mask, mode); }
FtStatus FtSetPinClock(FtHandle handle, uint32_t rate) { return Get().setPinClock(handle, rate); }
FtStatus FtReadUserArea(FtHandle handle, uint8_t *buf, uint32_t size, uint32_t *read)
{
    if (!buf || !read)
        return FT_INVALID_PARAMETER;
    // An oversize read is cut, not refused. For example, size 100 asks the backend for 64 bytes,
    // and `read` tells how many came.
    return Get().readUserArea(handle, buf, size > kUserAreaSize ? kUserAreaSize : size, read);
}
FtStatus FtWriteUserArea(FtHandle handle, const uint8_t *data, uint32_t size)
{
    // Unlike the read, an oversize write is refused rather than cut. Null data is accepted only
    // with size 0.
    if ((!data && size) || size > kUserAreaSize)
        return FT_INVALID_PARAMETER;
    return Get().writeUserArea(handle, data, size);
}
FtStatus FtQueryStatus(FtHandle handle, uint32_t *rx, uint32_t *tx, uint32_t *event)
{
    if (!rx || !tx || !event)
        return FT_INVALID_PARAMETER;
    return Get().queryStatus(handle, rx, tx, event);
}
FtStatus FtWriteBytes(FtHandle handle, const void *buf, uint32_t count, uint32_t *written)
{
    // As with the user-area write, a null buffer passes only when count is 0.
    if ((!buf && count) || !written)
        return FT_INVALID_PARAMETER;
    return Get().writeBytes(handle, buf, count, written);
}
FtStatus FtCloseDevice(FtHandle handle) { return Get().closeDevice(handle); }

// Asking for the name also makes the one-time backend choice if no call has yet.
const char *FtBackendName() { return Get().name; }

}   // namespace ftdi
