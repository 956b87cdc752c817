// What the simulated board looks like for one run: every knob the device models, the
// SMM core and the command-line front share. Defaults are the healthy default board.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantrel::sim {

struct UartSetup {
  bool absent = false;                   // no device: every register reads 0xFF
  bool preprogrammed = false;            // an earlier phase left it set up (FIFOs on)
  uint8_t lcr = 0x03;                    // LCR when preprogrammed
  uint16_t divisor = 1;                  // divisor latch when preprogrammed
  std::optional<uint8_t> iir_fifo_bits;  // force IIR bits 7..6 (0x00, 0x80, 0xC0)
  bool stuck_transmitter = false;        // LSR never reports the transmitter empty
  bool instant = false;                  // characters take no line time: the transmitter is always ready
};

struct HobListSetup {
  bool present = true;        // a HOB list exists at all
  bool frequency_hob = true;  // it holds the performance-counter frequency HOB
  uint64_t frequency = 2'400'000'000ull;
  int table_entries = 1;  // HOB list entries in the configuration table (0, 1, 2)
  // A damaged list: "" (well-formed), "odd-length" (a HOB whose length is not a multiple
  // of 8 before the frequency HOB), "over-end" (a length that jumps over the rest of the
  // list and its end HOB), "no-end" (no end HOB: the list ends where its memory does).
  // A damaged SMM list lies at the very end of SMRAM.
  std::string damage;
  bool outside_smram = false;  // SMM table only: the list lies in boot memory
  // The configuration table itself: "" as built; "null" (its pointer NULL, its count
  // kept); SMM table only: "outside-smram" (the entries in boot memory), "too-long"
  // (one entry in the last 24 bytes of SMRAM, its count claiming more).
  std::string table;
};

struct ProviderSetup {
  bool present = false;  // the debug message protocol is installed before start-up
  uint32_t level_mask = 0xFFFFFFFFu;
  bool null_interface = false;      // installed with a NULL interface record
  bool null_slots = false;          // its record holds NULL in the slots the module calls
  bool null_write_message = false;  // only its WriteMessage slot is NULL
};

struct Scenario {
  std::map<uint8_t, uint8_t> cmos = {
      {0x6F, 0x00},                                            // 115200 bit/s
      {0x7A, 0xFF}, {0x7B, 0xFF}, {0x7C, 0xFF}, {0x7D, 0xFF},  // every debug level
  };
  // Super I/O logical devices 3 and 2: activate register values; absent: reads 0xFF.
  uint8_t sio_device3_active = 0;
  uint8_t sio_device2_active = 0;
  bool sio_absent = false;
  UartSetup uart[2];          // the primary, the secondary (0x2F8)
  uint8_t platform_mode = 0;  // PCI 0:0.0 register 0xFC
  ProviderSetup provider;
  HobListSetup uefi_hobs;
  HobListSetup smm_hobs;
  int smram_ranges = 1;
  // A broken SMRAM descriptor that SMM Access2 reports before the ranges: "wrap" (it
  // starts at SMRAM and its end wraps past 2^64), "empty" (it starts there, size 0).
  std::string smram_descriptor;
  bool interrupts_enabled = true;
  uint64_t tsc_hz = 2'400'000'000ull;
  uint32_t pm_timer_start = 0;             // ACPI PM timer count (24 bits) at simulated time 0
  std::optional<uint32_t> pm_timer_stuck;  // the timer does not count: its port reads this
  // A timer that counts but never ends a measurement: "flicker" (each read alternates
  // between the start count and the next), "wrap" (the count wraps after 0xFF),
  // "backwards" (it counts down).
  std::string pm_timer_fault;
  // Where the chipset decodes the ACPI I/O block (PM timer at (base & 0xFFFE) + 8) and the
  // 256 MiB PCI Express window. Unset: what the module's board settings say (Session).
  std::optional<uint16_t> acpi_io_base;
  std::optional<uint64_t> pci_express_base;
  // Where the primary UART decodes its eight registers and how many ports apart they lie
  // (the secondary's at 0x2F8 share the stride). Unset: the module's board settings.
  std::optional<uint16_t> uart_base;
  std::optional<uint16_t> uart_stride;
  bool cet = false;  // CR4.CET set, with no shadow stack in use
  // CR4.CET set and a shadow stack in use: the image engine models one (calls push,
  // returns must match, rdsspq/incsspq); the host build runs without.
  bool shadow_stack = false;
  // Service name -> status it returns instead of doing its work. "Name#N" fails only
  // the N-th call of the service.
  std::map<std::string, uint64_t> faults;
  // Same keys: the value a failed call leaves in its out pointer (an interface, a
  // table, a buffer or a size; 0 for NULL or empty). Without an entry it is untouched.
  std::map<std::string, uint64_t> fault_outputs;
  // Same keys: the service does its work first, then the fault applies (a warning that
  // comes with a result, a result the status disowns).
  std::set<std::string> faults_after_work;
  bool end_of_dxe = false;  // signal End of DXE after the start
};

}  // namespace vantrel::sim
