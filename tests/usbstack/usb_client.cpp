// usb_client.cpp - the client of the real-kernel USB stage: runs one case of
// the library (KINETRAX_FTDI=libftdi) against emulated FTDI chips
// (ftdi_gadget) on the guest's own USB stack, checks what reached the chips,
// and prints one result line:
//
//   KXRESULT <case> PASS
//   KXRESULT <case> FAIL <why>
//
// (exit status 0 or 1). `usb_client list` prints the case names. Each case
// starts its own chips, each on its own dummy_hcd controller, and removes them
// at the end. Positions are checked against the pin bytes the chip received,
// decoded frame by frame: a 2-wire motor's step is a 13-byte frame whose
// pulse nibble gives its direction (0x0 forward, 0x4 back).
#include <QCoreApplication>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chipctl.h"
#include "ftdi_eeprom.h"
#include "kinetrax.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Filled in by main from /proc/self/exe: everything before the last slash. The Chip constructor
// runs kx_ftdi_gadget from this directory, and CaseSecond runs kx_usb_client from it. If readlink
// fails it stays empty, and those paths become "/kx_ftdi_gadget" and "/kx_usb_client".
std::string g_self;   // this program's directory (the gadget program sits beside it)
// Holds argv[1]. Note puts it in front of each line, and FreshConfig uses it to name the settings
// folder "cfg-<case>".
std::string g_case;

// Reads CLOCK_MONOTONIC, the clock the gadget uses for its ctrl.log and out.bin stamps. Times
// taken here can therefore be compared directly with record times, as CaseSlow does. Example: 5 s
// and 20 ns gives 5000000020.
int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Note(const std::string &text) { std::printf("  %s: %s\n", g_case.c_str(), text.c_str()); }

// Thrown by Fail and caught only in main. Because it unwinds the stack, each case's
// unique_ptr<Chip> destructors run on a failed check, so the chips are still torn down.
struct Failure {
    std::string why;
};
[[noreturn]] void Fail(const std::string &why) { throw Failure{why}; }
void Check(bool ok, const std::string &why)
{
    if (!ok)
        Fail(why);
}

// Runs Qt's events while waiting, when the case has an application object (the
// boards' watchdogs are Qt timers of this thread).
void Pump(int ms)
{
    // This is a do-while, so even ms <= 0 runs one round. Each round gives Qt up to 5 ms and then
    // sleeps 2 ms, so the wait can run up to about 7 ms past the deadline.
    const int64_t end = NowNs() + int64_t(ms) * 1000000;
    do {
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (NowNs() < end);
}
// Returns true as soon as ok() holds, which can be on the very first call. Between calls it pumps
// for 10 ms. After the deadline ok() is not called again, so a condition that turns true at the
// last moment can still count as a timeout.
bool WaitFor(const std::function<bool()> &ok, int ms)
{
    const int64_t end = NowNs() + int64_t(ms) * 1000000;
    while (!ok()) {
        if (NowNs() > end)
            return false;
        Pump(10);
    }
    return true;
}

// A file that cannot be opened reads as an empty string. Binary mode keeps record bytes unchanged.
std::string ReadText(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
Bytes ReadBytes(const std::string &path)
{
    const std::string t = ReadText(path);
    return Bytes(t.begin(), t.end());
}
// Opens without O_CREAT, so it only writes files that already exist, such as configfs attributes.
// Returns false if the open fails or the write is short.
bool WriteText(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}
bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
// Skips every name that starts with '.', which drops "." and "..". A directory that cannot be
// opened gives an empty list.
std::vector<std::string> List(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// ---- Chips ----------------------------------------------------------------------

struct ControlRecord {
    int64_t ns;
    unsigned rt, req, value, index, length;
};

struct ChipOptions {
    // Passed to the gadget as its DESCRIPTION argument. It becomes the product string that
    // HostDriver matches.
    std::string description = "TRUV-kq4";
    // When empty, no --serial argument is passed. The gadget then writes no serialnumber
    // attribute.
    std::string serial;   // empty: no serial string
    int slowUs = 0;
};

// Owns one kx_ftdi_gadget process and its configfs gadget. The process starts in the constructor,
// the gadget is removed in the destructor, and in between the chip's records are read back as
// files.
class Chip {
public:
    Chip(const std::string &name, int controller, const ChipOptions &o) : name_(name)
    {
        // Controller number n selects the UDC "dummy_udc.n". Example: controller 1 gives
        // "dummy_udc.1".
        udc_ = "dummy_udc." + std::to_string(controller);
        const std::string dir = chipctl::RecordDir(name_);
        // Old records under the same name are removed first. Otherwise a leftover "ready" file or
        // old ENABLE lines would end the waits below early.
        for (const char *f : {"ready", "ctrl.log", "out.bin", "eeprom.bin"})
            unlink((dir + "/" + f).c_str());
        std::vector<std::string> args = {g_self + "/kx_ftdi_gadget", name_, udc_, o.description};
        if (!o.serial.empty()) {
            args.push_back("--serial");
            args.push_back(o.serial);
        }
        if (o.slowUs > 0) {
            args.push_back("--slow-us");
            args.push_back(std::to_string(o.slowUs));
        }
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            // execv uses argv[0] as the program path. If exec fails, the child exits with 127
            // before it makes "ready", so the 10 s wait below fails.
            execv(argv[0], argv.data());
            _exit(127);
        }
        Check(pid_ > 0, "can't start the chip " + name_);
        Check(WaitFor([&] { return Exists(dir + "/ready"); }, 10000), "chip " + name_ + " did not start");
        // WaitEnabled(0) needs at least one "EVENT ENABLE" line, meaning the host has configured
        // the function.
        Check(WaitEnabled(0), "the host did not configure chip " + name_);
    }
    ~Chip()
    {
        if (pid_ > 0) {
            // On SIGTERM the gadget unbinds its UDC and exits. waitpid reaps it before configfs is
            // taken apart.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        const std::string g = chipctl::GadgetDir(name_);
        // Teardown runs in the reverse of the gadget's MakeGadget order: unbind, unmount
        // FunctionFS, remove the config's link to the function, then the directories from
        // innermost to the gadget itself. Errors are ignored.
        WriteText(g + "/UDC", "\n");
        umount(chipctl::FfsMount(name_).c_str());
        unlink((g + "/configs/c.1/ffs." + name_).c_str());
        rmdir((g + "/configs/c.1").c_str());
        rmdir((g + "/functions/ffs." + name_).c_str());
        rmdir((g + "/strings/0x409").c_str());
        rmdir(g.c_str());
    }
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    const std::string &Name() const { return name_; }

    // Unbinding the gadget's controller is pulling the cable.
    void Unplug() { Check(WriteText(chipctl::GadgetDir(name_) + "/UDC", "\n"), "can't unplug " + name_); }
    void Replug()
    {
        // Counts the ENABLE lines before binding and then waits for one more, so enables from
        // earlier plugs don't count. Example: with 3 lines logged, it waits until a 4th appears.
        const size_t enables = Count("EVENT ENABLE");
        Check(WriteText(chipctl::GadgetDir(name_) + "/UDC", udc_), "can't replug " + name_);
        Check(WaitEnabled(enables), "the host did not configure chip " + name_ + " again");
    }

    // Rereads the whole ctrl.log on every call, so Count, Controls and their waits always see the
    // latest lines.
    std::string Log() const { return ReadText(chipctl::RecordDir(name_) + "/ctrl.log"); }
    size_t Count(const std::string &what) const
    {
        const std::string log = Log();
        size_t n = 0;
        // Searches again from one past each hit, so every occurrence of `what` anywhere in the log
        // is counted.
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    }
    bool WaitEnabled(size_t before) const
    {
        return WaitFor([&] { return Count("EVENT ENABLE") > before; }, 15000);
    }
    // Vendor requests, from the `from`-th on.
    std::vector<ControlRecord> Controls(size_t from = 0) const
    {
        std::vector<ControlRecord> out;
        std::istringstream in(Log());
        std::string line;
        while (std::getline(in, line)) {
            // Event lines are dropped. Any other line counts only if all six fields parse.
            if (line.find("EVENT") != std::string::npos)
                continue;
            ControlRecord c{};
            long long ns;
            if (std::sscanf(line.c_str(), "%lld %x %x %x %x %x", &ns, &c.rt, &c.req, &c.value, &c.index, &c.length) ==
                6) {
                c.ns = ns;
                out.push_back(c);
            }
        }
        // A `from` at or past the end gives an empty list. The cases take Controls().size() as a
        // mark and later call Controls(mark) to get only the requests that came after it.
        if (from >= out.size())
            return {};
        return std::vector<ControlRecord>(out.begin() + long(from), out.end());
    }
    // Empty if eeprom.bin is missing. The gadget replaces it by a rename, so a read gets either
    // the whole old image or the whole new one.
    Bytes Eeprom() const { return ReadBytes(chipctl::RecordDir(name_) + "/eeprom.bin"); }
    // Every bulk OUT byte, in order; `packets` gets the arrival times.
    Bytes Received(std::vector<int64_t> *packets = nullptr) const
    {
        const Bytes raw = ReadBytes(chipctl::RecordDir(name_) + "/out.bin");
        Bytes out;
        // Walks the records {int64 ns, uint32 length, payload} in host byte order. It stops at a
        // last record that is not fully written yet. Example: 12+3 bytes then 12+64 bytes give 67
        // bytes and two times.
        for (size_t at = 0; at + 12 <= raw.size();) {
            int64_t ns;
            uint32_t n;
            std::memcpy(&ns, &raw[at], 8);
            std::memcpy(&n, &raw[at + 8], 4);
            if (at + 12 + n > raw.size())
                break;
            out.insert(out.end(), raw.begin() + long(at + 12), raw.begin() + long(at + 12 + n));
            if (packets)
                packets->push_back(ns);
            at += 12 + n;
        }
        return out;
    }
    // The interface's driver on the host side ("ftdi_sio", "usbfs" or "").
    std::string HostDriver() const
    {
        for (const std::string &dev : List("/sys/bus/usb/devices")) {
            const std::string base = "/sys/bus/usb/devices/" + dev;
            // Skips interface entries (their names contain ':') and devices whose product string
            // differs. When serial_ is set, the serial must match too.
            if (dev.find(':') != std::string::npos || ReadText(base + "/product") != description() + "\n")
                continue;
            if (!serial_.empty() && ReadText(base + "/serial") != serial_ + "\n")
                continue;
            char link[256] = {};
            const std::string intf = base + "/" + dev + ":1.0/driver";
            // Gives "" when the interface of config 1, interface 0 has no bound driver. Gives "?"
            // only when no device matches, as while the chip is unplugged.
            if (readlink(intf.c_str(), link, sizeof link - 1) < 0)
                return "";
            const char *slash = std::strrchr(link, '/');
            return slash ? slash + 1 : link;
        }
        return "?";
    }
    std::string description() const { return description_; }
    // HostDriver matches on these two values. The constructor does not set them, so a Chip built
    // without MakeChip keeps the default description and an empty serial.
    void SetIdentity(const std::string &d, const std::string &s)
    {
        description_ = d;
        serial_ = s;
    }

private:
    std::string name_, udc_, description_ = "TRUV-kq4", serial_;
    pid_t pid_ = -1;
};

std::unique_ptr<Chip> MakeChip(const std::string &name, int controller, const ChipOptions &o)
{
    // Creates the chip (which waits for the host to configure it) and then gives it the identity
    // HostDriver looks for.
    auto c = std::make_unique<Chip>(name, controller, o);
    c->SetIdentity(o.description, o.serial);
    return c;
}

// Short names for bRequest codes, used only in Note text. Unknown codes show as "?".
const char *RequestName(unsigned req)
{
    switch (req) {
    case 0x00: return "reset";
    case 0x01: return "modem-ctrl";
    case 0x02: return "flow";
    case 0x03: return "baud";
    case 0x04: return "data";
    case 0x05: return "modem-status";
    case 0x06: return "event-char";
    case 0x07: return "error-char";
    case 0x09: return "set-latency";
    case 0x0A: return "get-latency";
    case 0x0B: return "bitmode";
    case 0x0C: return "read-pins";
    case 0x90: return "ee-read";
    case 0x91: return "ee-write";
    case 0x92: return "ee-erase";
    default: return "?";
    }
}

// Skips EEPROM reads (0x90) and adds their count at the end instead. Example: reset(0000),
// bitmode(01ff) and three reads give "reset(0000) bitmode(01ff) +3 ee-read".
std::string Sequence(const std::vector<ControlRecord> &cs)
{
    std::string s;
    unsigned eeReads = 0;
    for (const ControlRecord &c : cs) {
        if (c.req == 0x90) {
            ++eeReads;
            continue;
        }
        char one[64];
        std::snprintf(one, sizeof one, "%s%s(%04x)", s.empty() ? "" : " ", RequestName(c.req), c.value);
        s += one;
    }
    if (eeReads)
        s += " +" + std::to_string(eeReads) + " ee-read";
    return s;
}

// ---- Pin bytes ------------------------------------------------------------------

struct Decoded {
    // The net count of step frames seen for each channel: +1 for each forward frame, -1 for each
    // back frame.
    std::map<unsigned, int64_t> position;   // by channel code (high nibble)
    // Keeps the signed position, so a run of 0 → 300 → 120 has peak 300.
    std::map<unsigned, int64_t> peak;       // farthest position from 0 reached
    // Counts release frames and 5-byte frames too, as well as step frames.
    size_t frames = 0;
    std::string fault;   // the first frame that is not a 2-wire frame
};

Decoded Decode(const Bytes &bytes)
{
    Decoded d;
    size_t start = 0;
    // A frame ends at a byte whose high nibble is F. Every byte before that end must share the
    // high nibble of the frame's first byte. Frames of 13 bytes are steps; frames of 5 bytes are
    // counted but do not move anything.
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A release frame: {channel code, or 0xFF for a slot without one; 0xF0}.
        if (i == start && i + 1 < bytes.size() && bytes[i + 1] == 0xF0 &&
            (bytes[i] == 0xFF || (bytes[i] & 0x0F) == 0)) {
            ++d.frames;
            // Jumps past the 0xF0 byte, and the next frame starts after it. Without this check
            // first, a lone 0xFF would end a 1-byte frame and be reported as a fault.
            start = ++i + 1;
            continue;
        }
        if ((bytes[i] & 0xF0) != 0xF0)
            continue;
        const size_t len = i + 1 - start;
        const unsigned ch = bytes[start] & 0xF0;
        bool same = true;
        for (size_t k = start; k < i; ++k)
            same &= (bytes[k] & 0xF0) == ch;
        // Only the first fault is kept. Decoding goes on, so the frame count covers the whole
        // stream.
        if (!same || (len != 13 && len != 5)) {
            if (d.fault.empty())
                d.fault = "a frame of " + std::to_string(len) + " bytes at byte " + std::to_string(start);
        } else if (len == 13) {
            // Byte 3's low nibble gives the direction. Example: bytes 80 80 80 84 … on channel
            // 0x80 give -1.
            const int step = (bytes[start + 3] & 0x0F) == 0x00 ? 1 : (bytes[start + 3] & 0x0F) == 0x04 ? -1 : 0;
            if (step == 0 && d.fault.empty())
                d.fault = "a step frame without a pulse at byte " + std::to_string(start);
            d.position[ch] += step;
            if (std::llabs(d.position[ch]) > std::llabs(d.peak[ch]))
                d.peak[ch] = d.position[ch];
        }
        ++d.frames;
        start = i + 1;
    }
    // Bytes after the last frame end, such as a stream cut off mid-frame, count as a fault.
    if (start != bytes.size() && d.fault.empty())
        d.fault = std::to_string(bytes.size() - start) + " bytes after the last whole frame";
    return d;
}

// Indexed by motor address. AddMotors gives motor m the address m+1, so motor 0 is channel 0x80.
// Entry 0 is not used by the cases.
constexpr unsigned kChannelCode[8] = {0, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0};

// ---- The library's side -------------------------------------------------------

// A 2-wire motor on channel `address`: one step per millisecond, no ramp,
// coefficient 1 (positions are steps).
SMotorSettings Motor(uint8_t address, const char *name)
{
    SMotorSettings s;
    // Zeroing first means any field not set below is 0. It also ends a name shorter than the Name
    // field with a zero.
    std::memset(&s, 0, sizeof s);
    s.Address = address;
    s.TypeCode = 0x01;
    s.TravelLength = 100000000;
    s.Coefficient = 1.0f;
    s.MinStepTime = 1;
    s.MaxStepTime = 1;
    // Copies at most sizeof s.Name bytes. A name that fills the field gets no terminator.
    std::memcpy(s.Name, name, strnlen(name, sizeof s.Name));
    return s;
}

// A fresh settings folder per case: the boards start with no motors.
void FreshConfig()
{
    // Each case gets its own folder under /run/kx, and SecondChild gets "cfg-second-child". mkdir
    // errors are ignored because the folders may already exist from earlier runs. Only a failed
    // chdir fails the case.
    const std::string dir = std::string(chipctl::kRecords) + "/cfg-" + g_case;
    mkdir(chipctl::kRecords, 0755);
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/configs").c_str(), 0755);
    for (const std::string &f : List(dir + "/configs"))
        unlink((dir + "/configs/" + f).c_str());
    Check(chdir(dir.c_str()) == 0, "can't enter " + dir);
}

// Discovery finds exactly `boards` boards, all open.
void Discover(int boards, int ms = 5000)
{
    int n = -2;
    const bool ok = WaitFor(
        [&] {
            // Rediscovery runs on every poll. The wait ends only when the count is exactly
            // `boards` and every listed index reports a connection.
            n = _RefreshDevices();
            if (n != boards)
                return false;
            for (int i = 0; i < n; ++i)
                if (!_CheckDeviceConnection(unsigned(i)))
                    return false;
            return true;
        },
        ms);
    Check(ok, "discovery listed " + std::to_string(n) + " board(s), " + std::to_string(boards) + " open expected");
}

void AddMotors(unsigned dev, unsigned count)
{
    const char *names[] = {"m1", "m2", "m3", "m4", "m5", "m6", "m7"};
    for (unsigned m = 0; m < count; ++m) {
        const SMotorSettings s = Motor(uint8_t(m + 1), names[m]);
        // Adds with -1 and expects the new motor's index back, so motors are numbered 0…count-1 in
        // order. `names` has seven entries, so count must stay at 7 or below.
        Check(_SM_Setup(dev, -1, &s) == int(m), "can't add motor " + std::to_string(m));
    }
}

bool WaitRest(unsigned dev, unsigned motors, int ms)
{
    return WaitFor(
        [&] {
            for (unsigned m = 0; m < motors; ++m)
                if (_SM_IsRunning(dev, m))
                    return false;
            return true;
        },
        ms);
}

int64_t Pos(unsigned dev, unsigned mot) { return int64_t(_SM_GetPosition(dev, mot)); }

// Both counts come from /proc. The fd count includes the descriptor opendir holds while listing.
// That happens on every call, so before and after values can still be compared.
unsigned Threads() { return unsigned(List("/proc/self/task").size()); }
unsigned Descriptors() { return unsigned(List("/proc/self/fd").size()); }

// ---- Cases ----------------------------------------------------------------------

// Discovery and open while the kernel's serial driver holds the chip.
void CaseOpen()
{
    auto chip = MakeChip("b1", 0, {.serial = "KX0001"});
    // The open is tested while the kernel serial driver holds the interface, so the case first
    // waits for ftdi_sio to bind.
    Check(WaitFor([&] { return chip->HostDriver() == "ftdi_sio"; }, 10000),
          "ftdi_sio did not take the chip (driver \"" + chip->HostDriver() + "\")");
    Note("before open: interface driver ftdi_sio, " + std::to_string(List("/sys/bus/usb-serial/devices").size()) +
         " serial port(s)");
    // Requests logged before this mark belong to the host's own configuration and ftdi_sio. Only
    // later ones are the library's open.
    const size_t mark = chip->Controls().size();
    Discover(1);
    char serial[64] = {}, type[64] = {};
    _GetDeviceSernum(0, serial, sizeof serial);
    _GetDeviceType(0, type, sizeof type);
    Check(std::string(serial) == "KX0001" && std::string(type) == "TRUV-kq4",
          std::string("listed as ") + type + "/" + serial);
    const std::vector<ControlRecord> seq = chip->Controls(mark);
    Note("open sequence: " + Sequence(seq));
    // The open must take the interface from ftdi_sio, which leaves usbfs as its driver.
    Check(chip->HostDriver() == "usbfs", "after open the interface's driver is \"" + chip->HostDriver() + "\"");
    Note("after open: interface driver usbfs, " + std::to_string(List("/sys/bus/usb-serial/devices").size()) +
         " serial port(s)");
    bool bitbang = false, baud = false;
    for (const ControlRecord &c : seq) {
        // The gadget reads the low byte of the value as the pin mask and the high byte as the
        // mode, so 0x01FF means mode 1 with all eight pins out. A baud request counts only after
        // that. Example: bitmode(01ff) then baud passes, but baud then bitmode fails.
        bitbang |= c.req == 0x0B && c.value == 0x01FF;
        baud |= c.req == 0x03 && bitbang;
    }
    Check(bitbang && baud, "the open did not set bit-bang mode (all pins out) and then the pin clock");
    _CloseAllDevices();
}

// A move there and back: the decoded pin bytes give the positions reported.
void CaseMove()
{
    auto chip = MakeChip("b1", 0, {.serial = "KX0002"});
    Discover(1);
    AddMotors(0, 1);
    // At one step per millisecond, 300 steps take about 0.3 s, well inside the 20 s wait.
    Check(_SM_Move(0, 0, 300), "move refused");
    Check(WaitRest(0, 1, 20000), "the move to 300 did not end");
    const int64_t there = Pos(0, 0);
    Check(_SM_Move(0, 0, 120), "move back refused");
    Check(WaitRest(0, 1, 20000), "the move to 120 did not end");
    const int64_t back = Pos(0, 0);
    _CloseAllDevices();   // drains the queue
    Decoded d = Decode(chip->Received());
    Note("reported " + std::to_string(there) + " then " + std::to_string(back) +
         "; the chip's frames: " + std::to_string(d.frames) + ", peak " + std::to_string(d.peak[0x80]) + ", end " +
         std::to_string(d.position[0x80]));
    Check(d.fault.empty(), "pin bytes: " + d.fault);
    Check(there == 300 && back == 120, "reported positions differ from the targets");
    // The run goes 0 → 300 → 120, so the peak must equal the first reported position and the net
    // steps the second.
    Check(d.peak[0x80] == there && d.position[0x80] == back, "the chip's steps differ from the positions reported");
}

// A rename: only the name's bytes and the checksum change; the checksum is valid.
void CaseRename()
{
    namespace ee = ftdi::eeprom;
    auto chip = MakeChip("b1", 0, {.serial = "KX0003"});
    Discover(1);
    const Bytes before = chip->Eeprom();
    Check(before.size() == 128, "no EEPROM record");
    ee::UserArea ua;
    // Locate finds the user area in the image as first programmed. Its offset marks the bytes a
    // rename may change.
    Check(ee::Locate(ee::Chip::R, before.data(), 128, &ua), "the chip's image has no user area");
    Check(_RenameDevice(0, "Bench 7"), "the rename failed");
    // The gadget rewrites eeprom.bin only when it commits a word pair or erases, so a change here
    // shows the writes got through.
    Check(WaitFor([&] { return chip->Eeprom() != before; }, 10000), "the EEPROM did not change");
    _CloseAllDevices();
    const Bytes after = chip->Eeprom();
    std::string changed;
    bool outside = false;
    for (size_t i = 0; i < 128; ++i) {
        if (before[i] == after[i])
            continue;
        changed += " " + std::to_string(i);
        // A changed byte is allowed only in the 10 bytes from ua.offset, or in bytes 126–127, the
        // checksum word. Example: with offset 100, bytes 100–109, 126 and 127 may change.
        outside |= !(i >= ua.offset && i < ua.offset + 10) && i < 126;
    }
    Note("user area at " + std::to_string(ua.offset) + " (" + std::to_string(ua.size) +
         " bytes); changed bytes:" + changed);
    Check(!outside, "bytes outside the name and the checksum changed");
    Check(std::memcmp(&after[ua.offset], "Bench 7", 7) == 0, "the name's bytes are not there");
    const uint16_t sum = ee::Checksum(ee::Chip::R, after.data(), 128);
    // The checksum word is stored little-endian: its low byte at 126, its high byte at 127.
    Check(after[126] == uint8_t(sum) && after[127] == uint8_t(sum >> 8), "the checksum is not valid");
}

// A second process is refused with one clear line.
void CaseSecond()
{
    auto chip = MakeChip("b1", 0, {.serial = "KX0004"});
    Discover(1);
    AddMotors(0, 1);
    int err[2];
    Check(pipe(err) == 0, "pipe");
    // Only the child's stderr goes into the pipe; its stdout stays shared with this process. The
    // child runs SecondChild while this process still holds the board open.
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        close(err[0]);
        execl((g_self + "/kx_usb_client").c_str(), "kx_usb_client", "second-child", nullptr);
        _exit(127);
    }
    close(err[1]);
    std::string text;
    char buf[512];
    // Reads until EOF. EOF comes once the child exits, because this process closed its own write
    // end at 1061.
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    for (const std::string &l : lines)
        Note("second process said: " + l);
    // SecondChild exits 0 only if it could not open the board.
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the second process opened the board");
    // Check throws when the count is not 1, so lines[0] is read only when exactly one line came.
    Check(lines.size() == 1, std::to_string(lines.size()) + " lines on the second process's stderr");
    Check(lines[0].find("KX0004") != std::string::npos, "the line does not name the board");
    // The first still drives it.
    Check(_SM_Move(0, 0, 50) && WaitRest(0, 1, 10000) && Pos(0, 0) == 50, "the first process lost its board");
}
int SecondChild()
{
    FreshConfig();
    const int n = _RefreshDevices();
    // Exit status 1 means this second process got the board open.
    const bool open = n >= 1 && _CheckDeviceConnection(0);
    _CloseAllDevices();
    return open ? 1 : 0;
}

// Unplugged during a move, plugged in again: the board comes back, and its
// position equals the steps the chip received.
void CaseUnplug(bool eventLoop)
{
    auto chip = MakeChip("b1", 0, {.serial = "KX0005"});
    Discover(1);
    AddMotors(0, 1);
    // At one step per millisecond, 100000 steps would run about 100 s, so the move is still going
    // when the chip is unplugged 600 ms later.
    Check(_SM_Move(0, 0, 100000), "move refused");
    Pump(600);
    chip->Unplug();
    Pump(800);
    // The mark is taken after the unplug, so only requests sent after the replug are checked.
    const size_t mark = chip->Controls().size();
    chip->Replug();
    bool back = WaitFor(
        [&] {
            // Without an event loop this case calls discovery itself. With one, it only pumps Qt
            // events and leaves reopening to the library.
            if (!eventLoop)
                _RefreshDevices();
            // A reopen is recognised by a new bitmode(01ff) request and then the library's own
            // connection check.
            for (const ControlRecord &c : chip->Controls(mark))
                if (c.req == 0x0B && c.value == 0x01FF)
                    return _CheckDeviceConnection(0);
            return false;
        },
        10000);
    Note(std::string("reopened after the replug: ") + (back ? "yes" : "no"));
    Pump(300);
    _SM_Stop(0, 0);
    WaitRest(0, 1, 10000);
    const int64_t reported = Pos(0, 0);
    _CloseAllDevices();
    Decoded d = Decode(chip->Received());
    Note("position " + std::to_string(reported) + ", steps the chip received " + std::to_string(d.position[0x80]));
    Check(back, "the board was not reopened after the replug");
    Check(d.fault.empty(), "pin bytes: " + d.fault);
    // Steps sent before the unplug count too, so the reported position has to cover the whole
    // move, interruption included.
    Check(reported == d.position[0x80], "the position differs from the steps the chip received");
}

// A board plugged in after the first discovery is found by a later one.
void CaseLate(bool udevd)
{
    pid_t daemon = -1;
    if (udevd) {
        daemon = fork();
        if (daemon == 0) {
            // exec failure exits 127, and then the wait for the control socket fails the case.
            // After startup, trigger replays add events for existing devices and settle waits up
            // to 10 s.
            execl("/lib/systemd/systemd-udevd", "systemd-udevd", nullptr);
            _exit(127);
        }
        Check(WaitFor([] { return Exists("/run/udev/control"); }, 10000), "udevd did not start");
        std::system("/bin/udevadm trigger --action=add >/dev/null 2>&1; /bin/udevadm settle -t 10");
    }
    // Declared before the chips, so on any exit, Failure included, the chips are destroyed first
    // and the daemon is stopped last. A pid of -1 means nothing is stopped.
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    } stop{daemon};
    auto first = MakeChip("b1", 0, {.serial = "KX0006"});
    Discover(1);
    // The later board is on controller 1. Discovery must list it at index 1, after the first one.
    auto later = MakeChip("b2", 1, {.serial = "KX0007"});
    if (udevd)
        std::system("/bin/udevadm settle -t 10");
    Discover(2, 8000);
    char serial[64] = {};
    _GetDeviceSernum(1, serial, sizeof serial);
    Check(std::string(serial) == "KX0007", std::string("the second board listed is ") + serial);
    _CloseAllDevices();
}

// A serial-less FTDI device that is not a board, beside a serial-less board,
// on either side of it on the buses (two cases: each needs a library that has
// not seen the buses before): the foreign device is never opened, the board is.
void CaseForeign(int foreignController, int boardController)
{
    Note("the foreign device on controller " + std::to_string(foreignController) + ", the board on " +
         std::to_string(boardController));
    // Neither chip gets --serial, so both show the empty serial string. Only the product string
    // tells the board from the foreign device.
    auto foreign = MakeChip("f1", foreignController, {.description = "FT232R USB UART", .serial = ""});
    auto board = MakeChip("b1", boardController, {.description = "TRUV-kq4", .serial = ""});
    Check(WaitFor([&] { return foreign->HostDriver() == "ftdi_sio"; }, 10000), "ftdi_sio did not take the device");
    const size_t mark = foreign->Controls().size();
    const Bytes eeprom = foreign->Eeprom();
    // Discovery runs once rather than being polled. The pump gives any opening the library starts
    // time to reach the chips before the connection check.
    const int n = _RefreshDevices();
    Pump(500);
    // Index 0 is taken to be the board, since the foreign device must not be listed as an open
    // board.
    const bool boardOpen = n >= 1 && _CheckDeviceConnection(0);
    _CloseAllDevices();
    const std::vector<ControlRecord> touched = foreign->Controls(mark);
    Note("discovery listed " + std::to_string(n) + ", board open: " + (boardOpen ? "yes" : "no") +
         "; requests to the foreign device: " + (touched.empty() ? "none" : Sequence(touched)) +
         "; its driver: " + foreign->HostDriver());
    Check(touched.empty(), "the foreign device was driven");
    Check(foreign->Eeprom() == eeprom, "the foreign device's EEPROM changed");
    Check(foreign->HostDriver() == "ftdi_sio", "the foreign device was taken from its serial driver");
    Check(boardOpen, "the board was not opened");
}

// The slow chip (each bulk OUT packet answered late, so the pin bytes queue
// up): the watchdog's status query (a modem-status poll on the wire, every
// 250 ms) still comes within its bound while the motors run, and no step is
// lost. The gaps between polls are measured on the chip's side, whichever
// thread the watchdog runs on; the case keeps a Qt event loop for a watchdog
// that runs there.
void CaseSlow()
{
    constexpr int64_t kBoundMs = 1500;   // the 250 ms period + the query's wait
    // The gadget sleeps 2.5 ms before each read of at most 64 bytes, so it takes about 25.6 bytes
    // a millisecond. Three motors at 13 bytes each per millisecond send 39.
    auto chip = MakeChip("b1", 0, {.serial = "KX0008", .slowUs = 2500});
    Discover(1);
    constexpr unsigned kMotors = 3;   // 39 pin bytes a millisecond: more than the chip takes
    AddMotors(0, kMotors);
    // The second of idle time lets at-rest polls build up, which gives `idle` its gaps.
    Pump(1000);
    const int64_t start = NowNs();
    for (unsigned m = 0; m < kMotors; ++m)
        Check(_SM_Move(0, m, 2500), "move refused");
    Check(WaitRest(0, kMotors, 60000), "the motors did not come to rest");
    const int64_t stop = NowNs();
    std::vector<int64_t> reported;
    for (unsigned m = 0; m < kMotors; ++m)
        reported.push_back(Pos(0, m));
    Pump(300);
    int64_t last = 0, worst = 0, idle = 0, polls = 0;
    // Only modem-status polls (0x05) are used. A gap counts as running when it ends after start
    // and begins before stop. A gap that begins before start counts as at rest. Example: polls at
    // start−100 ms and start+150 ms give a 250 ms running gap.
    for (const ControlRecord &c : chip->Controls()) {
        if (c.req != 0x05)
            continue;
        if (last && c.ns > start && last < stop)
            worst = std::max(worst, c.ns - last), ++polls;
        else if (last && last < start)
            idle = std::max(idle, c.ns - last);
        last = c.ns;
    }
    _CloseAllDevices();
    Decoded d = Decode(chip->Received());
    std::string text = "motors ran " + std::to_string((stop - start) / 1000000) + " ms; status polls at rest every " +
                       std::to_string(idle / 1000000) + " ms at most, while running " + std::to_string(polls) +
                       " with the longest gap " + std::to_string(worst / 1000000) + " ms; positions/steps received:";
    bool same = true;
    for (unsigned m = 0; m < kMotors; ++m) {
        // Motor m has address m+1, so its steps are found under kChannelCode[m + 1].
        text += " " + std::to_string(reported[m]) + "/" + std::to_string(d.position[kChannelCode[m + 1]]);
        same &= reported[m] == d.position[kChannelCode[m + 1]];
    }
    Note(text);
    Check(d.fault.empty(), "pin bytes: " + d.fault);
    Check(idle > 0, "no status query at rest (no watchdog)");
    // Either a poll came after the motors stopped, or at least one running gap was measured.
    Check(last > stop || worst > 0, "no status query while the motors ran");
    Check(worst <= kBoundMs * 1000000, "the status query came " + std::to_string(worst / 1000000) +
                                           " ms after the one before (bound " + std::to_string(kBoundMs) + " ms)");
    Check(same, "steps were lost");
}

// 25 unplug/replug cycles: the board comes back each time, and no thread or
// descriptor is left over.
void CaseCycles()
{
    auto chip = MakeChip("b1", 0, {.serial = "KX0009"});
    Discover(1);
    AddMotors(0, 1);
    // The pause lets the library's threads and descriptors settle before the baseline counts are
    // taken.
    Pump(300);
    const unsigned threads = Threads(), fds = Descriptors();
    int back = 0;
    for (int i = 0; i < 25; ++i) {
        chip->Unplug();
        // Waits up to 3 s for the library to notice the loss. The result is not checked; the
        // replug that follows is what is judged.
        WaitFor([] { return !_CheckDeviceConnection(0); }, 3000);
        const size_t mark = chip->Controls().size();
        chip->Replug();
        const bool ok = WaitFor(
            [&] {
                for (const ControlRecord &c : chip->Controls(mark))
                    if (c.req == 0x0B && c.value == 0x01FF)
                        return _CheckDeviceConnection(0);
                return false;
            },
            10000);
        // A reopen is recognised by a new bitmode(01ff) request and then the connection check, the
        // same test the unplug case uses. Each success adds 1.
        back += ok;
    }
    // The pause gives threads that end after the last reopen time to exit before counting.
    Pump(500);
    const unsigned threadsAfter = Threads(), fdsAfter = Descriptors();
    Check(_SM_Move(0, 0, 20) && WaitRest(0, 1, 10000), "the board does not move after the cycles");
    _CloseAllDevices();
    Note("reopened " + std::to_string(back) + "/25; threads " + std::to_string(threads) + " -> " +
         std::to_string(threadsAfter) + ", descriptors " + std::to_string(fds) + " -> " + std::to_string(fdsAfter));
    Check(back == 25, "the board did not come back every time");
    Check(threadsAfter == threads, "threads leaked");
    Check(fdsAfter == fds, "descriptors leaked");
}

struct Case {
    const char *name;
    // Tells main whether to create a QCoreApplication before the case runs. Pump then processes
    // its events.
    bool qt;   // runs with a Qt application object (the boards get watchdogs)
    std::function<void()> run;
};
const std::vector<Case> &Cases()
{
    // Built once and shared by "list" and by the lookup in main, so both see the same names in the
    // same order.
    static const std::vector<Case> cases = {
        {"open", false, CaseOpen},
        {"move", false, CaseMove},
        {"rename", false, CaseRename},
        {"second", false, CaseSecond},
        {"unplug", false, [] { CaseUnplug(false); }},
        {"unplug-qt", true, [] { CaseUnplug(true); }},
        {"late", false, [] { CaseLate(false); }},
        {"late-udevd", false, [] { CaseLate(true); }},
        {"foreign", false, [] { CaseForeign(0, 1); }},
        {"foreign-swapped", false, [] { CaseForeign(1, 0); }},
        {"slow", true, CaseSlow},
        {"cycles", true, CaseCycles},
    };
    return cases;
}

}   // namespace

int main(int argc, char **argv)
{
    // Line buffering sends each Note and result line through a pipe as soon as it is complete.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) > 0)
        g_self = std::string(exe).substr(0, std::string(exe).rfind('/'));
    if (argc < 2) {
        std::fprintf(stderr, "usage: kx_usb_client CASE | list\n");
        return 2;
    }
    g_case = argv[1];
    if (g_case == "list") {
        for (const Case &c : Cases())
            std::printf("%s\n", c.name);
        return 0;
    }
    // This is the child that CaseSecond starts. It runs without a Qt object and prints no KXRESULT
    // line; its exit status is the answer.
    if (g_case == "second-child")
        return SecondChild();
    for (const Case &c : Cases()) {
        if (g_case != c.name)
            continue;
        std::unique_ptr<QCoreApplication> app;
        if (c.qt)
            app = std::make_unique<QCoreApplication>(argc, argv);
        const int64_t start = NowNs();
        std::string why;
        try {
            // FreshConfig runs inside the try, so a failed chdir is reported as FAIL rather than
            // ending the program.
            FreshConfig();
            c.run();
        } catch (const Failure &f) {
            why = f.why;
        }
        // Runs on both pass and fail. By then the case's chips have already been destroyed as its
        // locals went out of scope.
        _CloseAllDevices();
        const long ms = long((NowNs() - start) / 1000000);
        if (why.empty())
            std::printf("KXRESULT %s PASS (%ld ms)\n", c.name, ms);
        else
            std::printf("KXRESULT %s FAIL %s (%ld ms)\n", c.name, why.c_str(), ms);
        // Exit status 0 means pass and 1 means fail. Status 2 is left for usage errors and unknown
        // case names.
        return why.empty() ? 0 : 1;
    }
    std::fprintf(stderr, "kx_usb_client: no case %s\n", g_case.c_str());
    return 2;
}
