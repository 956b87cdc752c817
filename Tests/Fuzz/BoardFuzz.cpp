// Any bytes become a board, and the host build of the module starts on it: CMOS bytes,
// the Super I/O and UART states, the platform mode, SMRAM ranges, the provider (a NULL
// interface or slots too), the time-stamp and PM-timer clocks (a stuck timer too), CET,
// service faults (of every call or of one, with what they leave in out pointers), HOB
// lists, damaged or given as raw bytes (the SMM one at the very end of SMRAM, so that a
// read past it is caught), and which build runs: the default board's or a test board's
// (halt, leveldefault, noassert, platform). In the halt build a debugger ends every dead
// loop, so the run goes on past it.
//
// On every board the entry point returns (the machine stops a module that runs away)
// with a status that has a name, with the interrupt flag as it found it, after calling no
// service the board does not offer and touching no memory outside the board's regions
// and the module's own (an access elsewhere faults, a call through a pointer no lookup
// returned too). While the End-of-DXE notification is registered, End of DXE leaves the
// module's list NULL or inside SMRAM, and a lookup after it reads nothing outside SMRAM
// whatever that list is (the engine counts its reads of boot memory). A start that
// failed and removed its notification is unloaded by the SMM core: nothing of it runs
// after End of DXE.
#include "Guids.h"
#include "Uefi.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Fuzz.h"
#include "HostModule.h"
#include "Sim/Services.h"
#include "Session.h"
#include "StatusNames.h"

namespace {

using vantrel::runner::EngineKind;
using vantrel::runner::RunError;
using vantrel::runner::Session;
using vantrel::sim::Scenario;

constexpr size_t kMaxHobBytes = 0x4000;
const EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
const EFI_GUID kFrequencyGuid = PERFORMANCE_COUNTER_FREQUENCY_HOB_GUID;

// The builds a byte picks: the default board's, then each test board's.
const char *const kBuilds[] = {"", VANTREL_FUZZ_TEST_BOARDS};
constexpr unsigned kBuildCount = sizeof(kBuilds) / sizeof(kBuilds[0]);

// A run that faulted or got stuck is a finding, reported with where it stopped.
template <typename Call>
uint64_t Run(const char *what, Call call) {
  try {
    return call();
  } catch (const RunError &e) {
    const std::string text = std::string(what) + ": " + e.what() + "; stopped in " + e.where;
    vantrel::fuzz::Fail(__FILE__, __LINE__, text.c_str());
  }
}

uint64_t Status(uint8_t code) {
  // Errors 1..32, warnings 1..4 and success.
  return code < 0xC0 ? ENCODE_ERROR(1 + code % 32) : uint64_t(code % 5);
}

void Uart(vantrel::fuzz::Input &in, vantrel::sim::UartSetup &u) {
  const uint8_t flags = in.U8();
  u.absent = (flags & 0x07) == 0x07;
  u.preprogrammed = (flags & 0x08) != 0;
  u.lcr = in.U8();
  u.divisor = in.U16();
  if (flags & 0x10) u.iir_fifo_bits = uint8_t(flags & 0xC0);
  u.stuck_transmitter = (flags & 0x27) == 0x26;  // rare: such starts are slow
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // One loaded copy of each build for the whole run, back in its load-time state for
  // every input.
  static const bool reuse = [] {
    vantrel::runner::HostModule::ReuseCopies(true);
    vantrel::runner::HostModule::CountReusedEdges();
    return true;
  }();
  (void)reuse;
  vantrel::fuzz::Input in(data, size);
  Scenario b;
  const uint8_t board = in.U8(), hobs = in.U8();
  b.cmos[0x6F] = in.U8();
  for (uint8_t i = 0; i < 4; ++i) b.cmos[uint8_t(0x7A + i)] = in.U8();
  if (board & 0x01) b.cmos[in.U8()] = in.U8();
  b.sio_absent = (board & 0x06) == 0x06;
  b.sio_device3_active = in.U8();
  b.sio_device2_active = in.U8();
  Uart(in, b.uart[0]);
  Uart(in, b.uart[1]);
  b.platform_mode = in.U8();
  b.smram_ranges = 1 + in.U8() % 4;
  b.interrupts_enabled = (board & 0x08) != 0;
  b.provider.present = (board & 0x10) != 0;
  b.provider.level_mask = in.U32();
  b.end_of_dxe = (board & 0x20) != 0;
  const uint32_t tsc = in.U32();
  b.pm_timer_start = in.U32() & 0xFFFFFF;
  b.uefi_hobs.present = (hobs & 0x01) != 0;
  b.uefi_hobs.frequency_hob = (hobs & 0x02) != 0;
  b.uefi_hobs.frequency = in.U64();
  b.uefi_hobs.table_entries = (hobs >> 2) % 3;
  b.smm_hobs.present = (hobs & 0x10) != 0;
  b.smm_hobs.frequency_hob = (hobs & 0x20) != 0;
  b.smm_hobs.table_entries = 1 + (hobs >> 6) % 2;
  for (unsigned n = in.U8() % 4; n > 0; --n) {
    const auto id = vantrel::sim::ServiceId(in.U8() % vantrel::sim::kServiceCount);
    b.faults[vantrel::sim::Info(id).Name] = Status(in.U8());
  }
  const uint8_t raw = in.U8();
  const auto uefi_bytes = in.Bytes(raw & 0x01 ? in.U16() % kMaxHobBytes : 0);
  // Lists start 8-byte aligned and the SMM one ends where SMRAM ends: whole quadwords.
  auto smm_bytes = in.Bytes(raw & 0x02 ? in.U16() % kMaxHobBytes : 0);
  smm_bytes.resize(smm_bytes.size() & ~size_t(7));
  // Broken boards; all zero is the healthy board, so inputs saved before these knobs
  // keep their meaning.
  static const char *const kDamage[] = {"", "odd-length", "over-end", "no-end"};
  const uint8_t broken = in.U8(), more = in.U8();
  if (broken & 0x01) b.pm_timer_stuck = in.U32();
  b.cet = (broken & 0x02) != 0;
  b.provider.null_interface = (broken & 0x04) != 0;
  b.provider.null_slots = (broken & 0x08) != 0;
  b.uefi_hobs.damage = kDamage[(broken >> 4) & 3];
  b.smm_hobs.damage = kDamage[(broken >> 6) & 3];
  b.smm_hobs.outside_smram = (more & 0x01) != 0;
  // Faults of one call only ("Name#N"), some with what the failed call leaves in its
  // out pointer.
  for (unsigned n = (more >> 1) % 4; n > 0; --n) {
    const auto id = vantrel::sim::ServiceId(in.U8() % vantrel::sim::kServiceCount);
    const std::string key = std::string(vantrel::sim::Info(id).Name) + "#" + std::to_string(1 + in.U8() % 4);
    const uint8_t status = in.U8();
    b.faults[key] = Status(status);
    if (status & 0x20) b.fault_outputs[key] = status & 0x40 ? 0 : in.U32();
  }

  // Knobs added later come last, so that inputs saved before keep their meaning: the
  // build (low bits) and the time-stamp rate's top bit, for rates from 1 MHz to 8 GHz.
  const uint8_t build = in.U8();
  b.tsc_hz = 1'000'000 + (uint64_t(build >> 7) << 32 | tsc) % 8'000'000'000ull;

  // The bound on the start is the machine's: it stops a module that makes 20 million
  // accesses, or the same one a million times in a row (a start with both transmitters
  // stuck and many lines to write makes several million, each wait bounded).
  Session s(b, EngineKind::Host, kBuilds[(build & 0x7F) % kBuildCount]);
  auto &p = s.platform();
  volatile UINTN *dead_loop = s.Variable<UINTN>("mCpuDeadLoopIndex");
  p.machine().AddObserver([dead_loop](const vantrel::sim::TraceEntry &) {
    *dead_loop = 1;  // the debugger's write that ends a dead loop; the loop clears it on entry
  });
  if (!uefi_bytes.empty()) {
    const uint64_t list = p.AllocBoot(uefi_bytes.size(), 8);
    std::memcpy(p.Host(list, uefi_bytes.size()), uefi_bytes.data(), uefi_bytes.size());
    p.SetUefiConfigurationTable({{kHobListGuid, list}});
  }
  if (!smm_bytes.empty()) {
    // At the end of SMRAM, or (bit 2) in boot memory, where End of DXE must not take it.
    uint64_t list;
    if (raw & 0x04) {
      list = p.AllocBoot(smm_bytes.size(), 8);
    } else {
      list = p.smram().base + p.smram().size - smm_bytes.size();
    }
    std::memcpy(p.Host(list, smm_bytes.size()), smm_bytes.data(), smm_bytes.size());
    p.SetSmmConfigurationTable({{kHobListGuid, list}});
  }

  const bool interrupts = p.machine().InterruptsEnabled();
  const uint64_t status = Run("the start", [&] { return s.Boot(); });
  FUZZ_CHECK(StatusNameOf(status) != nullptr);
  FUZZ_CHECK(p.machine().InterruptsEnabled() == interrupts);
  FUZZ_CHECK(p.UnexpectedCalls() == 0);

  if (b.end_of_dxe) {
    const bool registered = p.SmmNotifyRegistrations() != 0;
    Run("End of DXE", [&] {
      s.SignalEndOfDxe();
      return 0;
    });
    FUZZ_CHECK(p.UnexpectedCalls() == 0);
    if (registered) {
      const uint64_t cache = *s.Variable<uint64_t>("mSmmHobLibHobList");
      FUZZ_CHECK(cache == 0 || p.InSmram(cache, 8));
      const uint64_t guid = p.AllocSmmCore(sizeof(EFI_GUID), 8);
      std::memcpy(p.Host(guid, sizeof(EFI_GUID)), &kFrequencyGuid, sizeof(EFI_GUID));
      s.WatchOutsideSmram(true);
      const uint64_t found = Run("a lookup after End of DXE", [&] { return s.Call("GetFirstGuidHob", {guid}); });
      s.WatchOutsideSmram(false);
      FUZZ_CHECK(s.OutsideSmramReads() == 0);
      FUZZ_CHECK(found == 0 || p.InSmram(found, sizeof(EFI_HOB_GUID_TYPE)));
    }
  }
  return 0;
}
