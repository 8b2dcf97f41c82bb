// ftdi_gadget.cpp - an FTDI FT232R chip made of a Linux USB gadget, for the
// real-kernel USB stage: a configfs gadget with one FunctionFS function, bound
// to a dummy_hcd gadget controller, so the guest's own USB core, usbfs,
// ftdi_sio and libusb see a chip on a bus.
//
//   ftdi_gadget NAME UDC DESCRIPTION [--serial S] [--slow-us N]
//
// What it answers: the device and string descriptors of an FT232R (vendor
// 0x0403, product 0x6001, bcdDevice 0x0600; an empty serial string without
// --serial: a configfs gadget always gives the serial string an index, so
// "no serial" here is the string "", which libftdi1 and the library read as
// they read a chip without a serial string), the vendor requests libftdi1 sends (reset, modem control, flow
// control, baud rate, line data, modem status, event/error characters,
// latency timer, bit mode, pin read, EEPROM read, write and erase) with a
// 128-byte EEPROM image programmed as libftdi1 programs an FT232R, 2-byte
// status packets on bulk IN, and every bulk OUT byte recorded with its time
// (chipctl.h). --slow-us answers each bulk OUT packet that late (the chip
// taking bytes slowly). The client unplugs and replugs the chip by unbinding
// and binding its UDC; this program keeps running across that. SIGTERM
// unbinds and ends it (the client then removes the configfs gadget).
//
// The FT232R's internal EEPROM takes a write only after the latency timer was
// set to 0x77, and commits two words (an even word, then the odd one) at a
// time, as libftdi1's writer expects.
#include <fcntl.h>
#include <libftdi1/ftdi.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chipctl.h"

namespace {

std::string g_name, g_udc, g_description, g_serial;
bool g_hasSerial = false;
int g_slowUs = 0;
std::string g_dir;   // records

std::mutex g_lock;   // the chip state below and the record files
std::vector<uint16_t> g_words(64, 0xFFFF);
uint8_t g_latency = 16, g_bitMask = 0, g_bitMode = 0;
int g_latched = -1;
uint16_t g_latchedValue = 0;
uint8_t g_lastPins = 0;
int g_ctrlFd = -1, g_outFd = -1;
std::atomic<bool> g_stopping{false};

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void Die(const std::string &what)
{
    std::fprintf(stderr, "ftdi_gadget %s: %s: %s\n", g_name.c_str(), what.c_str(), std::strerror(errno));
    std::exit(2);
}

void WriteFile(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        Die("open " + path);
    if (write(fd, text.data(), text.size()) != ssize_t(text.size()))
        Die("write " + path);
    close(fd);
}

void MakeDir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) < 0 && errno != EEXIST)
        Die("mkdir " + path);
}

void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char *fmt, ...)
{
    char line[256];
    int n = std::snprintf(line, sizeof line, "%lld ", (long long)NowNs());
    va_list ap;
    va_start(ap, fmt);
    n += std::vsnprintf(line + n, sizeof line - size_t(n) - 1, fmt, ap);
    va_end(ap);
    line[n++] = '\n';
    std::lock_guard<std::mutex> lock(g_lock);
    if (write(g_ctrlFd, line, size_t(n)) < 0) {
    }
}

// Rewrites eeprom.bin; with g_lock held.
void SaveEeprom()
{
    uint8_t image[128];
    for (size_t w = 0; w < 64; ++w) {
        image[2 * w] = uint8_t(g_words[w]);
        image[2 * w + 1] = uint8_t(g_words[w] >> 8);
    }
    const std::string tmp = g_dir + "/eeprom.tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, image, sizeof image) != ssize_t(sizeof image))
        Die("write " + tmp);
    close(fd);
    rename(tmp.c_str(), (g_dir + "/eeprom.bin").c_str());
}

// The image libftdi1's own builder makes for an FT232R with these strings.
void ProgramEeprom()
{
    ftdi_context *f = ftdi_new();
    if (!f)
        Die("ftdi_new");
    f->type = TYPE_R;
    f->usb_dev = reinterpret_cast<libusb_device_handle *>(0x10);   // the builder only checks it is set
    std::string m = "FTDI", p = g_description, s = g_serial;
    ftdi_eeprom_initdefaults(f, m.data(), p.data(), g_hasSerial ? s.data() : nullptr);
    uint8_t image[256] = {};
    if (ftdi_eeprom_build(f) < 0)
        Die("ftdi_eeprom_build");
    ftdi_get_eeprom_buf(f, image, 256);
    f->usb_dev = nullptr;
    ftdi_free(f);
    for (size_t w = 0; w < 64; ++w)
        g_words[w] = uint16_t(image[2 * w] | image[2 * w + 1] << 8);
    std::lock_guard<std::mutex> lock(g_lock);
    SaveEeprom();
}

// ---- Descriptors ------------------------------------------------------------

struct __attribute__((packed)) Endpoints {
    usb_interface_descriptor intf;
    usb_endpoint_descriptor_no_audio in, out;
};

struct __attribute__((packed)) Descriptors {
    usb_functionfs_descs_head_v2 header;
    uint32_t fsCount, hsCount;
    Endpoints fs, hs;
};

Endpoints MakeEndpoints(uint16_t packet)
{
    Endpoints e{};
    e.intf.bLength = sizeof e.intf;
    e.intf.bDescriptorType = USB_DT_INTERFACE;
    e.intf.bNumEndpoints = 2;
    e.intf.bInterfaceClass = 0xFF;
    e.intf.bInterfaceSubClass = 0xFF;
    e.intf.bInterfaceProtocol = 0xFF;
    e.intf.iInterface = 1;
    e.in.bLength = sizeof e.in;
    e.in.bDescriptorType = USB_DT_ENDPOINT;
    e.in.bEndpointAddress = 1 | USB_DIR_IN;   // the FT232R's 0x81
    e.in.bmAttributes = USB_ENDPOINT_XFER_BULK;
    e.in.wMaxPacketSize = packet;
    e.out = e.in;
    e.out.bEndpointAddress = 2 | USB_DIR_OUT;   // and 0x02
    return e;
}

void WriteDescriptors(int ep0)
{
    Descriptors d{};
    d.header.magic = FUNCTIONFS_DESCRIPTORS_MAGIC_V2;
    d.header.length = sizeof d;
    // Device-recipient vendor requests (all of FTDI's) reach a function only
    // with ALL_CTRL_RECIP.
    d.header.flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP;
    d.fsCount = d.hsCount = 3;
    d.fs = MakeEndpoints(64);
    d.hs = MakeEndpoints(512);
    if (write(ep0, &d, sizeof d) != ssize_t(sizeof d))
        Die("FunctionFS descriptors");
    const char text[] = "FT232R USB UART";
    struct __attribute__((packed)) {
        usb_functionfs_strings_head head;
        uint16_t lang;
        char str[sizeof text];
    } s{};
    s.head.magic = FUNCTIONFS_STRINGS_MAGIC;
    s.head.length = sizeof s;
    s.head.str_count = 1;
    s.head.lang_count = 1;
    s.lang = 0x0409;
    std::memcpy(s.str, text, sizeof text);
    if (write(ep0, &s, sizeof s) != ssize_t(sizeof s))
        Die("FunctionFS strings");
}

// ---- ep0: the vendor requests ---------------------------------------------

std::atomic<int> g_ep0{-1};

void Reply(int ep0, const void *data, size_t n)
{
    // EIDRM: the host cancelled this setup (a newer one came); not a fault.
    if (write(ep0, data, n) < 0 && errno != EIDRM)
        Log("EVENT reply-failed %d", errno);
}
void Ack(int ep0)
{
    if (read(ep0, nullptr, 0) < 0 && errno != EIDRM)
        Log("EVENT ack-failed %d", errno);
}
void Stall(int ep0, bool in)
{
    // The wrong direction stalls the request.
    if (in) {
        if (read(ep0, nullptr, 0) < 0) {
        }
    } else if (write(ep0, nullptr, 0) < 0) {
    }
}

void Setup(int ep0, const usb_ctrlrequest &rq)
{
    const uint8_t rt = rq.bRequestType, req = rq.bRequest;
    const uint16_t value = rq.wValue, index = rq.wIndex, length = rq.wLength;
    const bool in = (rt & USB_DIR_IN) != 0;
    Log("%02x %02x %04x %04x %04x", rt, req, value, index, length);
    if ((rt & USB_TYPE_MASK) != USB_TYPE_VENDOR) {
        Stall(ep0, in);
        return;
    }
    uint8_t data[2] = {};
    size_t n = 0;
    bool ok = true;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!in) {
            switch (req) {
            case SIO_RESET_REQUEST:
                if (value == SIO_RESET_SIO)
                    g_bitMode = 0;   // as the library's emulated chips: a reset leaves bit-bang mode
                break;
            case SIO_SET_MODEM_CTRL_REQUEST:
            case SIO_SET_FLOW_CTRL_REQUEST:
            case SIO_SET_BAUDRATE_REQUEST:
            case SIO_SET_DATA_REQUEST:
            case SIO_SET_EVENT_CHAR_REQUEST:
            case SIO_SET_ERROR_CHAR_REQUEST: break;
            case SIO_SET_LATENCY_TIMER_REQUEST: g_latency = uint8_t(value); break;
            case SIO_SET_BITMODE_REQUEST:
                g_bitMask = uint8_t(value);
                g_bitMode = uint8_t(value >> 8);
                break;
            case SIO_WRITE_EEPROM_REQUEST: {
                const int at = index % 64;
                if (g_latency != 0x77)
                    break;   // locked
                if (at % 2 == 0) {
                    g_latched = at;
                    g_latchedValue = value;
                } else if (g_latched == at - 1) {
                    g_words[size_t(at - 1)] = g_latchedValue;
                    g_words[size_t(at)] = value;
                    g_latched = -1;
                    SaveEeprom();
                }
                break;
            }
            case SIO_ERASE_EEPROM_REQUEST:
                std::fill(g_words.begin(), g_words.end(), 0xFFFF);
                SaveEeprom();
                break;
            default: ok = false;
            }
        } else {
            switch (req) {
            case SIO_POLL_MODEM_STATUS_REQUEST:
                data[0] = 0x01;   // idle line
                data[1] = 0x60;   // transmitter empty
                n = 2;
                break;
            case SIO_GET_LATENCY_TIMER_REQUEST:
                data[0] = g_latency;
                n = 1;
                break;
            case SIO_READ_PINS_REQUEST:
                data[0] = g_lastPins;
                n = 1;
                break;
            case SIO_READ_EEPROM_REQUEST:
                data[0] = uint8_t(g_words[index % 64]);
                data[1] = uint8_t(g_words[index % 64] >> 8);
                n = 2;
                break;
            default: ok = false;
            }
        }
    }
    if (!ok)
        Stall(ep0, in);
    else if (in)
        Reply(ep0, data, n < length ? n : length);
    else
        Ack(ep0);
}

void Ep0Main(int ep0)
{
    static const char *const names[] = {"BIND", "UNBIND", "ENABLE", "DISABLE", "SETUP", "SUSPEND", "RESUME"};
    for (;;) {
        usb_functionfs_event ev[4];
        const ssize_t r = read(ep0, ev, sizeof ev);
        if (r < 0) {
            if (errno == EINTR || errno == EIDRM)
                continue;
            if (g_stopping)
                return;
            Log("EVENT ep0-read-failed %d", errno);
            usleep(10000);
            continue;
        }
        for (size_t i = 0; i < size_t(r) / sizeof ev[0]; ++i) {
            if (ev[i].type == FUNCTIONFS_SETUP)
                Setup(ep0, ev[i].u.setup);
            else if (ev[i].type < sizeof names / sizeof names[0])
                Log("EVENT %s", names[ev[i].type]);
        }
    }
}

// ---- Bulk endpoints -----------------------------------------------------------

// Status packets as the chip sends them when it has no data: modem and line
// status, every latency period.
void InMain(int fd)
{
    const uint8_t status[2] = {0x01, 0x60};
    for (;;) {
        if (write(fd, status, sizeof status) < 0) {
            usleep(5000);   // not configured (unplugged): wait for the host again
            continue;
        }
        uint8_t latency;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            latency = g_latency;
        }
        usleep(useconds_t(latency ? latency : 1) * 1000);
    }
}

// Every bulk OUT packet (64 bytes at most: the FT232R takes packets, and a
// transfer of whole packets has no zero-length end), recorded with its time.
void OutMain(int fd)
{
    uint8_t buf[12 + 64];
    for (;;) {
        if (g_slowUs > 0)
            usleep(useconds_t(g_slowUs));
        const ssize_t n = read(fd, buf + 12, 64);
        if (n <= 0) {
            usleep(2000);
            continue;
        }
        const int64_t ns = NowNs();
        const uint32_t len = uint32_t(n);
        std::memcpy(buf, &ns, 8);
        std::memcpy(buf + 8, &len, 4);
        std::lock_guard<std::mutex> lock(g_lock);
        g_lastPins = buf[12 + n - 1];
        if (write(g_outFd, buf, size_t(12 + n)) < 0) {
        }
    }
}

// ---- Setup ------------------------------------------------------------------

void MakeGadget()
{
    const std::string g = chipctl::GadgetDir(g_name);
    MakeDir(g);
    WriteFile(g + "/idVendor", "0x0403");
    WriteFile(g + "/idProduct", "0x6001");
    WriteFile(g + "/bcdDevice", "0x0600");
    WriteFile(g + "/bcdUSB", "0x0200");
    MakeDir(g + "/strings/0x409");
    WriteFile(g + "/strings/0x409/manufacturer", "FTDI");
    WriteFile(g + "/strings/0x409/product", g_description);
    if (g_hasSerial)
        WriteFile(g + "/strings/0x409/serialnumber", g_serial);
    MakeDir(g + "/configs/c.1");
    WriteFile(g + "/configs/c.1/MaxPower", "90");
    MakeDir(g + "/functions/ffs." + g_name);
    if (symlink((g + "/functions/ffs." + g_name).c_str(), (g + "/configs/c.1/ffs." + g_name).c_str()) < 0 &&
        errno != EEXIST)
        Die("link the function");
    const std::string mnt = chipctl::FfsMount(g_name);
    MakeDir(mnt);
    if (mount(g_name.c_str(), mnt.c_str(), "functionfs", 0, nullptr) < 0)
        Die("mount functionfs");
}

}   // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: ftdi_gadget NAME UDC DESCRIPTION [--serial S] [--slow-us N]\n");
        return 2;
    }
    g_name = argv[1];
    g_udc = argv[2];
    g_description = argv[3];
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--serial" && i + 1 < argc) {
            g_serial = argv[++i];
            g_hasSerial = true;
        } else if (a == "--slow-us" && i + 1 < argc) {
            g_slowUs = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "ftdi_gadget: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);   // every thread: only sigwait below takes them

    g_dir = chipctl::RecordDir(g_name);
    mkdir(chipctl::kRecords, 0755);
    MakeDir(g_dir);
    g_ctrlFd = open((g_dir + "/ctrl.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    g_outFd = open((g_dir + "/out.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_ctrlFd < 0 || g_outFd < 0)
        Die("record files");
    ProgramEeprom();
    MakeGadget();
    const std::string mnt = chipctl::FfsMount(g_name);
    const int ep0 = open((mnt + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (ep0 < 0)
        Die("open ep0");
    WriteDescriptors(ep0);
    const int in = open((mnt + "/ep1").c_str(), O_RDWR | O_CLOEXEC);
    const int out = open((mnt + "/ep2").c_str(), O_RDWR | O_CLOEXEC);
    if (in < 0 || out < 0)
        Die("open the bulk endpoints");
    std::thread(Ep0Main, ep0).detach();
    std::thread(InMain, in).detach();
    std::thread(OutMain, out).detach();
    WriteFile(chipctl::GadgetDir(g_name) + "/UDC", g_udc);
    close(open((g_dir + "/ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));

    int sig = 0;
    sigwait(&set, &sig);
    g_stopping = true;
    const int fd = open((chipctl::GadgetDir(g_name) + "/UDC").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (write(fd, "\n", 1) < 0) {
        }
        close(fd);
    }
    _exit(0);
}
