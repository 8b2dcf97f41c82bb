// ftdi_emulator.cpp - the emulated FTDI chips and the libusb-1.0 functions
// libftdi1 calls, answered from them (see ftdi_emulator.h for how and why).
#include "ftdi_emulator.h"

#include <libftdi1/ftdi.h>
#include <libusb.h>

#include <sys/eventfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "ftdi_eeprom.h"

namespace kxemu {
namespace {

// Per-kind values the emulator reports for a chip: product and bcdDevice go into the device
// descriptor, eepromWords sizes Chip::words, and packetSize becomes wMaxPacketSize of both bulk
// endpoints.
struct KindTraits {
    uint16_t product;
    uint16_t bcdDevice;
    size_t eepromWords;
    uint16_t packetSize;
};

// Kinds sharing a row (FT232BM/FT245BM, FT232R/FT245R) get identical descriptors. A value outside
// the enum falls through the switch to the same row as FT232R.
KindTraits TraitsOf(Kind k)
{
    switch (k) {
    case Kind::FT232AM: return {0x6001, 0x0200, 64, 64};
    case Kind::FT232BM:
    case Kind::FT245BM: return {0x6001, 0x0400, 64, 64};
    case Kind::FT2232D: return {0x6010, 0x0500, 128, 64};
    case Kind::FT2232H: return {0x6010, 0x0700, 128, 512};
    case Kind::FT4232H: return {0x6011, 0x0800, 128, 512};
    case Kind::FT232H: return {0x6014, 0x0900, 128, 512};
    case Kind::FT232R:
    case Kind::FT245R: return {0x6001, 0x0600, 64, 64};
    case Kind::FT230X: return {0x6015, 0x1000, 128, 64};
    }
    return {0x6001, 0x0600, 64, 64};
}

// State of one emulated chip, shared by the test-side controls (Plug, Snapshot, the failure knobs)
// and the libusb entry points below. It is owned through shared_ptr by the Chips() map and by
// every libusb_device made for it, so a device that outlives Reset still points at valid state.
// Every field is read and written with g_lock held.
struct Chip {
    int id = 0;
    Kind kind = Kind::FT232R;
    std::string manufacturer = "FTDI", description, serial;
    bool hasSerial = true;
    // Set by NewDevice and cleared by Detach. While it is true, dev points at the one device that
    // currently represents the chip on the bus.
    bool attached = true;
    libusb_device *dev = nullptr;   // the current USB device while attached

    // Low and high byte of the last SIO_SET_BITMODE wValue. SIO_RESET_SIO clears only bitMode;
    // Replug clears both.
    uint8_t bitMask = 0, bitMode = 0;
    bool baudSet = false;
    // Raw wValue and wIndex of the last set-baudrate request, stored without decoding.
    uint16_t baudValue = 0, baudIndex = 0;
    // 16 is the value after power-up, which Replug restores. On FT232R/FT245R the value 0x77
    // unlocks EEPROM writes.
    uint8_t latency = 16;
    // EEPROM contents as little-endian 16-bit words, eepromWords long. Control-transfer reads and
    // writes index it modulo its size.
    std::vector<uint16_t> words;
    int latchedWord = -1;   // FT232R: even word waiting for its pair
    uint16_t latchedValue = 0;
    // Counts every write request, including ones dropped because the latency is locked, the word
    // is reserved or no even word was latched.
    unsigned eepromWrites = 0;
    // Bytes of bulk OUT data that arrived while bitMode was 0.
    size_t outsideBitbang = 0;

    // Number of upcoming bulk OUT transfers that fail with LIBUSB_ERROR_IO before any data is
    // recorded. IN transfers do not consume it.
    int failBulk = 0;
    // When set, each written EEPROM word is stored with bit 8 (0x0100) flipped.
    bool corrupt = false;
    int port = 0;            // hub port on bus 1
    uint16_t revision = 0;   // bcdDevice reported instead of the kind's (0: none)
    bool denied = false;     // libusb_open refused (no access)
    int unplugAtOpen = -1;   // opens left before the chip vanishes at one (-1: never)

    // All bulk OUT bytes, concatenated in arrival order. arrivals holds one record per transfer
    // pointing into this buffer, and controls holds every control request. ClearRecords empties
    // all three.
    std::vector<uint8_t> received;
    std::vector<Arrival> arrivals;
    std::vector<Control> controls;
};

}   // namespace
}   // namespace kxemu

// The opaque libusb types, as this emulator keeps them.
struct libusb_context {
    int fd;              // an eventfd, as libusb keeps one per context
    // With hotplug events off, libusb_get_device_list on this context lists only devices whose
    // sequence is at most this value, that is, those present at libusb_init.
    uint64_t seenUpTo;   // the last device that was on the bus when it was made
};
// One object per appearance of a chip on the bus. Replug makes a new one, so pointers to an older
// device keep seeing attached false and get LIBUSB_ERROR_NO_DEVICE.
struct libusb_device {
    std::shared_ptr<kxemu::Chip> chip;
    // Starts at 1 for the bus. Each device-list entry, libusb_ref_device call and open handle adds
    // one, and Unref deletes the object when the count reaches 0.
    int refs;
    // Taken from g_nextAddress, cycling through 2..127.
    uint8_t address;
    // Once false it never becomes true again, because Replug builds a fresh device instead.
    bool attached;
    // nullptr while the interface is free. Detach, libusb_close by the holder and
    // libusb_release_interface reset it.
    libusb_device_handle *claimer;   // of interface 0
    uint64_t sequence;               // order in which devices appeared on the bus
};
struct libusb_device_handle {
    // Holds a reference taken in libusb_open and dropped in libusb_close.
    libusb_device *dev;
    // Opened on /dev/null, so each open handle uses a real file descriptor.
    int fd;   // the device node a real handle keeps open
};

namespace kxemu {
namespace {

// Guards all emulator state. Public functions and libusb entry points take it, helpers marked
// "with g_lock held" assume it, and Wait is always called outside it.
std::mutex g_lock;
std::map<int, std::shared_ptr<Chip>> &Chips()   // guarded by g_lock
{
    // Allocated once and never deleted, so the map is never destroyed and stays valid for libusb
    // calls made during static destruction.
    static auto *chips = new std::map<int, std::shared_ptr<Chip>>;
    return *chips;
}
// Ids start at 1 and are never reused, even across Reset. PortOf uses 0 to mean an unknown id.
int g_nextId = 1;                    // guarded by g_lock
uint8_t g_nextAddress = 2;           // guarded by g_lock
// Counts of live contexts, devices and handles. Count() returns a copy.
Live g_live;                         // guarded by g_lock
// Delays in microseconds that each successful control or bulk OUT transfer sleeps after releasing
// the lock.
int g_controlUs = 0, g_bulkUs = 0;   // guarded by g_lock
// Incremented before use in NewDevice, so the first device gets 1. A context made before any Plug
// has seenUpTo 0 and, with hotplug off, lists nothing.
uint64_t g_deviceSequence = 0;       // guarded by g_lock
int g_nextPort = 1;                  // guarded by g_lock
// While true, every context lists every attached device regardless of when it appeared.
bool g_hotplug = true;               // guarded by g_lock

void Unref(libusb_device *dev)   // with g_lock held
{
    // Reaching zero frees the device object and its chip reference. The Chip's own dev pointer was
    // already cleared by Detach when the bus reference went.
    if (--dev->refs == 0) {
        --g_live.devices;
        delete dev;
    }
}

libusb_device *NewDevice(const std::shared_ptr<Chip> &chip)   // with g_lock held
{
    // refs 1 is the bus's reference, later dropped by Detach. The sequence number orders this
    // appearance against contexts' seenUpTo.
    auto *dev = new libusb_device{chip, 1, g_nextAddress, true, nullptr, ++g_deviceSequence};
    // Example: after address 127 is handed out, the next device gets 2.
    g_nextAddress = uint8_t(g_nextAddress == 127 ? 2 : g_nextAddress + 1);
    ++g_live.devices;
    // Overwrites chip->dev. Callers only reach this with no device attached: Plug uses a fresh
    // chip and Replug checks attached first.
    chip->dev = dev;
    chip->attached = true;
    return dev;
}

// Calling it twice is harmless because of the attached check. The device object survives while
// lists or handles still reference it, and its attached flag makes their calls fail with
// LIBUSB_ERROR_NO_DEVICE.
void Detach(Chip &chip)   // with g_lock held
{
    if (!chip.attached)
        return;
    chip.attached = false;
    chip.dev->attached = false;
    // An unplug loses the interface claim, as Snapshot's claimed flag then shows.
    chip.dev->claimer = nullptr;
    Unref(chip.dev);   // the bus's reference
    chip.dev = nullptr;
}

// Returns a shared_ptr so the caller keeps the chip alive; unknown ids give nullptr.
std::shared_ptr<Chip> Find(int id)   // with g_lock held
{
    auto it = Chips().find(id);
    return it == Chips().end() ? nullptr : it->second;
}

// Zero or negative delays return at once. It runs without g_lock, so other threads keep using the
// emulator meanwhile.
void Wait(int us)
{
    if (us > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Writes a string descriptor at offset `at` and its pointer pair at `header`: the offset byte with
// bit 7 set, then the descriptor length. The descriptor is a length byte, type 0x03, then each
// char as a UTF-16LE unit with a zero high byte. Example: "FTDI" with at 0xA0 takes 10 bytes,
// 0xA0..0xA9, and leaves at at 0xAA.
void PutString(std::vector<uint8_t> &img, size_t header, size_t &at, const std::string &s)
{
    img[header] = uint8_t(at | 0x80);
    img[header + 1] = uint8_t(2 * s.size() + 2);
    // Only the low byte of `at` selects the position in the image.
    size_t p = at & 0xFF;
    img[p++] = uint8_t(2 * s.size() + 2);
    img[p++] = 0x03;
    for (char c : s) {
        img[p++] = uint8_t(c);
        img[p++] = 0;
    }
    at += 2 * s.size() + 2;
}

// FT230X (from the chip's documented MTP layout): configuration at 0x00..0x23,
// the user area at 0x24..0x7F (outside the checksum), factory data at
// 0x80..0x9F, strings from 0xA0 with the PnP trailer after them, checksum in the
// last word.
std::vector<uint8_t> Ft230xImage(const std::string &maker, const std::string &product, const std::string &serial,
                                 bool hasSerial)
{
    // A 256-byte image, zeroed except for what is written below.
    std::vector<uint8_t> img(256, 0);
    const uint8_t head[] = {0x00, 0x00, 0x03, 0x04, 0x15, 0x60, 0x00, 0x10, 0x80, 0x2d};
    std::memcpy(img.data(), head, sizeof head);
    // Strings start past the factory area, so the user area 0x24..0x7F stays zero here.
    size_t at = 0xA0;
    PutString(img, 0x0E, at, maker);
    PutString(img, 0x10, at, product);
    if (hasSerial)
        PutString(img, 0x12, at, serial);
    img[0x0E] = 0xA0;
    // Placed right after the last descriptor written, which is the product string when hasSerial
    // is false.
    const uint8_t trailer[] = {0x02, 0x03, 0x00, 0x00};
    std::memcpy(&img[at], trailer, 4);
    // Fills 0x80..0x9F with a pattern that depends on the index, so the factory bytes are not
    // blank.
    for (size_t i = 0x80; i < 0xA0; ++i)
        img[i] = uint8_t(0x5A ^ i);   // factory configuration
    // Computed after every other byte is final and stored little-endian in bytes 254 and 255.
    const uint16_t sum = ftdi::eeprom::Checksum(ftdi::eeprom::Chip::FT230X, img.data(), img.size());
    img[254] = uint8_t(sum);
    img[255] = uint8_t(sum >> 8);
    return img;
}

}   // namespace

// Monotonic time in nanoseconds, unaffected by changes to the wall clock. It timestamps bulk
// arrivals.
int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Built once on first call (function-local static), with one entry and display name for each of
// the ten kinds.
const std::vector<KindInfo> &AllKinds()
{
    static const std::vector<KindInfo> kinds = {
        {Kind::FT232AM, "FT232AM"}, {Kind::FT232BM, "FT232BM"}, {Kind::FT245BM, "FT245BM"}, {Kind::FT2232D, "FT2232D"},
        {Kind::FT2232H, "FT2232H"}, {Kind::FT4232H, "FT4232H"}, {Kind::FT232H, "FT232H"},   {Kind::FT232R, "FT232R"},
        {Kind::FT245R, "FT245R"},   {Kind::FT230X, "FT230X"},
    };
    return kinds;
}

// FT230X images are written locally. Every other kind goes through libftdi's builder, with part
// 0x46 (128 bytes) or 0x56 (256 bytes). FT2232D maps to TYPE_2232C, and FT232R/FT245R take the
// default TYPE_R with 0x46.
std::vector<uint8_t> ProgrammedEeprom(Kind kind, const std::string &manufacturer, const std::string &product,
                                      const std::string &serial, bool hasSerial)
{
    if (kind == Kind::FT230X)
        return Ft230xImage(manufacturer, product, serial, hasSerial);
    ftdi_chip_type type = TYPE_R;
    int part = 0x46;
    switch (kind) {
    case Kind::FT232AM: type = TYPE_AM; break;
    case Kind::FT232BM:
    case Kind::FT245BM: type = TYPE_BM; break;
    case Kind::FT2232D:
        type = TYPE_2232C;
        part = 0x56;
        break;
    case Kind::FT2232H:
        type = TYPE_2232H;
        part = 0x56;
        break;
    case Kind::FT4232H:
        type = TYPE_4232H;
        part = 0x56;
        break;
    case Kind::FT232H:
        type = TYPE_232H;
        part = 0x56;
        break;
    default: break;
    }
    // hasSerial false passes nullptr, so the image carries no serial string.
    return LibftdiEeprom(type, part, manufacturer, product, hasSerial ? serial.c_str() : nullptr);
}

// Builds an image with no device attached. It returns an empty vector when ftdi_new or the build
// fails, or when no positive size comes back.
std::vector<uint8_t> LibftdiEeprom(int type, int part, const std::string &manufacturer, const std::string &product,
                                   const char *serial)
{
    // libftdi's builder needs no device; it only checks that a handle is set.
    ftdi_context *f = ftdi_new();
    if (!f)
        return {};
    // type is taken as an int and cast back to libftdi's enum.
    f->type = ftdi_chip_type(type);
    f->usb_dev = reinterpret_cast<libusb_device_handle *>(0x10);
    // Copied into mutable strings because libftdi's init function takes char pointers.
    std::string m = manufacturer, p = product, s = serial ? serial : "";
    ftdi_eeprom_initdefaults(f, m.data(), p.data(), serial ? s.data() : nullptr);
    // CHIP_TYPE selects the EEPROM part and with it the image size read back as CHIP_SIZE.
    ftdi_set_eeprom_value(f, CHIP_TYPE, part);
    // 256 bytes covers the larger of the two parts; the vector is trimmed afterwards.
    std::vector<uint8_t> img(256, 0);
    int size = 0;
    if (ftdi_eeprom_build(f) >= 0) {
        ftdi_get_eeprom_value(f, CHIP_SIZE, &size);
        ftdi_get_eeprom_buf(f, img.data(), int(img.size()));
    }
    // Cleared before ftdi_free so the freeing path does not treat the dummy as an open handle.
    f->usb_dev = nullptr;
    ftdi_free(f);
    // Example: part 0x46 gives 128 bytes; a failed build leaves size at 0, so the result is empty.
    img.resize(size > 0 ? size_t(size) : 0);
    return img;
}

// Detaches every chip before dropping the map, so devices still held by lists or handles report
// LIBUSB_ERROR_NO_DEVICE. Ids, ports, addresses and the sequence counter are not reset; timing and
// hotplug go back to their defaults.
void Reset()
{
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto &[id, chip] : Chips())
        Detach(*chip);
    Chips().clear();
    g_controlUs = g_bulkUs = 0;
    g_hotplug = true;
}

// The image is built before taking g_lock. Words start erased at 0xFFFF and are filled from the
// image, little-endian. A shorter image leaves the tail erased and a longer one is cut off.
// Example: FT232R gets 64 words from a 128-byte image.
int Plug(Kind kind, const std::string &description, const std::string &serial, bool hasSerial)
{
    auto chip = std::make_shared<Chip>();
    chip->kind = kind;
    chip->description = description;
    chip->serial = serial;
    chip->hasSerial = hasSerial;
    const std::vector<uint8_t> img = ProgrammedEeprom(kind, chip->manufacturer, description, serial, hasSerial);
    chip->words.assign(TraitsOf(kind).eepromWords, 0xFFFF);
    for (size_t w = 0; w < chip->words.size() && 2 * w + 1 < img.size(); ++w)
        chip->words[w] = uint16_t(img[2 * w] | img[2 * w + 1] << 8);
    std::lock_guard<std::mutex> lock(g_lock);
    chip->id = g_nextId++;
    // Each Plug takes a new hub port; Replug may move the chip to another one.
    chip->port = g_nextPort++;
    Chips()[chip->id] = chip;
    NewDevice(chip);
    return chip->id;
}

// Unknown or already detached ids are ignored.
void Unplug(int id)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (auto chip = Find(id))
        Detach(*chip);
}

// Acts only on a known chip that is detached. port 0 or less keeps the old port. The new device
// gets a new address and sequence number, so with hotplug off, contexts made earlier do not list
// it. EEPROM words, records and failure knobs are kept.
void Replug(int id, int port)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto chip = Find(id);
    if (!chip || chip->attached)
        return;
    if (port > 0)
        chip->port = port;
    // Power comes back: the chip's volatile settings are those after reset.
    chip->bitMask = chip->bitMode = 0;
    chip->baudSet = false;
    chip->latency = 16;
    // Drops any half-written FT232R word pair.
    chip->latchedWord = -1;
    NewDevice(chip);
}

// Returns 0 for an unknown id.
int PortOf(int id)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto chip = Find(id);
    return chip ? chip->port : 0;
}

// 0 restores the kind's own bcdDevice.
void SetRevision(int id, uint16_t bcdDevice)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (auto chip = Find(id))
        chip->revision = bcdDevice;
}

// Affects later libusb_open calls only; handles already open keep working.
void DenyAccess(int id, bool denied)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (auto chip = Find(id))
        chip->denied = denied;
}

// n opens pass through, and the next one detaches the chip and fails. Example: with n 1, the first
// open lowers the count to 0 and proceeds, and the second vanishes. Opens refused by DenyAccess
// still count, since the decrement comes before that check.
void UnplugAtOpen(int id, int n)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (auto chip = Find(id))
        chip->unplugAtOpen = n;
}

// Off makes each context list only devices present when it was created.
void SetHotplugEvents(bool on)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_hotplug = on;
}

void FailBulkTransfers(int id, int count)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (auto chip = Find(id))
        chip->failBulk = count;
}

// While on, each write request stores its word with bit 8 flipped.
void CorruptEepromWrites(int id, bool on)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (auto chip = Find(id))
        chip->corrupt = on;
}

// Reads the image as little-endian word pairs; words past its end become 0xFFFF. The word count
// stays that of the kind.
void SetEeprom(int id, const std::vector<uint8_t> &image)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (auto chip = Find(id))
        for (size_t w = 0; w < chip->words.size(); ++w)
            chip->words[w] = 2 * w + 1 < image.size() ? uint16_t(image[2 * w] | image[2 * w + 1] << 8) : 0xFFFF;
}

void SetTransferTime(int controlUs, int bulkUs)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_controlUs = controlUs;
    g_bulkUs = bulkUs;
}

// Copies the state under the lock so the test can inspect it without racing the code under test.
// An unknown id returns a default View.
View Snapshot(int id)
{
    std::lock_guard<std::mutex> lock(g_lock);
    View v;
    auto chip = Find(id);
    if (!chip)
        return v;
    v.attached = chip->attached;
    v.bitMask = chip->bitMask;
    v.bitMode = chip->bitMode;
    v.baudSet = chip->baudSet;
    v.baudValue = chip->baudValue;
    v.baudIndex = chip->baudIndex;
    v.latency = chip->latency;
    // Expanded back to bytes, low byte first, matching how Plug and SetEeprom load them.
    for (uint16_t w : chip->words) {
        v.eeprom.push_back(uint8_t(w));
        v.eeprom.push_back(uint8_t(w >> 8));
    }
    v.received = chip->received;
    v.arrivals = chip->arrivals;
    v.controls = chip->controls;
    v.eepromWrites = chip->eepromWrites;
    v.outsideBitbang = chip->outsideBitbang;
    // The attached check is needed because chip->dev is nullptr after Detach.
    v.claimed = chip->attached && chip->dev->claimer != nullptr;
    return v;
}

void ClearRecords(int id)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (auto chip = Find(id)) {
        chip->received.clear();
        chip->arrivals.clear();
        chip->controls.clear();
    }
}

// Returns a copy taken under the lock.
Live Count()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_live;
}

}   // namespace kxemu

// ---- the libusb-1.0 functions libftdi1 imports ---------------------------------------

using kxemu::g_live;
using kxemu::g_lock;

// Visible from the program, so libftdi1 binds to these (the build hides
// symbols by default).
#pragma GCC visibility push(default)
extern "C" {

// The eventfd gives each context a real descriptor, and failure to create it is reported as
// LIBUSB_ERROR_NO_MEM. seenUpTo records the sequence counter under the lock for the hotplug
// filter.
int libusb_init(libusb_context **ctx)
{
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return LIBUSB_ERROR_NO_MEM;
    auto *c = new libusb_context{fd, 0};
    {
        std::lock_guard<std::mutex> lock(g_lock);
        ++g_live.contexts;
        c->seenUpTo = kxemu::g_deviceSequence;
    }
    if (ctx)
        *ctx = c;
    else
        delete c;   // no default context here: nothing uses one
    return 0;
}

// Null contexts are ignored.
void libusb_exit(libusb_context *ctx)
{
    if (!ctx)
        return;
    close(ctx->fd);
    delete ctx;
    std::lock_guard<std::mutex> lock(g_lock);
    --g_live.contexts;
}

// Returns a calloc'd array of the listed devices plus a null terminator, each listed device with
// one extra reference. A null context, or hotplug on, lists every attached chip.
ssize_t libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<libusb_device *> devs;
    for (auto &[id, chip] : kxemu::Chips())
        if (chip->attached && (kxemu::g_hotplug || !ctx || chip->dev->sequence <= ctx->seenUpTo))
            devs.push_back(chip->dev);
    auto **out = static_cast<libusb_device **>(calloc(devs.size() + 1, sizeof(libusb_device *)));
    if (!out)
        return LIBUSB_ERROR_NO_MEM;
    for (size_t i = 0; i < devs.size(); ++i) {
        ++devs[i]->refs;
        out[i] = devs[i];
    }
    *list = out;
    return ssize_t(devs.size());
}

// Walks to the null terminator when unreferencing, then frees the array itself.
void libusb_free_device_list(libusb_device **list, int unref_devices)
{
    if (!list)
        return;
    if (unref_devices) {
        std::lock_guard<std::mutex> lock(g_lock);
        for (libusb_device **d = list; *d; ++d)
            kxemu::Unref(*d);
    }
    free(list);
}

libusb_device *libusb_ref_device(libusb_device *dev)
{
    std::lock_guard<std::mutex> lock(g_lock);
    ++dev->refs;
    return dev;
}

void libusb_unref_device(libusb_device *dev)
{
    if (!dev)
        return;
    std::lock_guard<std::mutex> lock(g_lock);
    kxemu::Unref(dev);
}

// Answers without checking attached. String indices 1, 2 and 3 match
// libusb_get_string_descriptor_ascii; the serial index is 0 for a chip without one. A nonzero
// revision overrides the kind's bcdDevice.
int libusb_get_device_descriptor(libusb_device *dev, libusb_device_descriptor *desc)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const kxemu::KindTraits traits = kxemu::TraitsOf(dev->chip->kind);
    std::memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 8;
    desc->idVendor = 0x0403;
    desc->idProduct = traits.product;
    desc->bcdDevice = dev->chip->revision ? dev->chip->revision : traits.bcdDevice;
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    desc->iSerialNumber = dev->chip->hasSerial ? 3 : 0;
    desc->bNumConfigurations = 1;
    return 0;
}

namespace {
// The config, its interface, alt setting and endpoints share one calloc block, and the internal
// pointers point into it. config is the first member, so its address is the block's address.
struct ConfigBlock {   // one allocation, freed by libusb_free_config_descriptor
    libusb_config_descriptor config;
    libusb_interface interface;
    libusb_interface_descriptor alt;
    libusb_endpoint_descriptor endpoints[2];
};
}   // namespace

// Only configuration 0 exists. It has one vendor-class interface with bulk IN 0x81 and bulk OUT
// 0x02, sized by the kind's packetSize (64 or 512). The lock is held only to read the kind.
int libusb_get_config_descriptor(libusb_device *dev, uint8_t index, libusb_config_descriptor **config)
{
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    uint16_t packet;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        packet = kxemu::TraitsOf(dev->chip->kind).packetSize;
    }
    auto *b = static_cast<ConfigBlock *>(calloc(1, sizeof(ConfigBlock)));
    if (!b)
        return LIBUSB_ERROR_NO_MEM;
    b->endpoints[0].bLength = LIBUSB_DT_ENDPOINT_SIZE;
    b->endpoints[0].bDescriptorType = LIBUSB_DT_ENDPOINT;
    b->endpoints[0].bEndpointAddress = 0x81;
    b->endpoints[0].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
    b->endpoints[0].wMaxPacketSize = packet;
    // Copies the IN endpoint, then changes only the address.
    b->endpoints[1] = b->endpoints[0];
    b->endpoints[1].bEndpointAddress = 0x02;
    b->alt.bLength = LIBUSB_DT_INTERFACE_SIZE;
    b->alt.bDescriptorType = LIBUSB_DT_INTERFACE;
    b->alt.bNumEndpoints = 2;
    b->alt.bInterfaceClass = 0xFF;
    b->alt.endpoint = b->endpoints;
    b->interface.altsetting = &b->alt;
    b->interface.num_altsetting = 1;
    b->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    b->config.bDescriptorType = LIBUSB_DT_CONFIG;
    b->config.bNumInterfaces = 1;
    b->config.bConfigurationValue = 1;
    b->config.bmAttributes = 0x80;
    b->config.MaxPower = 45;
    b->config.interface = &b->interface;
    *config = &b->config;
    return 0;
}

// Frees the whole block through the config pointer, which shares the block's address.
void libusb_free_config_descriptor(libusb_config_descriptor *config) { free(reinterpret_cast<ConfigBlock *>(config)); }

uint8_t libusb_get_bus_number(libusb_device *) { return 1; }
uint8_t libusb_get_device_address(libusb_device *dev) { return dev->address; }

// Reports a one-level port path, the chip's hub port. A buffer with room for no entries gets
// LIBUSB_ERROR_OVERFLOW.
int libusb_get_port_numbers(libusb_device *dev, uint8_t *ports, int len)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (len < 1)
        return LIBUSB_ERROR_OVERFLOW;
    ports[0] = uint8_t(dev->chip->port);
    return 1;
}

// Checks run in this order: detached device, the unplug-at-open trigger, the countdown, denied
// access, then the descriptor. On success the handle holds one device reference and is counted as
// live.
int libusb_open(libusb_device *dev, libusb_device_handle **handle)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (!dev->attached)
        return LIBUSB_ERROR_NO_DEVICE;
    kxemu::Chip &chip = *dev->chip;
    // The trigger fires once: it resets to -1, detaches the chip and reports the device gone.
    if (chip.unplugAtOpen == 0 && chip.dev == dev) {
        chip.unplugAtOpen = -1;
        kxemu::Detach(chip);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (chip.unplugAtOpen > 0)
        --chip.unplugAtOpen;
    if (chip.denied)
        return LIBUSB_ERROR_ACCESS;
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return LIBUSB_ERROR_IO;
    ++dev->refs;
    ++g_live.handles;
    *handle = new libusb_device_handle{dev, fd};
    return 0;
}

// Works on detached devices as well. Dropping the handle's reference may free the device if it was
// the last one.
void libusb_close(libusb_device_handle *handle)
{
    if (!handle)
        return;
    std::lock_guard<std::mutex> lock(g_lock);
    if (handle->dev->claimer == handle)
        handle->dev->claimer = nullptr;   // closing the node releases its claims
    close(handle->fd);
    kxemu::Unref(handle->dev);
    --g_live.handles;
    delete handle;
}

int libusb_get_configuration(libusb_device_handle *handle, int *config)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (!handle->dev->attached)
        return LIBUSB_ERROR_NO_DEVICE;
    *config = 1;
    return 0;
}

int libusb_set_configuration(libusb_device_handle *handle, int)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return handle->dev->attached ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

// LIBUSB_ERROR_NOT_FOUND means no driver is bound. After an unplug the call reports
// LIBUSB_ERROR_NO_DEVICE instead.
int libusb_detach_kernel_driver(libusb_device_handle *handle, int)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return handle->dev->attached ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_ERROR_NO_DEVICE;   // no kernel driver bound
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle *, int) { return 0; }

// Only interface 0 exists. Re-claiming from the same handle succeeds, while a second handle gets
// LIBUSB_ERROR_BUSY until the holder releases or closes.
int libusb_claim_interface(libusb_device_handle *handle, int interface_number)
{
    std::lock_guard<std::mutex> lock(g_lock);
    libusb_device *dev = handle->dev;
    if (!dev->attached)
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    if (dev->claimer && dev->claimer != handle)
        return LIBUSB_ERROR_BUSY;   // another handle holds it (EBUSY from usbdevfs)
    dev->claimer = handle;
    return 0;
}

int libusb_release_interface(libusb_device_handle *handle, int)
{
    std::lock_guard<std::mutex> lock(g_lock);
    libusb_device *dev = handle->dev;
    if (!dev->attached)
        return LIBUSB_ERROR_NO_DEVICE;
    // Releasing an interface this handle does not hold returns LIBUSB_ERROR_NOT_FOUND.
    if (dev->claimer != handle)
        return LIBUSB_ERROR_NOT_FOUND;
    dev->claimer = nullptr;
    return 0;
}

// Index 1 gives the manufacturer, 2 the description and 3 the serial when present; the control
// delay is slept outside the lock. At most length-1 bytes are copied plus a NUL, and the count
// excludes the NUL. Example: "TRUV-kq4" with length 5 yields "TRUV" and returns 4.
int libusb_get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index, unsigned char *data, int length)
{
    if (index == 0)
        return LIBUSB_ERROR_INVALID_PARAM;   // as libusb: index 0 is the language table
    std::string text;
    int wait;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        const kxemu::Chip &chip = *handle->dev->chip;
        if (!handle->dev->attached)
            return LIBUSB_ERROR_NO_DEVICE;
        if (index == 1)
            text = chip.manufacturer;
        else if (index == 2)
            text = chip.description;
        else if (index == 3 && chip.hasSerial)
            text = chip.serial;
        else
            return LIBUSB_ERROR_PIPE;   // the device stalls an unknown string
        wait = kxemu::g_controlUs;
    }
    kxemu::Wait(wait);
    if (length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    const size_t n = std::min(text.size(), size_t(length - 1));
    std::memcpy(data, text.data(), n);
    data[n] = 0;
    return int(n);
}

// Every request on an attached device is recorded in controls before dispatch, even one that then
// fails. OUT requests change chip state, IN requests answer from it, and other request types
// stall. Failures return at once; only success sleeps the control delay, outside the lock.
int libusb_control_transfer(libusb_device_handle *handle, uint8_t request_type, uint8_t bRequest, uint16_t wValue,
                            uint16_t wIndex, unsigned char *data, uint16_t wLength, unsigned int)
{
    int wait;
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        libusb_device *dev = handle->dev;
        if (!dev->attached)
            return LIBUSB_ERROR_NO_DEVICE;
        kxemu::Chip &chip = *dev->chip;
        wait = kxemu::g_controlUs;
        chip.controls.push_back({request_type, bRequest, wValue, wIndex});
        const size_t words = chip.words.size();
        if (request_type == FTDI_DEVICE_OUT_REQTYPE) {
            switch (bRequest) {
            case SIO_RESET_REQUEST:
                // Purges the buffers. Whether a chip stays in bit-bang mode
                // is not documented: the emulator takes the cautious view.
                if (wValue == SIO_RESET_SIO)
                    chip.bitMode = 0;
                break;
            case SIO_SET_BAUDRATE_REQUEST:
                chip.baudSet = true;
                chip.baudValue = wValue;
                chip.baudIndex = wIndex;
                break;
            case SIO_SET_BITMODE_REQUEST:
                chip.bitMask = uint8_t(wValue & 0xFF);
                chip.bitMode = uint8_t(wValue >> 8);
                break;
            case SIO_SET_LATENCY_TIMER_REQUEST: chip.latency = uint8_t(wValue & 0xFF); break;
            case SIO_WRITE_EEPROM_REQUEST: {
                ++chip.eepromWrites;
                const uint16_t value = chip.corrupt ? uint16_t(wValue ^ 0x0100) : wValue;
                // Example: on a 64-word chip, wIndex 70 writes word 6.
                const size_t at = wIndex % words;
                if (chip.kind == kxemu::Kind::FT232R || chip.kind == kxemu::Kind::FT245R) {
                    // Internal EEPROM: unlocked by latency 0x77; 32 bits per commit.
                    if (chip.latency != 0x77)
                        break;
                    // Example: a write to word 4 is latched and a following write to word 5
                    // commits both. A write to word 5 with nothing latched at 4 is dropped, and a
                    // new even write replaces the latch.
                    if (at % 2 == 0) {
                        chip.latchedWord = int(at);
                        chip.latchedValue = value;
                    } else if (chip.latchedWord == int(at) - 1) {
                        chip.words[at - 1] = chip.latchedValue;
                        chip.words[at] = value;
                        chip.latchedWord = -1;
                    }
                    break;
                }
                // Words 0x40..0x4F are bytes 0x80..0x9F, the factory area, and writes there are
                // dropped.
                if (chip.kind == kxemu::Kind::FT230X && at >= 0x40 && at < 0x50)
                    break;   // reserved factory words
                chip.words[at] = value;
                break;
            }
            // Erases every word, including FT230X factory words, whatever the latency.
            case SIO_ERASE_EEPROM_REQUEST: std::fill(chip.words.begin(), chip.words.end(), 0xFFFF); break;
            default: break;   // modem control, flow control, line settings, event chars
            }
        } else if (request_type == FTDI_DEVICE_IN_REQTYPE) {
            switch (bRequest) {
            case SIO_POLL_MODEM_STATUS_REQUEST:
                if (wLength < 2)
                    return LIBUSB_ERROR_OVERFLOW;
                data[0] = 0x01;   // CTS-less idle line, as a bit-bang chip answers
                data[1] = 0x60;   // transmitter empty
                result = 2;
                break;
            case SIO_GET_LATENCY_TIMER_REQUEST:
                if (wLength < 1)
                    return LIBUSB_ERROR_OVERFLOW;
                data[0] = chip.latency;
                result = 1;
                break;
            case SIO_READ_PINS_REQUEST:
                if (wLength < 1)
                    return LIBUSB_ERROR_OVERFLOW;
                // Returns the last byte sent by bulk OUT, or 0 when nothing has been sent.
                data[0] = chip.received.empty() ? 0 : chip.received.back();
                result = 1;
                break;
            case SIO_READ_EEPROM_REQUEST: {
                if (wLength < 2)
                    return LIBUSB_ERROR_OVERFLOW;
                const uint16_t w = chip.words[wIndex % words];   // a small part wraps
                data[0] = uint8_t(w);
                data[1] = uint8_t(w >> 8);
                result = 2;
                break;
            }
            // Unknown IN requests stall.
            default: return LIBUSB_ERROR_PIPE;
            }
        } else {
            return LIBUSB_ERROR_PIPE;
        }
    }
    kxemu::Wait(wait);
    return result;
}

// An IN transfer returns only the two modem-status bytes, never data, with no delay; a buffer
// shorter than 2 gets nothing. An OUT transfer consumes failBulk first, sleeps the bulk delay
// unlocked, then rechecks attached, since the chip may be unplugged during the wait.
int libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                         int *transferred, unsigned int)
{
    if (transferred)
        *transferred = 0;
    int wait;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        libusb_device *dev = handle->dev;
        if (!dev->attached)
            return LIBUSB_ERROR_NO_DEVICE;
        if (endpoint & LIBUSB_ENDPOINT_IN) {
            if (length >= 2) {   // the modem-status header every IN packet starts with
                data[0] = 0x01;
                data[1] = 0x60;
                if (transferred)
                    *transferred = 2;
            }
            return 0;
        }
        kxemu::Chip &chip = *dev->chip;
        if (chip.failBulk > 0) {
            --chip.failBulk;
            return LIBUSB_ERROR_IO;
        }
        wait = kxemu::g_bulkUs;
    }
    kxemu::Wait(wait);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        libusb_device *dev = handle->dev;
        if (!dev->attached)
            return LIBUSB_ERROR_NO_DEVICE;
        kxemu::Chip &chip = *dev->chip;
        // Counts data arriving outside bit-bang mode, for example after SIO_RESET_SIO cleared the
        // mode.
        if (chip.bitMode == 0)
            chip.outsideBitbang += size_t(length);
        // Records the time after the delay, the offset in received before appending, and the
        // length.
        chip.arrivals.push_back({kxemu::NowNs(), chip.received.size(), size_t(length)});
        chip.received.insert(chip.received.end(), data, data + length);
    }
    if (transferred)
        *transferred = length;
    return 0;
}

// The asynchronous path: not used by the backend; a change that starts using
// it fails loudly here rather than reaching the real libusb with our objects.
libusb_transfer *libusb_alloc_transfer(int iso_packets)
{
    // Zeroed space for the transfer plus iso_packets descriptors.
    return static_cast<libusb_transfer *>(
        calloc(1, sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) * size_t(iso_packets)));
}
void libusb_free_transfer(libusb_transfer *transfer) { free(transfer); }
// Submission always fails, so nothing is ever in flight for cancel or event handling to find.
int libusb_submit_transfer(libusb_transfer *) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int libusb_cancel_transfer(libusb_transfer *) { return LIBUSB_ERROR_NOT_FOUND; }
// Returns at once, as there are no events to handle.
int libusb_handle_events_timeout(libusb_context *, struct timeval *) { return 0; }
int libusb_handle_events_timeout_completed(libusb_context *, struct timeval *, int *) { return 0; }

}   // extern "C"
#pragma GCC visibility pop
