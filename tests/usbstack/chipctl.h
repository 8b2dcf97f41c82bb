// chipctl.h - what the emulated FTDI chip (ftdi_gadget) and the stage's client
// (usb_client) share inside the guest: where a chip's configfs gadget and its
// records live, and the record formats.
//
// A chip named N is the configfs gadget /sys/kernel/config/usb_gadget/N with
// one FunctionFS function, bound to one dummy_hcd gadget controller (its UDC).
// Its records are files in /run/kx/N:
//   out.bin     every bulk OUT read: {int64 CLOCK_MONOTONIC ns, uint32 length}
//               then the bytes, in arrival order;
//   ctrl.log    one line per vendor control request:
//               "<ns> <bmRequestType> <bRequest> <wValue> <wIndex> <wLength>"
//               (hex but ns), and "<ns> EVENT <name>" lines for FunctionFS
//               events (BIND, ENABLE, DISABLE, UNBIND...);
//   eeprom.bin  the EEPROM image as it is now (rewritten on every change);
//   ready       made once the chip's descriptors are written and it is bound.
#pragma once

#include <string>

namespace chipctl {

inline const char *kConfigfs = "/sys/kernel/config/usb_gadget";
inline const char *kRecords = "/run/kx";

inline std::string GadgetDir(const std::string &name) { return std::string(kConfigfs) + "/" + name; }
inline std::string RecordDir(const std::string &name) { return std::string(kRecords) + "/" + name; }
inline std::string FfsMount(const std::string &name) { return "/dev/ffs-" + name; }

}   // namespace chipctl
