/*
 * Turns the options of `vantrel boot` into a sim::Scenario, the simulated machine's starting state
 * and faults, and a RunChoices, what to run and what to print. One static table gives each option
 * its name, value form, help and an apply function. AddBootOptions registers the table with CLI11,
 * which calls apply as it meets each option; apply checks the value and stores it, or throws
 * UsageError. CheckChoices belongs after the parse, because it compares two options that may come
 * in either order.
 */
#include "Options.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <memory>

#include "BoardFile.h"
#include "Host/Text.h"
#include "Hw/Cmos.h"
#include "HostModule.h"
#include "Platform.h"
#include "Session.h"

namespace vantrel::cli {

using namespace vantrel::runner;

// The constant name of a status, from its printed name: "Device Error" is
// EFI_DEVICE_ERROR, "Warning Stale Data" EFI_WARN_STALE_DATA.
static std::string ConstantName(uint64_t status) {
  std::string printed = sim::StatusName(status), out = "EFI_";
  // rfind(x, 0) == 0 is a prefix test. The eight characters cut are "Warning " with its space, so
  // "Warning Stale Data" goes on as "Stale Data" behind EFI_WARN_.
  if (printed.rfind("Warning ", 0) == 0) out += "WARN_", printed = printed.substr(8);
  // Without this case the space would become an underscore and give EFI_TIME_OUT instead of
  // EFI_TIMEOUT.
  if (printed == "Time out") printed = "Timeout";
  for (char c : printed) out += c == ' ' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Every status the module can be given by name, the values "%r" names (reserved codes left out).
static std::vector<uint64_t> NamedStatuses() {
  std::vector<uint64_t> out;
  // Success and the warnings have bit 63 clear. The errors of the next loop are small numbers with
  // bit 63 set: Device Error is 7 with that bit, 0x8000000000000007.
  for (uint64_t n = 0; n <= 7; ++n) out.push_back(n);
  for (uint64_t n = 1; n <= 35; ++n)
    if (sim::StatusName(n | (1ull << 63)).rfind("Reserved", 0) != 0) out.push_back(n | (1ull << 63));
  return out;
}

// A status by its printed name ("Device Error"), its constant name (EFI_DEVICE_ERROR)
// or its value.
uint64_t ParseStatus(const std::string &text) {
  // Brings all spellings to one form, without case, spaces, underscores or hyphens.
  // EFI_WARN_STALE_DATA becomes efiwarnstaledata, then warnstaledata, then warningstaledata, which
  // is also what "Warning Stale Data" gives.
  auto normal = [](std::string s) {
    std::string out;
    for (char c : s)
      if (c != ' ' && c != '_' && c != '-') out += char(std::tolower(static_cast<unsigned char>(c)));
    if (out.rfind("efi", 0) == 0) out = out.substr(3);
    // The second test leaves a name alone that already says "warning"; otherwise warningstaledata
    // would turn into warningingstaledata and match nothing.
    if (out.rfind("warn", 0) == 0 && out.rfind("warning", 0) != 0) out = "warning" + out.substr(4);
    return out;
  };
  const std::string wanted = normal(text);
  for (uint64_t status : NamedStatuses())
    if (normal(sim::StatusName(status)) == wanted) return status;
  // Reached only when no name matched. A number must begin with a digit, which the 0x form does
  // too, and it need not be one of the named statuses: the limit is the full 64 bits.
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) return ParseNumber(text, ~0ull, "status");
  std::string names;
  for (uint64_t status : NamedStatuses()) names += (names.empty() ? "" : ", ") + ConstantName(status);
  throw UsageError("unknown status name '" + text + "'; valid names: " + names +
                   ", or a number such as 0x8000000000000007");
}

// Cuts at the first '=', so the value may contain more of them. Either half can come back empty,
// which is left to the caller's own check of that half.
static std::pair<std::string, std::string> SplitPair(const std::string &v, const std::string &what) {
  auto eq = v.find('=');
  if (eq == std::string::npos) throw UsageError(what + ": expected NAME=VALUE, got '" + v + "'");
  return {v.substr(0, eq), v.substr(eq + 1)};
}

// A UART's starting state: comma-separated absent, programmed, lcr=V, divisor=N,
// stuck, iir=BITS (lcr= and divisor= imply programmed).
static void ApplyUart(sim::UartSetup &u, const std::string &value, const std::string &what) {
  // Items set fields and clear none, so they combine in any order, and of two lcr= items the later
  // one holds. A field that no item names keeps the value it had.
  for (const std::string &item : host::SplitList(value)) {
    if (item == "absent") {
      u.absent = true;
    } else if (item == "programmed") {
      u.preprogrammed = true;
    } else if (item == "stuck") {
      u.stuck_transmitter = true;
    } else if (item.rfind("lcr=", 0) == 0) {
      u.preprogrammed = true;
      u.lcr = uint8_t(ParseNumber(item.substr(4), 0xFF, what + " lcr"));
    } else if (item.rfind("divisor=", 0) == 0) {
      u.preprogrammed = true;
      // 0xFFFF is the most that the two divisor latch bytes, DLL and DLM, can hold.
      u.divisor = uint16_t(ParseNumber(item.substr(8), 0xFFFF, what + " divisor"));
    } else if (item.rfind("iir=", 0) == 0) {
      // Only bits 7..6 are kept, so 0xC1 counts as 0xC0. Unlike lcr= and divisor=, this item does
      // not mark the UART as programmed.
      u.iir_fifo_bits = uint8_t(ParseNumber(item.substr(4), 0xFF, what + " iir") & 0xC0);
    } else {
      throw UsageError(what + ": unknown setting '" + item +
                       "' (absent, programmed, lcr=V, divisor=N, stuck, iir=0x00|0x80|0xC0; see --help)");
    }
  }
}

// A HOB list setting: none (no list published), no-frequency (a list without the
// performance-counter frequency HOB) or the frequency the HOB carries.
static void ApplyHobList(sim::HobListSetup &setup, const std::string &v, const std::string &what) {
  // Writes only the fields that the setting decides. The entry count, the damage and the table
  // state belong to other options and stay untouched, so --hob and --hob-damage can come in either
  // order.
  if (v == "none") {
    setup.present = false;
  } else if (v == "no-frequency") {
    setup.present = true;
    setup.frequency_hob = false;
  } else {
    setup.present = true;
    setup.frequency_hob = true;
    // A misspelt word such as "non" ends up here as well, so the text handed to ParseNumber names
    // the two words along with the number.
    setup.frequency = ParseNumber(v, ~0ull, what + " (none, no-frequency or a frequency in Hz)");
  }
}

// An empty path names no file: refused, rather than read as "no image" or "no dump".
static std::string NonEmptyPath(const std::string &v, const std::string &what) {
  if (v.empty()) throw UsageError(what + ": an empty path");
  return v;
}

// v when it is one of the kinds an option takes, else a usage error listing them.
static std::string OneOf(const std::string &v, const std::vector<std::string> &kinds, const std::string &what) {
  // The list is built during the search and used only if nothing matches. Three kinds read
  // "odd-length, over-end or no-end"; a single kind stands alone.
  std::string list;
  for (const auto &k : kinds) {
    if (v == k) return v;
    list += (list.empty() ? "" : k == kinds.back() ? " or " : ", ") + k;
  }
  throw UsageError(what + ": expected " + list + ", got '" + v + "'");
}

// Shared by --hob-damage and --smm-hob-damage, so both accept the same kinds.
static std::string HobDamage(const std::string &v, const std::string &what) {
  return OneOf(v, {"odd-length", "over-end", "no-end"}, what);
}

// The rates CMOS 0x6F selects, as text: "115200, 57600, 19200, 9600" (`last` before the last).
static std::string RateList(const std::string &last) {
  // With " or " as `last`, the text ends in "19200 or 9600", with no comma between the two.
  std::string out;
  for (size_t i = 0; i < std::size(CMOS_SERIAL_RATES); ++i)
    out += (i == 0 ? "" : i + 1 == std::size(CMOS_SERIAL_RATES) ? last : ", ") + std::to_string(CMOS_SERIAL_RATES[i]);
  return out;
}

// Builds the table on the first call and returns the same one from then on. The callbacks made by
// AddBootOptions keep references to its entries, so it has to stay static and unchanged.
const std::vector<Option> &Options() {
  // The table keeps a bare pointer into this string. It has to live as long as the table does; a
  // plain local would leave the pointer dangling after the first call.
  static const std::string cmos_rate_help =
      "0x6F: console rate, bits 2..1 select " + RateList(", ") + " bit/s (default 0x00)";
  static const std::string rate_help = "console rate, written to CMOS 0x6F: " + RateList(" or ");
  static const std::vector<Option> options = {
      {"--cmos",
       "INDEX=VALUE",
       "set a CMOS byte, e.g. --cmos 0x6F=0x06 (repeatable)",
       [](sim::Scenario &s, RunChoices &r, const std::string &v) {
         auto [i, b] = SplitPair(v, "--cmos");
         const uint8_t index = uint8_t(ParseNumber(i, 0x7F, "CMOS index"));
         // Compares the parsed index and not its text, so 0x6F and 111 count as the same byte.
         if (!r.cmos_set.insert(index).second) throw UsageError("--cmos: byte " + i + " is given twice");
         s.cmos[index] = uint8_t(ParseNumber(b, 0xFF, "CMOS value"));
       },
       true,
       {cmos_rate_help.c_str(),
        "0x7A..0x7D: console level, least significant byte first (default 0xFF each: every level)"}},
      {"--rate", "BITS", rate_help.c_str(),
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         // The match is on the decimal text, so a rate has to be spelled exactly as the list shows
         // it; a hexadecimal form is refused.
         for (size_t i = 0; i < std::size(CMOS_SERIAL_RATES); ++i)
           if (v == std::to_string(CMOS_SERIAL_RATES[i])) {
             // The position in the rate table is the code the byte holds: 9600 is entry 3, and 3
             // placed in bits 2..1 gives 0x06. The whole byte is replaced, so its other bits
             // become 0.
             s.cmos[CMOS_SERIAL_RATE] = uint8_t(i << CMOS_SERIAL_RATE_SHIFT);
             return;
           }
         throw UsageError("--rate: " + v + " is not one of " + RateList(", "));
       }},
      {"--console-level",
       "MASK",
       "console level, written to CMOS 0x7A..0x7D, e.g. 0x80000040",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         uint64_t level = ParseNumber(v, 0xFFFFFFFFu, "--console-level");
         // Least significant byte first: 0x80000040 puts 0x40 in 0x7A, 0 in 0x7B and 0x7C, and
         // 0x80 in 0x7D.
         for (int i = 0; i < 4; ++i) s.cmos[uint8_t(0x7A + i)] = uint8_t(level >> (8 * i));
       },
       false,
       {"bits: 0x80000000 ERROR, 0x00000040 INFO, 0x00400000 VERBOSE; a message goes to the console when its",
        "level shares a bit with the mask"}},
      {"--fail",
       "SERVICE[#N]=STATUS[,OUT][,served]",
       "make a firmware service return STATUS instead of doing its work (repeatable, once per service and call)",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         auto [key, value] = SplitPair(v, "--fail");
         // Without a '#', find returns npos and substr takes the whole key. Name and key then have
         // the same size, which is how the next check knows that no call number was given.
         const std::string name = key.substr(0, key.find('#'));
         sim::ServiceId id;
         if (!sim::FindService(name, id)) throw UsageError("--fail: no service named '" + name + "'");
         // The number starts one past the name, behind the '#'. It is parsed only to be checked;
         // the key keeps it as text.
         if (key.size() != name.size() && ParseNumber(key.substr(name.size() + 1), 1u << 20, "--fail call number") == 0)
           throw UsageError("--fail: calls are counted from 1");
         // The call number is part of the key, so a fault for a service's every call and another
         // for its call 2 can be given together.
         if (s.faults.count(key)) throw UsageError("--fail: " + key + " is given twice");
         const auto comma = value.find(',');
         // ParseStatus is not told which option it works for, so its error is thrown again with
         // the option's name in front.
         try {
           s.faults[key] = ParseStatus(value.substr(0, comma));
         } catch (const UsageError &e) {
           throw UsageError(std::string("--fail: ") + e.what());
         }
         // Walks the items behind the status; with no comma, `at` is npos and the loop does not
         // run. For "Device Error,32000,served" the commas are at 12 and 18, so the first item is
         // "32000" and the second, which runs to the end, is "served".
         for (size_t at = comma; at != std::string::npos;) {
           const size_t next = value.find(',', at + 1);
           const std::string item = value.substr(at + 1, next == std::string::npos ? next : next - at - 1);
           // "null" and 0 both store 0 as the out value. When no OUT is given, fault_outputs gets
           // no entry at all, which is not the same as an entry of 0.
           if (item == "served")
             s.faults_after_work.insert(key);
           else
             s.fault_outputs[key] = item == "null" ? 0 : ParseNumber(item, ~0ull, "--fail out value");
           at = next;
         }
       },
       true,
       {"SERVICE: as the trace names it, e.g. SmmInstallProtocolInterface, LocateProtocol, SmmBase2.GetSmstLocation",
        "#N: on the service's N-th call only (counted from 1); without it, on every call",
        "STATUS: a name (EFI_DEVICE_ERROR, \"Device Error\") or a value",
        "served: the service does its work first, then returns STATUS (and leaves OUT), e.g. SmmAllocatePool=1,served",
        "OUT: null or a number the service leaves in its out pointer, e.g. SmmAccess2.GetCapabilities#2=Device "
        "Error,32000",
        "a service the module never calls changes nothing, and the report ends with a note saying so"}},
      {"--sio",
       "STATE",
       "Super I/O logical devices 3 (primary 0x3F8) and 2 (secondary 0x2F8) at start",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         // Both devices start out inactive, so "inactive" needs no branch of its own; the last
         // test only keeps the word away from ParseNumber.
         s.sio_device3_active = s.sio_device2_active = 0;
         s.sio_absent = false;
         if (v == "primary") {
           s.sio_device3_active = 1;
         } else if (v == "secondary") {
           s.sio_device2_active = 1;
         } else if (v == "both") {
           s.sio_device3_active = s.sio_device2_active = 1;
         } else if (v == "absent") {
           s.sio_absent = true;
         } else if (v != "inactive") {
           // Both devices get the same raw byte. A value such as 0x02 is stored as given, although
           // only 1 counts as active.
           s.sio_device3_active = s.sio_device2_active = uint8_t(ParseNumber(v, 0xFF, "--sio"));
         }
       },
       false,
       {"inactive   both devices inactive: the module routes both UARTs (default)",
        "primary    only device 3 (primary 0x3F8) already active",
        "secondary  only device 2 (secondary 0x2F8) already active",
        "both       both already active: the module leaves the chip alone",
        "absent     no Super I/O chip: ports 0x4E/0x4F read 0xFF",
        "VALUE      this activate-register value for both devices (only 1 counts as active)"}},
      {"--primary",
       "STATE",
       "the primary UART, 0x3F8: its state at start, comma-separated settings",
       [](sim::Scenario &s, RunChoices &, const std::string &v) { ApplyUart(s.uart[0], v, "--primary"); },
       false,
       {"absent      no device at the ports: every register reads 0xFF",
        "programmed  an earlier phase left it set up: 8N1 (LCR 0x03), divisor 1, FIFOs on",
        "lcr=V       programmed, with this line control register (e.g. 0x43: 8N1 with break)",
        "divisor=N   programmed, with this divisor (115200 / N bit/s; 0 stops the baud clock)",
        "stuck       the transmitter never drains: LSR never reports it empty",
        "iir=BITS    IIR bits 7..6 read as given: 0xC0 FIFOs on, 0x80 the unusable state, 0x00 FIFOs off"}},
      {"--secondary", "STATE", "the secondary UART, 0x2F8: settings as for --primary",
       [](sim::Scenario &s, RunChoices &, const std::string &v) { ApplyUart(s.uart[1], v, "--secondary"); }},
      {"--platform-mode",
       "N",
       "platform mode byte, PCI 00:00.0 register 0xFC (default 0)",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         s.platform_mode = uint8_t(ParseNumber(v, 0xFF, "--platform-mode"));
       },
       false,
       {"4      FIFO reset mode: the primary's FIFOs are reset before each message, output needs IIR bits 11",
        "other  normal output"}},
      {"--interrupts", "on|off", "interrupt flag when the module starts (default on)",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         if (v != "on" && v != "off") throw UsageError("--interrupts: expected on or off, got '" + v + "'");
         s.interrupts_enabled = v == "on";
       }},
      {"--tsc-hz", "HZ", "rate of the simulated time-stamp counter (default 2400000000)",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         s.tsc_hz = ParseNumber(v, 10'000'000'000ull, "--tsc-hz");
       }},
      {"--smram-ranges", "N", "number of SMRAM ranges SMM Access2 reports (1..4)",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         // The last argument is the lower bound, so 0 ranges is refused.
         s.smram_ranges = int(ParseNumber(v, 4, "--smram-ranges", 1));
       }},
      {"--hob",
       "none|no-frequency|HZ",
       "the HOB list in the UEFI configuration table",
       [](sim::Scenario &s, RunChoices &, const std::string &v) { ApplyHobList(s.uefi_hobs, v, "--hob"); },
       false,
       {"none          no HOB list at all", "no-frequency  a HOB list without the frequency HOB: the module measures",
        "HZ            a HOB list whose frequency HOB carries HZ (default 2400000000)"}},
      {"--smm-hob", "none|no-frequency|HZ",
       "the HOB list in the SMM configuration table, taken at End of DXE (values as for --hob)",
       [](sim::Scenario &s, RunChoices &, const std::string &v) { ApplyHobList(s.smm_hobs, v, "--smm-hob"); }},
      {"--hob-entries", "N",
       "HOB list entries in the UEFI configuration table: 0, 1 or 2 (the second names another list)",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         s.uefi_hobs.table_entries = int(ParseNumber(v, 2, "--hob-entries"));
       }},
      {"--smm-hob-entries", "N", "HOB list entries in the SMM configuration table: 0, 1 or 2",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         s.smm_hobs.table_entries = int(ParseNumber(v, 2, "--smm-hob-entries"));
       }},
      {"--pm-timer-start", "COUNT",
       "ACPI PM timer count at time 0 (24 bits), e.g. 0xFFF000 to wrap during the measurement",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         // 0xFFFFFF is the highest 24-bit count. Started at 0xFFF000, the timer wraps after 0x1000
         // counts, about 1.1 ms at the ACPI timer's 3.579545 MHz.
         s.pm_timer_start = uint32_t(ParseNumber(v, 0xFFFFFF, "--pm-timer-start"));
       }},
      {"--hob-damage",
       "KIND",
       "damage the boot-time HOB list",
       [](sim::Scenario &s, RunChoices &, const std::string &v) { s.uefi_hobs.damage = HobDamage(v, "--hob-damage"); },
       false,
       {"odd-length  a HOB whose length is not a multiple of 8",
        "over-end    a HOB length that jumps over the rest of the list and its end HOB",
        "no-end      no end HOB: the list ends where its memory does"}},
      {"--smm-hob-damage", "KIND",
       "damage the SMM HOB list, which then ends at the end of SMRAM (kinds as for --hob-damage)",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         s.smm_hobs.damage = HobDamage(v, "--smm-hob-damage");
       }},
      {"--smm-hob-outside-smram", nullptr, "the SMM configuration table's HOB list lies in boot memory, not in SMRAM",
       [](sim::Scenario &s, RunChoices &, const std::string &) { s.smm_hobs.outside_smram = true; }},
      {"--pm-timer-stuck", "VALUE", "the ACPI PM timer does not count: port 0x508 always reads VALUE, e.g. 0xFFFFFFFF",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         // Takes all 32 bits, not just the 24 of a count, because this is the value the port reads
         // as.
         s.pm_timer_stuck = uint32_t(ParseNumber(v, 0xFFFFFFFFu, "--pm-timer-stuck"));
       }},
      {"--pm-timer-fault",
       "KIND",
       "the ACPI PM timer counts, but never so that a measurement ends",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         s.pm_timer_fault = OneOf(v, {"flicker", "wrap", "backwards"}, "--pm-timer-fault");
       },
       false,
       {"flicker    each read alternates between two counts", "wrap       the count wraps after 0xFF",
        "backwards  the count runs down"}},
      {"--hob-table", "null", "the UEFI configuration table pointer is NULL, its entry count kept",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         s.uefi_hobs.table = OneOf(v, {"null"}, "--hob-table");
       }},
      {"--smm-table",
       "KIND",
       "the SMM configuration table is broken",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         s.smm_hobs.table = OneOf(v, {"null", "outside-smram", "too-long"}, "--smm-table");
       },
       false,
       {"null           its pointer is NULL, its entry count kept", "outside-smram  its entries lie in boot memory",
        "too-long       it ends at the end of SMRAM, its count claiming an entry past it"}},
      {"--smram-descriptor",
       "KIND",
       "SMM Access2 reports a broken SMRAM descriptor before the ranges",
       [](sim::Scenario &s, RunChoices &, const std::string &v) {
         s.smram_descriptor = OneOf(v, {"wrap", "empty"}, "--smram-descriptor");
       },
       false,
       {"wrap   it starts at SMRAM and its end wraps past 2^64", "empty  it starts at SMRAM, with size 0"}},
      {"--cet", nullptr, "CR4.CET set when the module starts, with no shadow stack in use",
       [](sim::Scenario &s, RunChoices &, const std::string &) { s.cet = true; }},
      {"--end-of-dxe", nullptr, "signal End of DXE after the start and show what the module did",
       [](sim::Scenario &s, RunChoices &, const std::string &) { s.end_of_dxe = true; }},
      {"--provider", nullptr, "a debug message provider is installed before start-up",
       [](sim::Scenario &s, RunChoices &r, const std::string &) { s.provider.present = !r.provider_late; }},
      {"--provider-mask", "MASK", "level mask the debug message provider reports (implies --provider)",
       [](sim::Scenario &s, RunChoices &r, const std::string &v) {
         s.provider.level_mask = uint32_t(ParseNumber(v, 0xFFFFFFFFu, "--provider-mask"));
         // With --provider-late already seen, the provider must stay absent at start. Together
         // with the reset in --provider-late this gives the same result in either order: the mask
         // is kept and the late installation wins.
         s.provider.present = !r.provider_late;
       }},
      {"--provider-interface",
       "null|null-slots|null-write-message",
       "the debug message provider installs a NULL interface, or a record with NULL slots (implies --provider)",
       [](sim::Scenario &s, RunChoices &r, const std::string &v) {
         // Called for its check alone. The result can be dropped because the flags below are taken
         // from v, and exactly one of them becomes true.
         OneOf(v, {"null", "null-slots", "null-write-message"}, "--provider-interface");
         s.provider.null_interface = v == "null";
         s.provider.null_slots = v == "null-slots";
         s.provider.null_write_message = v == "null-write-message";
         s.provider.present = !r.provider_late;
       },
       false,
       {"null                the protocol is installed with a NULL interface",
        "null-slots          its record holds NULL in the slots the module calls",
        "null-write-message  only its WriteMessage slot is NULL"}},
      {"--provider-late", nullptr, "install the debug message provider after start-up instead of before",
       [](sim::Scenario &s, RunChoices &r, const std::string &) {
         // Both lines are needed: the first is for provider options that follow on the command
         // line, the second undoes what earlier ones set.
         r.provider_late = true;
         s.provider.present = false;
       }},
      {"--variant",
       "NAME",
       "a test board's build: Tests/Boards/NAME.conf (noassert, halt, leveldefault, platform, uart-2e8, "
       "uart-stride4); with --image, PATH must be its image",
       [](sim::Scenario &, RunChoices &r, const std::string &v) {
         // The name is checked before a path is made from it, so a malformed name does not get as
         // far as the file system. The file looked for is the host build's, even when --image is
         // given too.
         if (!board::ValidBoardName(v) || !std::filesystem::exists(HostModule::PathFor(v)))
           throw UsageError("--variant: no build of a test board '" + v +
                            "' (make host builds the test boards' host builds, make firmware-variants their images; "
                            "make run builds neither)");
         r.variant = v;
       },
       false,
       {"(none)        the default build: a failed assertion prints its line and hits a breakpoint",
        "noassert      assertions compiled out", "halt          a failed assertion enters the halt loop",
        "leveldefault  built-in console level 0x80000040: CMOS 0x7A..0x7D are never read",
        "platform      the ACPI I/O block at 0x680 and the PCI Express window at 0xC0000000",
        "uart-2e8      the primary UART at 0x2E8, the ACPI I/O block at 0x600, the PCI Express window at 0xE0000000",
        "uart-stride4  the UARTs' registers 4 ports apart, the primary's from 0x3E8"}},
      {"--image", "PATH", "boot this firmware image in the CPU emulator instead of the host build",
       [](sim::Scenario &, RunChoices &r, const std::string &v) { r.image = NonEmptyPath(v, "--image"); }},
      {"--trace",
       "[GROUPS]",
       "print the trace, each line stamped in µs from the entry call",
       [](sim::Scenario &, RunChoices &r, const std::string &v) { r.trace = ParseTraceChoice(v); },
       false,
       {"(none)   every group, repeated accesses folded into one line (×N, duration), THR bytes as text",
        "GROUPS   comma-separated: sio, uart, cmos, pci, timer (PM timer, rdtsc), services, cpu (other",
        "         processor events, halt-loop ports), other (ports without a device)",
        "raw      one line per access, nothing folded (combines with groups: --trace=raw,uart)"},
       true},
      {"--vcd", "FILE", "write the UART transmit lines and the port and service events as a Value Change Dump",
       [](sim::Scenario &, RunChoices &r, const std::string &v) { r.vcd = NonEmptyPath(v, "--vcd"); }},
      {"--json", nullptr, "print the report as one JSON document instead of text",
       [](sim::Scenario &, RunChoices &r, const std::string &) { r.json = true; }},
  };
  return options;
}

// Registers each table entry as a flag, when it has no value form, or as an option with a value.
// The callbacks hold scenario and run by reference, so both must outlive the parse of `boot`.
void AddBootOptions(CLI::App &boot, sim::Scenario &scenario, RunChoices &run) {
  // The names seen so far. The callbacks run after this function has returned, so each one that
  // needs the set shares ownership of it.
  auto given = std::make_shared<std::set<std::string>>();
  for (const Option &o : Options()) {
    std::string help = o.help;
    for (const char *line : o.values) help += std::string("\n") + line;
    const std::string name = o.name;
    if (!o.value) {
      // The count handed to the callback is ignored: a flag given twice applies the same setting
      // again. With the override disabled, a form such as --json=false is refused.
      boot.add_flag(
              name, [&o, &scenario, &run](int64_t) { o.apply(scenario, run, ""); }, help)
          ->disable_flag_override()
          ->trigger_on_parse();
      continue;
    }
    // Repeatable options look for duplicates themselves, by CMOS byte or by service key. An option
    // whose value is optional, such as --trace, may also come again; the last one replaces the
    // earlier choice.
    const bool once = !o.repeatable && !o.optional_value;
    // trigger_on_parse runs the callback at each occurrence, in command-line order, instead of
    // once after the parse. The duplicate check relies on this to see a second occurrence, and so
    // do options that depend on what came before them.
    boot.add_option(
            name,
            [&o, &scenario, &run, given, once, name](const CLI::results_t &values) {
              if (once && !given->insert(name).second) throw UsageError(name + " is given twice");
              // An option given without its optional value, such as a bare --trace, reaches apply
              // as an empty string.
              o.apply(scenario, run, values.empty() ? "" : values.front());
              return true;
            },
            help)
        ->option_text(o.value)
        ->expected(o.optional_value ? 0 : 1, 1)
        ->allow_extra_args(false)
        ->trigger_on_parse();
  }
}

// Call it when the parse is over, since only then are both choices known. With just one of --image
// and --variant there is nothing to compare.
void CheckChoices(RunChoices &run) {
  if (run.image.empty() || run.variant.empty()) return;
  const std::string variant_image = runner::Session::DefaultImagePath(run.variant);
  std::error_code ec;
  // Compares the files and not the spelling of their paths, so a relative path or a link to the
  // variant's image passes. If a file does not exist, the call sets ec and returns false, so the
  // usage error below follows instead of a filesystem exception.
  if (std::filesystem::equivalent(run.image, variant_image, ec)) return;
  // The message adds ", not built" when the variant's image is not there, because the command it
  // suggests would then fail as well.
  throw UsageError("--image " + run.image + " is not the image of variant " + run.variant + " (" + variant_image +
                   (std::filesystem::exists(variant_image, ec) ? "" : ", not built") + "); give --variant " +
                   run.variant + " --image " + variant_image + ", or --image alone");
}

}  // namespace vantrel::cli
