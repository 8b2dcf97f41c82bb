// ftdi_libftdi.cpp - the FTDI layer on real boards through libftdi1: devices by
// the chip's default vendor/product ids, asynchronous bit-bang, the EEPROM user
// area, and pin writes handed to a per-board writer thread so the 1 ms tick
// never waits for USB and allocates nothing.
#include <libftdi1/ftdi.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "ftdi.h"
#include "ftdi_backend.h"
#include "ftdi_eeprom.h"
#include "kxlocks.h"

namespace ftdi::detail {
namespace {

namespace ee = ftdi::eeprom;

// Pin clock. libftdi's ftdi_set_baudrate multiplies the rate by 4 once
// bit-bang mode is on and then refuses a rate the chip can't make within 5 %.
// The value the core passes is the rate in the original library's terms: for
// 3000000 that library programs the chip's fastest divisor (0, the 3 MHz base
// clock on AM/BM/R/230X chips; 12 MHz / 4 on the H chips, exactly 3 MHz). So
// in bit-bang mode we hand libftdi rate / 4 (rounded): it multiplies by 4,
// lands on `rate` and programs the very divisor the original library chose
// (750000 -> 3000000 -> divisor 0). Passing 3000000 unchanged would ask for
// 12 MHz and be refused. Outside bit-bang mode the rate goes through as is.
int LibftdiBaud(uint32_t rate, bool bitbang)
{
    if (!bitbang)
        return rate > 0x7FFFFFFFu ? 0x7FFFFFFF : int(rate);
    const uint32_t quarter = (rate + 2) / 4;
    return quarter == 0 ? 1 : int(quarter);
}

ee::Chip ChipOfType(ftdi_chip_type type)
{
    switch (type) {
    case TYPE_AM: return ee::Chip::AM;
    case TYPE_BM: return ee::Chip::BM;
    case TYPE_2232C: return ee::Chip::FT2232C;
    case TYPE_R: return ee::Chip::R;
    case TYPE_2232H: return ee::Chip::FT2232H;
    case TYPE_4232H: return ee::Chip::FT4232H;
    case TYPE_232H: return ee::Chip::FT232H;
    case TYPE_230X: return ee::Chip::FT230X;
    default: return ee::Chip::Unknown;
    }
}

// The chip's EEPROM layout, from its revision (bcdDevice) as libftdi1 reads
// it, for the revisions it knows. libftdi1 takes any other revision for a BM,
// whose layout has no PnP trailer: a name written there could overwrite a
// newer chip's trailer or strings. Such a chip is Unknown, and its EEPROM is
// left alone.
ee::Chip ChipOfDevice(const libusb_device_descriptor &desc, ftdi_chip_type type)
{
    ee::Chip chip = ee::Chip::Unknown;
    switch (desc.bcdDevice) {
    case 0x0200: chip = desc.iSerialNumber == 0 ? ee::Chip::BM : ee::Chip::AM; break;
    case 0x0400: chip = ee::Chip::BM; break;
    case 0x0500: chip = ee::Chip::FT2232C; break;
    case 0x0600: chip = ee::Chip::R; break;
    case 0x0700: chip = ee::Chip::FT2232H; break;
    case 0x0800: chip = ee::Chip::FT4232H; break;
    case 0x0900: chip = ee::Chip::FT232H; break;
    case 0x1000: chip = ee::Chip::FT230X; break;
    default: break;
    }
    return chip == ChipOfType(type) ? chip : ee::Chip::Unknown;
}

// One stderr line per cause and device: the watchdog and discovery retry every
// few hundred milliseconds and must not flood the terminal. An empty text
// forgets the last cause without printing.
void Complain(const std::string &key, const std::string &text)
{
    static std::mutex m;
    static auto *said = new std::map<std::string, std::string>;   // guarded by m
    std::lock_guard<std::mutex> lock(m);
    std::string &last = (*said)[key];
    if (last == text)
        return;
    last = text;
    if (text.empty())
        return;   // the cause went away: a later one is told again
    std::fprintf(stderr, "kinetrax: %s\n", text.c_str());
}

// libftdi's FTDI_DEVICE_OUT_REQTYPE, without its or-ing of two enum types.
constexpr uint8_t kDeviceOutRequest = uint8_t(int(LIBUSB_REQUEST_TYPE_VENDOR) | int(LIBUSB_RECIPIENT_DEVICE) |
                                              int(LIBUSB_ENDPOINT_OUT));
constexpr size_t kRing = 16384;   // pin byte queue per board (one write is queued at a time)
constexpr int kUsbTimeoutMs = 1000;

// The tick's pin write takes the handle table's lock and then the board's ring
// lock: both inherit priority (kxlocks.h), so a client thread holding one
// while the tick waits runs at the tick's priority until it lets go.
//
// The USB lock is taken per transfer. A client operation of many transfers
// (the user-area write is a few hundred control transfers) takes it once per
// transfer, and only after the pin bytes queued so far have gone out: the
// pins wait at most one control transfer, never for the whole operation.
// The hand-off is fair both ways: while a client waits for the USB lock, the
// writer sends only the bytes queued before the client asked and then leaves
// the lock to it, so a client transfer waits at most for the transfer in
// flight and one more, however slow the transfers and however often the tick
// queues bytes (a writer that took the lock back at once could keep a client
// waiting for seconds, or for ever once a transfer takes longer than a tick).
struct Board {
    ftdi_context *ctx = nullptr;
    std::string serial;
    ee::Chip chip = ee::Chip::Unknown;   // its EEPROM layout (ChipOfDevice); set at open

    std::mutex eeprom;                  // one user-area read or write at a time (taken before the others)
    std::mutex usb;                     // every use of ctx: the writer's bulk writes and client transfers
    bool bitbang = false;               // guarded by usb
    uint8_t pinMask = 0, pinMode = 0;   // the last pin mode set; guarded by usb
    uint32_t pinRate = 0;               // the last pin clock set (0: none); guarded by usb

    kx::PiMutex ringLock;
    kx::PiCondVar ringCv;   // the writer: bytes queued, or stop
    kx::PiCondVar doneCv;   // clients: the writer finished a chunk
    uint8_t ring[kRing] GUARDED_BY(ringLock);
    size_t head GUARDED_BY(ringLock) = 0, used GUARDED_BY(ringLock) = 0;
    uint64_t queued GUARDED_BY(ringLock) = 0;   // bytes ever queued
    uint64_t done GUARDED_BY(ringLock) = 0;     // bytes the writer ever finished (sent, failed or dropped)
    bool stop GUARDED_BY(ringLock) = false;
    // Clients waiting for the USB lock, and the bytes queued when the last of
    // them asked: the writer sends those, then waits until they have had it.
    unsigned clientsWaiting GUARDED_BY(ringLock) = 0;
    uint64_t clientTarget GUARDED_BY(ringLock) = 0;
    // A transfer failed: the device takes no more bytes on this handle (its
    // writes and status queries fail). `lossTold`: a write was told so.
    bool broken GUARDED_BY(ringLock) = false;
    bool lossTold GUARDED_BY(ringLock) = false;
    std::atomic<bool> failed{false};   // `broken`, for the status query

    // What a write or status query on a broken handle is told: the first,
    // that the last write taken was lost; every later one, that it failed.
    FtStatus FailureLocked() REQUIRES(ringLock)
    {
        if (lossTold)
            return FT_IO_ERROR;
        lossTold = true;
        return FT_WRITE_LOST;
    }
    uint8_t chunk[kRing];   // the writer thread's own

    std::atomic<uint64_t> failedTransfers{0}, failedBytes{0};   // pin bytes lost in failed transfers
    std::atomic<uint64_t> refusedWrites{0}, refusedBytes{0};    // writes refused (busy: the one before still out)
    std::thread writer;

    ~Board()
    {
        if (writer.joinable()) {
            {
                kx::LockGuard<kx::PiMutex> lock(ringLock);
                stop = true;
            }
            ringCv.NotifyOne();
            writer.join();
        }
        if (ctx) {
            std::lock_guard<std::mutex> lock(usb);
            ftdi_usb_close(ctx);   // also for a vanished device: it frees the handle
            ftdi_free(ctx);
        }
    }

    // The USB lock for one client transfer, taken once the pin bytes queued
    // before the call have been written (or failed).
    // The writer leaves the lock to the client once those bytes are out.
    std::unique_lock<std::mutex> UsbAfterPins()
    {
        {
            kx::LockGuard<kx::PiMutex> lock(ringLock);
            const uint64_t target = queued;
            ++clientsWaiting;
            clientTarget = target;   // bytes are only ever added: the latest asker's is the largest
            const int64_t deadline = kx::MonotonicNs() + int64_t(2 * kUsbTimeoutMs) * 1000000;
            while (done < target && !stop && doneCv.WaitUntil(ringLock, deadline)) {
            }
        }
        std::unique_lock<std::mutex> usbLock(usb);
        {
            kx::LockGuard<kx::PiMutex> lock(ringLock);
            --clientsWaiting;
        }
        ringCv.NotifyOne();   // the writer goes on after this transfer
        return usbLock;
    }

    // Writes the queued bytes in order; stops once the queue is empty after Close.
    void WriterMain()
    {
        sched_param sp{};
        sp.sched_priority = 70;   // just below the tick when real-time is permitted
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        pthread_setname_np(pthread_self(), "kinetrax-usb");
        for (;;) {
            size_t n = 0;
            {
                kx::LockGuard<kx::PiMutex> lock(ringLock);
                // While a client waits for the USB lock, only the bytes queued
                // before it asked go first (at Close, everything does).
                auto allowed = [&]() REQUIRES(ringLock) {
                    const uint64_t taken = queued - used;   // bytes already taken from the ring
                    if (stop || clientsWaiting == 0)
                        return used;
                    return clientTarget > taken ? std::min<size_t>(used, size_t(clientTarget - taken)) : 0;
                };
                while (allowed() == 0 && !stop)
                    ringCv.Wait(ringLock);
                if (used == 0)
                    return;
                size_t left = allowed();
                while (left) {
                    const size_t run = std::min(left, kRing - head);
                    left -= run;
                    std::memcpy(chunk + n, ring + head, run);
                    n += run;
                    head = (head + run) % kRing;
                    used -= run;
                }
            }
            bool sent;
            {
                std::lock_guard<std::mutex> lock(usb);
                sent = ftdi_write_data(ctx, chunk, int(n)) == int(n);
            }
            {
                kx::LockGuard<kx::PiMutex> lock(ringLock);
                done += n;
                if (!sent) {
                    // Whatever was queued behind the failed bytes would
                    // reach the pins after a gap: it is dropped, and the
                    // handle takes nothing more.
                    failedTransfers.fetch_add(1, std::memory_order_relaxed);
                    failedBytes.fetch_add(n + used, std::memory_order_relaxed);
                    done += used;
                    head = (head + used) % kRing;
                    used = 0;
                    broken = true;
                    failed.store(true, std::memory_order_release);
                }
            }
            doneCv.NotifyAll();
        }
    }
};

// Live handles; a handle is the Board's address.
kx::PiMutex g_handlesLock;
std::map<FtHandle, std::shared_ptr<Board>> *
    g_handles PT_GUARDED_BY(g_handlesLock) = new std::map<FtHandle, std::shared_ptr<Board>>;

std::shared_ptr<Board> Find(FtHandle h)
{
    kx::LockGuard<kx::PiMutex> lock(g_handlesLock);
    auto it = g_handles->find(h);
    return it == g_handles->end() ? nullptr : it->second;
}

// ---- The bus -------------------------------------------------------------------
//
// Every look at the bus (a discovery pass's count query, an open) lists it
// through a libusb context made for that look alone: Debian's libusb updates
// a long-lived context's device list only from udevd's hotplug events, so
// without udevd (containers, minimal systems) a kept context would never see
// a board plugged in later.

// "1-2.3": the bus number, then the hub ports down to the device; "" when
// libusb can't tell.
std::string LocationOf(libusb_device *dev)
{
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    if (n <= 0)
        return "";
    std::string text = std::to_string(libusb_get_bus_number(dev)) + "-";
    for (int i = 0; i < n; ++i)
        text += (i ? "." : "") + std::to_string(ports[i]);
    return text;
}

// Why `dev` could not be opened, asked of libusb itself: libftdi1 gives one
// code for every failed open. Empty when it opens now.
std::string WhyNotOpened(libusb_device *dev)
{
    libusb_device_handle *h = nullptr;
    const int r = libusb_open(dev, &h);
    if (r == 0) {
        libusb_close(h);
        return "";
    }
    switch (r) {
    case LIBUSB_ERROR_ACCESS:
        return "no permission to use it (install platform/ftdi/70-kinetrax-ftdi.rules, see \"Using real boards\" "
               "in the README)";
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return "it is no longer attached";
    case LIBUSB_ERROR_BUSY: return "another program holds it";
    default: return "libusb error " + std::to_string(r);
    }
}

// One FTDI device as a look at the bus saw it.
struct Seen {
    libusb_device *dev = nullptr;   // valid while the look's list is
    std::string description, serial, location;
    bool readable = false;   // its strings could be read
};

// Lists the FTDI devices with the chip's default ids on `ctx` into `seen`
// with their strings ("" for a device without a serial string) and places.
// The caller frees `list`. False when the bus can't be listed.
bool LookAtBus(ftdi_context *ctx, ftdi_device_list **list, std::vector<Seen> &seen)
{
    *list = nullptr;
    if (ftdi_usb_find_all(ctx, list, 0, 0) < 0)   // 0, 0: the chip's default ids
        return false;
    for (ftdi_device_list *d = *list; d; d = d->next) {
        Seen s;
        s.dev = d->dev;
        s.location = LocationOf(d->dev);
        libusb_device_descriptor desc;
        char description[kTextSize] = {}, serial[kTextSize] = {};
        int r = -11;
        if (libusb_get_device_descriptor(d->dev, &desc) == 0) {
            const bool hasSerial = desc.iSerialNumber != 0;
            r = ftdi_usb_get_strings(ctx, d->dev, nullptr, 0, description, kTextSize, hasSerial ? serial : nullptr,
                                     hasSerial ? kTextSize : 0);
        }
        const std::string key = "strings " + s.location;
        if (r == 0) {
            description[kTextSize - 1] = serial[kTextSize - 1] = '\0';
            s.description = description;
            s.serial = serial;
            s.readable = true;
            Complain(key, "");
        } else {
            std::string cause = r == -4 ? WhyNotOpened(d->dev) : "";
            Complain(key, "can't read the USB strings of the FTDI device at " +
                              (s.location.empty() ? std::string("an unknown place") : s.location) + ": " +
                              (cause.empty() ? std::string(ftdi_get_error_string(ctx)) : cause));
        }
        seen.push_back(std::move(s));
    }
    return true;
}

// What the last discovery pass saw (its count query), for its by-index queries.
std::mutex g_seenLock;
std::vector<Seen> *g_seen = new std::vector<Seen>;   // guarded by g_seenLock; `dev` not kept

FtStatus Count(uint32_t *count)
{
    ftdi_context *ctx = ftdi_new();
    if (!ctx) {
        Complain("usb", "can't use USB (libusb could not be initialised)");
        return FT_OTHER_ERROR;
    }
    ftdi_device_list *list = nullptr;
    std::vector<Seen> seen;
    const bool listed = LookAtBus(ctx, &list, seen);
    ftdi_list_free(&list);
    ftdi_free(ctx);
    if (!listed)
        return FT_OTHER_ERROR;
    for (Seen &s : seen)
        s.dev = nullptr;   // freed with the list
    std::lock_guard<std::mutex> lock(g_seenLock);
    g_seen->swap(seen);
    *count = uint32_t(g_seen->size());
    return FT_OK;
}

enum class Field { Description, Serial, Location };

FtStatus ByIndex(uint32_t index, char *buf, Field field)
{
    std::lock_guard<std::mutex> lock(g_seenLock);
    if (index >= g_seen->size())
        return FT_DEVICE_NOT_FOUND;
    const Seen &s = (*g_seen)[index];
    if (field == Field::Location) {
        CopyText(s.location.c_str(), buf);
        return FT_OK;
    }
    if (!s.readable)
        return FT_OTHER_ERROR;
    CopyText(field == Field::Serial ? s.serial.c_str() : s.description.c_str(), buf);
    return FT_OK;
}
FtStatus Description(uint32_t index, char *buf) { return ByIndex(index, buf, Field::Description); }
FtStatus Serial(uint32_t index, char *buf) { return ByIndex(index, buf, Field::Serial); }
FtStatus Location(uint32_t index, char *buf) { return ByIndex(index, buf, Field::Location); }

// Several devices with this description and serial in the last discovery pass.
bool SharedAtLastLook(const char *description, const std::string &serial)
{
    std::lock_guard<std::mutex> lock(g_seenLock);
    int n = 0;
    for (const Seen &s : *g_seen)
        n += s.readable && s.serial == serial && (!description || s.description == description);
    return n > 1;
}

// The device `description`/`serial`/`location` names among `seen` (see
// FtOpenByIdentity; a null description: any). Null when there is none, or
// when it can't be told apart (`why` then says so).
const Seen *Pick(const std::vector<Seen> &seen, const char *description, const std::string &serial,
                 const std::string &location, std::string &why)
{
    std::vector<const Seen *> match;
    for (const Seen &s : seen)
        if (s.readable && s.serial == serial && (!description || s.description == description))
            match.push_back(&s);
    // A serial number of its own is the board's identity, wherever it is plugged in.
    if (!serial.empty() && match.size() == 1 && !SharedAtLastLook(description, serial))
        return match[0];
    if (!location.empty()) {
        for (const Seen *s : match)
            if (s->location == location)
                return s;
        return nullptr;   // not where it was found
    }
    if (match.size() == 1)
        return match[0];
    if (match.size() > 1)
        why = std::to_string(match.size()) + " FTDI devices " +
              (description ? "\"" + std::string(description) + "\" " : std::string()) +
              (serial.empty() ? "have no serial number" : "have the serial number \"" + serial + "\"") +
              " and nothing tells them apart; none is opened (give each a serial number of its own)";
    return nullptr;
}

FtStatus OpenDevice(const char *description, const std::string &serial, const std::string &location, FtHandle *handle)
{
    auto board = std::make_shared<Board>();
    board->serial = serial;
    board->ctx = ftdi_new();
    if (!board->ctx) {
        Complain("usb", "can't use USB (libusb could not be initialised)");
        return FT_OTHER_ERROR;
    }
    ftdi_context *ctx = board->ctx;
    const std::string key = "open " + (description ? std::string(description) + " " : std::string()) + serial + " " +
                            location;
    ftdi_device_list *list = nullptr;
    std::vector<Seen> seen;
    if (!LookAtBus(ctx, &list, seen)) {
        ftdi_list_free(&list);
        return FT_DEVICE_NOT_FOUND;
    }
    std::string why;
    const Seen *at = Pick(seen, description, serial, location, why);
    if (!at) {
        ftdi_list_free(&list);
        Complain(key, why);
        return why.empty() ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
    }
    libusb_device *dev = at->dev;
    const std::string name = (serial.empty() ? std::string("without serial number") : serial) +
                             (at->location.empty() ? std::string() : " at " + at->location);
    // The open detaches the kernel's serial driver and never gives the chip
    // back to it (at close the pins would float): its serial port returns
    // when the board is replugged.
    ctx->module_detach_mode = AUTO_DETACH_SIO_MODULE;
    libusb_device_descriptor desc{};
    const int r = libusb_get_device_descriptor(dev, &desc) < 0 ? -9 : ftdi_usb_open_dev(ctx, dev);
    if (r < 0) {
        std::string cause = WhyNotOpened(dev);
        if (cause.empty()) {
            cause = ftdi_get_error_string(ctx);
            if (r == -8)
                cause += " (no permission: install platform/ftdi/70-kinetrax-ftdi.rules, see the README)";
            else if (r == -5 || r == -3)
                cause += " (another program, or the kernel's serial driver, holds it)";
        }
        ftdi_list_free(&list);
        Complain(key, "can't open FTDI device " + name + ": " + cause);
        return FT_DEVICE_NOT_OPENED;
    }
    ftdi_list_free(&list);
    Complain(key, "");   // a later failure is reported again
    board->chip = ChipOfDevice(desc, ctx->type);
    ctx->usb_write_timeout = kUsbTimeoutMs;
    ctx->usb_read_timeout = kUsbTimeoutMs;
    try {
        board->writer = std::thread(&Board::WriterMain, board.get());
    } catch (...) {
        return FT_OTHER_ERROR;
    }
    {
        kx::LockGuard<kx::PiMutex> lock(g_handlesLock);
        (*g_handles)[board.get()] = board;
    }
    *handle = board.get();
    return FT_OK;
}

FtStatus Open(const char *serial, FtHandle *handle) { return OpenDevice(nullptr, serial, "", handle); }
FtStatus OpenByIdentity(const char *description, const char *serial, const char *location, FtHandle *handle)
{
    return OpenDevice(description, serial, location, handle);
}

FtStatus PinMode(FtHandle h, uint8_t mask, uint8_t mode)
{
    auto b = Find(h);
    if (!b)
        return FT_INVALID_HANDLE;
    auto lock = b->UsbAfterPins();
    if (ftdi_set_bitmode(b->ctx, mask, mode) < 0)
        return FT_IO_ERROR;
    b->bitbang = mode != BITMODE_RESET;
    b->pinMask = mask;
    b->pinMode = mode;
    return FT_OK;
}

FtStatus PinClock(FtHandle h, uint32_t rate)
{
    auto b = Find(h);
    if (!b)
        return FT_INVALID_HANDLE;
    if (rate == 0)
        return FT_INVALID_PARAMETER;
    auto lock = b->UsbAfterPins();
    if (ftdi_set_baudrate(b->ctx, LibftdiBaud(rate, b->bitbang)) < 0)
        return FT_IO_ERROR;
    b->pinRate = rate;
    return FT_OK;
}

// Reads the EEPROM image word by word (one USB lock per word) and its size.
bool ReadImage(Board &b, uint8_t (&image)[ee::kMaxImage], size_t *size)
{
    const ee::Chip chip = b.chip;
    // The FT232R's internal EEPROM is 64 words; other parts are read as
    // libftdi reads them (128 words; a 93C46 repeats itself).
    const int words = chip == ee::Chip::R ? 64 : int(ee::kMaxImage / 2);
    std::memset(image, 0xFF, sizeof image);
    for (int w = 0; w < words; ++w) {
        unsigned short value = 0;
        auto lock = b.UsbAfterPins();
        if (ftdi_read_eeprom_location(b.ctx, w, &value) < 0)
            return false;
        image[2 * w] = uint8_t(value & 0xFF);
        image[2 * w + 1] = uint8_t(value >> 8);
    }
    *size = ee::DetectSize(chip, image, size_t(2 * words));
    return true;
}

// The user area of an image read from the chip, when it is one a name can be
// kept in: a layout we know, with room for kUserAreaMinimum bytes.
bool UsableArea(ee::Chip chip, const uint8_t *image, size_t size, ee::UserArea *ua)
{
    return ee::Locate(chip, image, size, ua) && ua->size >= kUserAreaMinimum;
}

FtStatus ReadUa(FtHandle h, uint8_t *buf, uint32_t size, uint32_t *read)
{
    auto b = Find(h);
    if (!b)
        return FT_INVALID_HANDLE;
    std::lock_guard<std::mutex> op(b->eeprom);
    uint8_t image[ee::kMaxImage];
    size_t eeSize = 0;
    if (!ReadImage(*b, image, &eeSize))
        return FT_EEPROM_READ_FAILED;
    ee::UserArea ua;
    if (!UsableArea(b->chip, image, eeSize, &ua))
        return FT_NOT_SUPPORTED;   // blank, absent, of a layout we don't know, or too small
    const uint32_t n = ua.size < size ? uint32_t(ua.size) : size;
    std::memcpy(buf, image + ua.offset, n);
    *read = n;
    return FT_OK;
}

// One control transfer under its own USB lock (after the queued pin bytes).
bool Control(Board &b, uint8_t request, uint16_t value, uint16_t index)
{
    auto lock = b.UsbAfterPins();
    return libusb_control_transfer(b.ctx->usb_dev, kDeviceOutRequest, request, value, index, nullptr, 0,
                                   kUsbTimeoutMs) >= 0;
}

FtStatus WriteUa(FtHandle h, const uint8_t *data, uint32_t size)
{
    auto b = Find(h);
    if (!b)
        return FT_INVALID_HANDLE;
    std::lock_guard<std::mutex> op(b->eeprom);
    const ee::Chip chip = b->chip;
    uint8_t before[ee::kMaxImage];
    size_t eeSize = 0;
    if (!ReadImage(*b, before, &eeSize))
        return FT_EEPROM_READ_FAILED;
    uint8_t after[ee::kMaxImage];
    std::memcpy(after, before, sizeof after);
    ee::UserArea ua;
    if (!UsableArea(chip, before, eeSize, &ua) || !ee::Patch(chip, after, eeSize, data, size))
        return FT_NOT_SUPPORTED;   // no user area we can use, or too small for `size`: nothing written
    if (std::memcmp(before, after, eeSize) == 0)
        return FT_OK;   // already stored: no write wears the EEPROM
    // Before writing, the steps libftdi's ftdi_write_eeprom takes (traced by
    // its authors from FTDI's own programmer): an SIO reset, a modem-status
    // poll and the latency timer at 0x77. The FT232R's internal EEPROM takes
    // no write without them; the external 93Cx6 parts don't mind. The latency
    // timer only paces reads from the chip; it is put back afterwards.
    // Nothing says the SIO reset leaves bit-bang mode on every chip: the pin
    // mode and clock are set again before the USB lock goes to a pin write.
    unsigned char latency = 0;
    {
        auto lock = b->UsbAfterPins();
        if (ftdi_usb_reset(b->ctx) < 0)
            return FT_EEPROM_WRITE_FAILED;
        const bool pins = (!b->bitbang || ftdi_set_bitmode(b->ctx, b->pinMask, b->pinMode) >= 0) &&
                          (!b->pinRate || ftdi_set_baudrate(b->ctx, LibftdiBaud(b->pinRate, b->bitbang)) >= 0);
        if (!pins || ftdi_get_latency_timer(b->ctx, &latency) < 0)
            return FT_EEPROM_WRITE_FAILED;
    }
    {
        unsigned short modem = 0;
        auto lock = b->UsbAfterPins();
        if (ftdi_poll_modem_status(b->ctx, &modem) < 0 || ftdi_set_latency_timer(b->ctx, 0x77) < 0)
            return FT_EEPROM_WRITE_FAILED;
    }
    // Only the words that changed, each with the other word of its aligned
    // pair (the FT232R's EEPROM commits 32 bits at a time).
    bool ok = true;
    for (size_t pair = 0; ok && pair < eeSize / 2; pair += 2) {
        bool changed = false;
        for (size_t w = pair; w < pair + 2; ++w)
            changed |= before[2 * w] != after[2 * w] || before[2 * w + 1] != after[2 * w + 1];
        if (!changed)
            continue;
        for (size_t w = pair; ok && w < pair + 2; ++w)
            ok = Control(*b, SIO_WRITE_EEPROM_REQUEST, uint16_t(after[2 * w] | after[2 * w + 1] << 8), uint16_t(w));
    }
    {
        auto lock = b->UsbAfterPins();
        if (latency > 0 && ftdi_set_latency_timer(b->ctx, latency) < 0)
            ok = false;
    }
    if (!ok)
        return FT_EEPROM_WRITE_FAILED;
    uint8_t check[ee::kMaxImage];
    size_t checkSize = 0;
    if (!ReadImage(*b, check, &checkSize) || std::memcmp(check, after, eeSize) != 0)
        return FT_EEPROM_WRITE_FAILED;
    return FT_OK;
}

// A pin transfer that failed (its bytes, and any queued behind them, lost) is
// reported here at every query: the board is closed as lost and reopened on a
// new handle while it is attached. `tx` tells the pin bytes still queued or in
// flight.
//
// The query waits for the pin bytes queued before it; when their transfer
// failed, the first query (or write) to learn it is told FT_WRITE_LOST: the
// last write taken never arrived.
FtStatus Status(FtHandle h, uint32_t *rx, uint32_t *tx, uint32_t *event)
{
    auto b = Find(h);
    if (!b)
        return FT_INVALID_HANDLE;
    unsigned short modem = 0;
    bool polled = false;
    {
        auto lock = b->UsbAfterPins();
        polled = !b->failed.load(std::memory_order_acquire) && ftdi_poll_modem_status(b->ctx, &modem) >= 0;
    }
    uint64_t pending;
    {
        kx::LockGuard<kx::PiMutex> lock(b->ringLock);
        if (b->broken)
            return b->FailureLocked();
        pending = b->queued - b->done;
    }
    if (!polled)
        return FT_IO_ERROR;   // a vanished device fails here
    *rx = 0;
    *tx = uint32_t(pending);   // pin bytes accepted and not yet sent
    *event = modem;
    return FT_OK;
}

// On the tick: copies the bytes into the board's queue and wakes its writer.
// No allocation, no printing, no wait for USB. Back-pressure: the bytes are
// taken only once the writes before them have gone out, so at most one write
// is on its way at any time; until then the write is refused as busy and the
// caller tries again later (a motion slows down, no step is lost). After a
// failed transfer nothing is taken: the first write after it is told that the
// write before was lost, later ones that the device failed.
FtStatus Write(FtHandle h, const void *buf, uint32_t count, uint32_t *written)
{
    auto b = Find(h);
    if (!b)
        return FT_INVALID_HANDLE;
    {
        kx::LockGuard<kx::PiMutex> lock(b->ringLock);
        if (b->broken)
            return b->FailureLocked();
        if (b->done < b->queued || kRing - b->used < count) {
            b->refusedWrites.fetch_add(1, std::memory_order_relaxed);
            b->refusedBytes.fetch_add(count, std::memory_order_relaxed);
            return FT_INSUFFICIENT_RESOURCES;
        }
        const uint8_t *src = static_cast<const uint8_t *>(buf);
        size_t tail = (b->head + b->used) % kRing;
        for (uint32_t left = count; left;) {
            const size_t run = std::min<size_t>(left, kRing - tail);
            std::memcpy(b->ring + tail, src, run);
            src += run;
            left -= uint32_t(run);
            tail = (tail + run) % kRing;
        }
        b->used += count;
        b->queued += count;
    }
    b->ringCv.NotifyOne();
    *written = count;
    return FT_OK;
}

FtStatus Close(FtHandle h)
{
    std::shared_ptr<Board> b;
    {
        kx::LockGuard<kx::PiMutex> lock(g_handlesLock);
        auto it = g_handles->find(h);
        if (it == g_handles->end())
            return FT_INVALID_HANDLE;
        b = std::move(it->second);
        g_handles->erase(it);
    }
    return FT_OK;   // the last reference drains the queue and closes the device
}

const Backend kLibftdi = {
    "libftdi", Count,   Description, Serial, Open,  PinMode,  PinClock,
    ReadUa,    WriteUa, Status,      Write,  Close, Location, OpenByIdentity,
};

}   // namespace

const Backend &LibftdiBackend() { return kLibftdi; }

// For tests: the rate handed to ftdi_set_baudrate for a pin clock of `rate`.
int LibftdiBaudForTest(uint32_t rate, bool bitbang) { return LibftdiBaud(rate, bitbang); }

LibftdiCounters LibftdiCountersForTest(FtHandle handle)
{
    LibftdiCounters c;
    if (auto b = Find(handle)) {
        {
            kx::LockGuard<kx::PiMutex> lock(b->ringLock);
            c.queuedBytes = b->queued;
        }
        c.failedTransfers = b->failedTransfers.load();
        c.failedBytes = b->failedBytes.load();
        c.refusedWrites = b->refusedWrites.load();
        c.refusedBytes = b->refusedBytes.load();
    }
    return c;
}

}   // namespace ftdi::detail
