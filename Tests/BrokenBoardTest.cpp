// Broken boards: firmware services that fail or hand back NULL, missing tables, a PM
// timer that does not count, damaged or misplaced HOB lists, a debug message provider
// without an interface, CET on with no shadow stack, UARTs left in odd states. Every
// run must return, report the fault, and do the same on the host build and the image;
// a call through a pointer that was not found, or an access outside the simulated
// memory, stops the image run (and the host build) and fails the case.
#include "Guids.h"
#include "Uefi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "BothEngines.h"
#include "Sim/HobList.h"
#include "ImageEngine.h"
#include "Library/BaseLib.h"
#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

using sim::Scenario;

constexpr uint64_t kNotFound = EFI_NOT_FOUND;

const char kFourLines[] =
    "[VANTREL] VantrelEntryPoint BEGIN\r\n"
    "[XELOR_SMM] XelorSmm4v0EntryPoint BEGIN\r\n"
    "[XELOR_SMM] XelorSmm4v0EntryPoint END (Success)\r\n"
    "[VANTREL] VantrelEntryPoint END (Success)\r\n";

std::string EndLine(uint64_t status) { return "[VANTREL] VantrelEntryPoint END (" + sim::StatusName(status) + ")\r\n"; }

// ---- the fault matrix ----

// One injected fault: the service (with "#N" for its N-th call only), the status it
// returns, what it leaves in its out pointer (nullopt: untouched), and whether the
// service does its work first.
struct Fault {
  std::string key;
  uint64_t status;
  std::optional<uint64_t> out;
  bool served = false;
};

struct FaultRow {
  const char *name;
  std::vector<Fault> faults;
  uint64_t status;                 // what the image entry point returns
  std::vector<std::string> sites;  // the assertions that report it, in order
  size_t pool;                     // SMM pool allocations still held afterwards
  bool provider = false;           // a debug message provider is installed
  const char *text = "";           // console text that reports it besides the assertions
  std::function<void(Scenario &)> board = [](Scenario &) {};
  std::function<void(Session &)> check = [](Session &) {};
};

void PrintTo(const FaultRow &r, std::ostream *os) { *os << r.name; }

class FaultMatrix : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultMatrix, EveryRunReturnsAndReportsTheFault) {
  const FaultRow &r = GetParam();
  Scenario scenario;
  scenario.provider.present = r.provider;
  for (const Fault &f : r.faults) {
    scenario.faults[f.key] = f.status;
    if (f.out) scenario.fault_outputs[f.key] = *f.out;
    if (f.served) scenario.faults_after_work.insert(f.key);
  }
  r.board(scenario);
  RunBothWays(scenario, [&](Session &s) {
    EXPECT_EQ(s.Boot(), r.status);
    const std::string console = Console(s);
    EXPECT_EQ(AssertSites(console), r.sites) << console;
    EXPECT_NE(console.find(EndLine(r.status)), std::string::npos) << console;
    EXPECT_NE(console.find(r.text), std::string::npos) << console;
    EXPECT_EQ(Console(s, 1), console);
    EXPECT_EQ(s.platform().PoolOutstanding(), r.pool);
    EXPECT_EQ(s.platform().UnexpectedCalls(), 0u);
    r.check(s);
  });
}

const std::string kBase2Lookup = "SmmServicesTableLib(53)", kBase2Pointer = "SmmServicesTableLib(54)",
                  kSmst = "SmmServicesTableLib(60)", kAccess2Lookup = "SmmMemoryAllocationLib(871)",
                  kFirstCapabilities = "SmmMemoryAllocationLib(878)", kPool = "SmmMemoryAllocationLib(881)",
                  kSecondCapabilities = "SmmMemoryAllocationLib(884)", kFree = "SmmMemoryAllocationLib(817)",
                  kRegister = "SmmHobLib(112)", kRemove = "SmmHobLib(134)", kHobStep = "AutoGen(578)";
const std::optional<uint64_t> kNullOut = 0;
// An address at which nothing is mapped in either engine.
const std::optional<uint64_t> kJunk = 0x10;
const char kNoTable[] = "[XELOR_SMM] XelorSmm4v0EntryPoint END (Not Found)\r\n";

const FaultRow kFaultRows[] = {
    // No SMM Base2, or no SMM system table: nothing is called through either; the
    // module entry point has nowhere to install and says so.
    {.name = "LocateProtocolNotFound",
     .faults = {{"LocateProtocol", EFI_NOT_FOUND, {}}},
     .status = kNotFound,
     .sites = {kBase2Lookup, kBase2Pointer, kSmst, kAccess2Lookup, kRegister, kHobStep},
     .pool = 0,
     .provider = false,
     .text = kNoTable},
    {.name = "LocateProtocolInvalidParameter",
     .faults = {{"LocateProtocol", EFI_INVALID_PARAMETER, kNullOut}},
     .status = kNotFound,
     .sites = {kBase2Lookup, kBase2Pointer, kSmst, kAccess2Lookup, kRegister, kHobStep},
     .pool = 0,
     .provider = false,
     .text = "ASSERT_EFI_ERROR (Status = Invalid Parameter)"},
    {.name = "SmmBase2FoundAsNull",
     .faults = {{"LocateProtocol#1", EFI_SUCCESS, kNullOut}},
     .status = kNotFound,
     .sites = {kBase2Pointer, kSmst, kPool, kRegister, kHobStep},
     .pool = 0,
     .provider = false,
     .text = kNoTable},
    {.name = "GetSmstLocationDeviceError",
     .faults = {{"SmmBase2.GetSmstLocation", EFI_DEVICE_ERROR, {}}},
     .status = kNotFound,
     .sites = {kSmst, kPool, kRegister, kHobStep},
     .pool = 0,
     .provider = false,
     .text = "[VANTREL] VantrelEntryPoint Error: Failed to execute XelorSmm4v0EntryPoint (Not Found)\r\n"},
    {.name = "GetSmstLocationInvalidParameter",
     .faults = {{"SmmBase2.GetSmstLocation", EFI_INVALID_PARAMETER, kNullOut}},
     .status = kNotFound,
     .sites = {kSmst, kPool, kRegister, kHobStep},
     .pool = 0,
     .provider = false,
     .text = kNoTable},
    {.name = "GetSmstLocationSuccessButNull",
     .faults = {{"SmmBase2.GetSmstLocation", EFI_SUCCESS, kNullOut}},
     .status = kNotFound,
     .sites = {kSmst, kPool, kRegister, kHobStep},
     .pool = 0,
     .provider = false,
     .text = kNoTable},
    // A failed lookup's out-value is never used, whatever it holds (here an address
    // nothing is mapped at: a call or read through it stops the run).
    {.name = "LocateProtocolFailsLeavingAValue",
     .faults = {{"LocateProtocol", EFI_NOT_FOUND, kJunk}},
     .status = kNotFound,
     .sites = {kBase2Lookup, kBase2Pointer, kSmst, kAccess2Lookup, kRegister, kHobStep},
     .pool = 0,
     .provider = false,
     .text = kNoTable},
    {.name = "GetSmstLocationFailsLeavingAValue",
     .faults = {{"SmmBase2.GetSmstLocation", EFI_DEVICE_ERROR, kJunk}},
     .status = kNotFound,
     .sites = {kSmst, kPool, kRegister, kHobStep},
     .pool = 0,
     .provider = false,
     .text = kNoTable},
    // SMM Access2 found as NULL: no SMRAM range list, and no report site for it.
    {.name = "SmmAccess2FoundAsNull",
     .faults = {{"LocateProtocol#2", EFI_SUCCESS, kNullOut}},
     .status = EFI_SUCCESS,
     .sites = {},
     .pool = 0},
    // The two-call rule broken either way: the buffer goes back, the list stays empty.
    {.name = "FirstGetCapabilitiesDeviceError",
     .faults = {{"SmmAccess2.GetCapabilities#1", EFI_DEVICE_ERROR, {}}},
     .status = EFI_SUCCESS,
     .sites = {kFirstCapabilities, kSecondCapabilities},
     .pool = 0},
    {.name = "FirstGetCapabilitiesSuccessEmpty",
     .faults = {{"SmmAccess2.GetCapabilities#1", EFI_SUCCESS, 0}},
     .status = EFI_SUCCESS,
     .sites = {kFirstCapabilities, kSecondCapabilities},
     .pool = 0},
    {.name = "SecondGetCapabilitiesDeviceErrorSize32000",
     .faults = {{"SmmAccess2.GetCapabilities#2", EFI_DEVICE_ERROR, 32000}},
     .status = EFI_SUCCESS,
     .sites = {kSecondCapabilities},
     .pool = 0,
     .provider = false,
     .text = "ASSERT_EFI_ERROR (Status = Device Error)"},
    {.name = "SecondGetCapabilitiesBufferTooSmall",
     .faults = {{"SmmAccess2.GetCapabilities#2", EFI_BUFFER_TOO_SMALL, 64}},
     .status = EFI_SUCCESS,
     .sites = {kSecondCapabilities},
     .pool = 0},
    {.name = "SecondGetCapabilitiesNoRange",
     .faults = {{"SmmAccess2.GetCapabilities#2", EFI_SUCCESS, 0}},
     .status = EFI_SUCCESS,
     .sites = {},
     .pool = 0},
    // The list freed at once for want of ranges is not freed again by the destructor.
    {.name = "SecondGetCapabilitiesNoRangeAndInstallFails",
     .faults = {{"SmmAccess2.GetCapabilities#2", EFI_SUCCESS, 0},
                {"SmmInstallProtocolInterface", EFI_DEVICE_ERROR, {}}},
     .status = EFI_DEVICE_ERROR,
     .sites = {},
     .pool = 0},
    {.name = "SecondGetCapabilitiesFailsAndFreeFails",
     .faults = {{"SmmAccess2.GetCapabilities#2", EFI_DEVICE_ERROR, {}}, {"SmmFreePool", EFI_INVALID_PARAMETER, {}}},
     .status = EFI_SUCCESS,
     .sites = {kSecondCapabilities, kFree},
     .pool = 1},
    // The first call's answer taken as it comes: an invalid parameter (no size), an error
    // that still gives one, a size that is not a whole number of descriptors, a size no
    // pool can give.
    {.name = "FirstGetCapabilitiesInvalidParameter",
     .faults = {{"SmmAccess2.GetCapabilities#1", EFI_INVALID_PARAMETER, {}}},
     .status = EFI_SUCCESS,
     .sites = {kFirstCapabilities, kSecondCapabilities},
     .pool = 0},
    {.name = "FirstGetCapabilitiesErrorWithASize",
     .faults = {{"SmmAccess2.GetCapabilities#1", EFI_DEVICE_ERROR, 32}},
     .status = EFI_SUCCESS,
     .sites = {kFirstCapabilities},
     .pool = 1,
     .provider = false,
     .text = "",
     .board = [](Scenario &) {},
     .check = [](Session &s) { EXPECT_EQ(*s.Variable<uint64_t>("mSmramRangeCount"), 1u); }},
    {.name = "FirstGetCapabilitiesSizeNotAMultipleOf32",
     .faults = {{"SmmAccess2.GetCapabilities#1", EFI_BUFFER_TOO_SMALL, 40}},
     .status = EFI_SUCCESS,
     .sites = {},
     .pool = 1,
     .provider = false,
     .text = "",
     .board = [](Scenario &) {},
     .check = [](Session &s) { EXPECT_EQ(*s.Variable<uint64_t>("mSmramRangeCount"), 1u); }},
    {.name = "FirstGetCapabilitiesHugeSize",
     .faults = {{"SmmAccess2.GetCapabilities#1", EFI_BUFFER_TOO_SMALL, 0xFFFFFFFFFFFFFFE0ull}},
     .status = EFI_SUCCESS,
     .sites = {kPool},
     .pool = 0},
    // The second call claims more than the buffer holds: only the buffer is read.
    {.name = "SecondGetCapabilitiesSizeBeyondTheBuffer",
     .faults = {{"SmmAccess2.GetCapabilities#2", EFI_SUCCESS, 96, true}},
     .status = EFI_SUCCESS,
     .sites = {},
     .pool = 1,
     .provider = false,
     .text = "",
     .board = [](Scenario &s) { s.smram_ranges = 1; },
     .check = [](Session &s) { EXPECT_EQ(*s.Variable<uint64_t>("mSmramRangeCount"), 1u); }},
    {.name = "SmmAllocatePoolOutOfResources",
     .faults = {{"SmmAllocatePool", EFI_OUT_OF_RESOURCES, {}}},
     .status = EFI_SUCCESS,
     .sites = {kPool},
     .pool = 0},
    {.name = "SmmAllocatePoolFailsLeavingAValue",
     .faults = {{"SmmAllocatePool", EFI_OUT_OF_RESOURCES, kJunk}},
     .status = EFI_SUCCESS,
     .sites = {kPool},
     .pool = 0},
    {.name = "SmmAllocatePoolInvalidParameter",
     .faults = {{"SmmAllocatePool", EFI_INVALID_PARAMETER, {}}},
     .status = EFI_SUCCESS,
     .sites = {kPool},
     .pool = 0},
    // A warning comes with a buffer: it is used, not leaked.
    {.name = "SmmAllocatePoolWarningWithABuffer",
     .faults = {{"SmmAllocatePool", EFI_WARN_STALE_DATA, {}, true}},
     .status = EFI_SUCCESS,
     .sites = {},
     .pool = 1,
     .provider = false,
     .text = "",
     .board = [](Scenario &) {},
     .check = [](Session &s) { EXPECT_EQ(*s.Variable<uint64_t>("mSmramRangeCount"), 1u); }},
    {.name = "SmmAllocatePoolWarningWithABufferAndInstallFails",
     .faults = {{"SmmAllocatePool", EFI_WARN_STALE_DATA, {}, true},
                {"SmmInstallProtocolInterface", EFI_DEVICE_ERROR, {}}},
     .status = EFI_DEVICE_ERROR,
     .sites = {},
     .pool = 0},
    {.name = "SmmAllocatePoolSuccessButNull",
     .faults = {{"SmmAllocatePool", EFI_SUCCESS, kNullOut}},
     .status = EFI_SUCCESS,
     .sites = {kPool},
     .pool = 0},
    // The installation: its status is the module's, shown by the END and error lines.
    {.name = "InstallOutOfResources",
     .faults = {{"SmmInstallProtocolInterface", EFI_OUT_OF_RESOURCES, {}}},
     .status = EFI_OUT_OF_RESOURCES,
     .sites = {},
     .pool = 0,
     .provider = false,
     .text = "[VANTREL] VantrelEntryPoint Error: Failed to execute XelorSmm4v0EntryPoint (Out of Resources)\r\n"},
    {.name = "InstallInvalidParameter",
     .faults = {{"SmmInstallProtocolInterface", EFI_INVALID_PARAMETER, kNullOut}},
     .status = EFI_INVALID_PARAMETER,
     .sites = {},
     .pool = 0,
     .provider = false,
     .text = "[XELOR_SMM] XelorSmm4v0EntryPoint END (Invalid Parameter)\r\n"},
    {.name = "InstallFailsAndFreeFails",
     .faults = {{"SmmInstallProtocolInterface", EFI_DEVICE_ERROR, {}}, {"SmmFreePool", EFI_INVALID_PARAMETER, {}}},
     .status = EFI_DEVICE_ERROR,
     .sites = {kFree},
     .pool = 1},
    // The End-of-DXE registration and its removal.
    {.name = "RegisterOutOfResources",
     .faults = {{"SmmRegisterProtocolNotify", EFI_OUT_OF_RESOURCES, {}}},
     .status = EFI_SUCCESS,
     .sites = {kRegister, kHobStep},
     .pool = 1},
    {.name = "RegisterInvalidParameter",
     .faults = {{"SmmRegisterProtocolNotify", EFI_INVALID_PARAMETER, kNullOut}},
     .status = EFI_SUCCESS,
     .sites = {kRegister, kHobStep},
     .pool = 1},
    {.name = "RemovalInvalidParameter",
     .faults = {{"SmmInstallProtocolInterface", EFI_DEVICE_ERROR, {}},
                {"SmmRegisterProtocolNotify#2", EFI_INVALID_PARAMETER, {}}},
     .status = EFI_DEVICE_ERROR,
     .sites = {kRemove},
     .pool = 0,
     .provider = false,
     .text = "ASSERT_EFI_ERROR (Status = Invalid Parameter)"},
    // The range list describes only the first of four ranges, so the list itself, in the
    // pool, is freed through boot FreePool, which fails.
    {.name = "BootFreePoolFails",
     .faults = {{"SmmAccess2.GetCapabilities#2", EFI_SUCCESS, 32, true},
                {"SmmInstallProtocolInterface", EFI_DEVICE_ERROR, {}},
                {"FreePool", EFI_INVALID_PARAMETER, {}}},
     .status = EFI_DEVICE_ERROR,
     .sites = {kFree},
     .pool = 1,
     .provider = false,
     .text = "ASSERT_EFI_ERROR (Status = Invalid Parameter)",
     .board = [](Scenario &s) { s.smram_ranges = 4; }},
    {.name = "RemovalNotFound",
     .faults = {{"SmmInstallProtocolInterface", EFI_DEVICE_ERROR, {}},
                {"SmmRegisterProtocolNotify#2", EFI_NOT_FOUND, {}}},
     .status = EFI_DEVICE_ERROR,
     .sites = {kRemove},
     .pool = 0},
    // The debug message protocol lookup: any failure, or a NULL record, means no provider.
    {.name = "SmmLocateProtocolInvalidParameter",
     .faults = {{"SmmLocateProtocol", EFI_INVALID_PARAMETER, {}}},
     .status = EFI_SUCCESS,
     .sites = {},
     .pool = 1,
     .provider = true,
     .text = kFourLines},
    {.name = "SmmLocateProtocolFailsLeavingAValue",
     .faults = {{"SmmLocateProtocol", EFI_NOT_FOUND, kJunk}},
     .status = EFI_SUCCESS,
     .sites = {},
     .pool = 1,
     .provider = true,
     .text = kFourLines,
     .board = [](Scenario &) {},
     .check = [](Session &s) { EXPECT_TRUE(Provider(s).Calls().empty()); }},
    // The provider's slots one at a time: only WriteMessage NULL (the level is still
    // asked); a mask returned with bits above 31 set (only the 32-bit mask counts).
    {.name = "ProviderWithOnlyWriteMessageNull",
     .faults = {},
     .status = EFI_SUCCESS,
     .sites = {},
     .pool = 1,
     .provider = true,
     .text = kFourLines,
     .board = [](Scenario &s) { s.provider.null_write_message = true; },
     .check =
         [](Session &s) {
           EXPECT_EQ(Provider(s).Count(sim::DebugProvider::Slot::WriteMessage), 0u);
           EXPECT_EQ(Provider(s).Count(sim::DebugProvider::Slot::GetLevelMask), 4u);
         }},
    {.name = "ProviderMaskWithUpperBitsSet",
     .faults = {{"DebugMessage.GetLevelMask", 0xFFFFFFFF00000040ull, {}}},
     .status = EFI_SUCCESS,
     .sites = {},
     .pool = 1,
     .provider = true,
     .text = kFourLines,
     .board = [](Scenario &) {},
     .check =
         [](Session &s) {
           EXPECT_EQ(Provider(s).Messages(),
                     (std::vector<std::string>{"[VANTREL] VantrelEntryPoint BEGIN\r\n",
                                               "[VANTREL] VantrelEntryPoint END (Success)\r\n"}));
         }},
    // A UEFI configuration table that is NULL while its count is not: never walked.
    {.name = "UefiConfigurationTableNullWithACount",
     .faults = {},
     .status = EFI_SUCCESS,
     .sites = {"SmmHobLib(49)", "SmmHobLib(50)", "SmmHobLib(49)", "SmmHobLib(50)", "SmmHobLib(164)"},
     .pool = 1,
     .provider = false,
     .text = "ASSERT_EFI_ERROR (Status = Not Found)",
     .board = [](Scenario &s) { s.uefi_hobs.table = "null"; }},
    {.name = "SmmLocateProtocolSuccessButNull",
     .faults = {{"SmmLocateProtocol", EFI_SUCCESS, kNullOut}},
     .status = EFI_SUCCESS,
     .sites = {},
     .pool = 1,
     .provider = true,
     .text = kFourLines},
};

INSTANTIATE_TEST_SUITE_P(Services, FaultMatrix, ::testing::ValuesIn(kFaultRows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- broken boards ----

struct BoardRow {
  const char *name;
  std::function<void(Scenario &)> board;
  uint64_t status;
  std::vector<std::string> sites;
  // What a run does (default: boot) and what it checks besides status and reports.
  std::function<uint64_t(Session &)> run = [](Session &s) { return s.Boot(); };
  std::function<void(Session &)> check = [](Session &) {};
};

void PrintTo(const BoardRow &r, std::ostream *os) { *os << r.name; }

class BrokenBoard : public ::testing::TestWithParam<BoardRow> {};

TEST_P(BrokenBoard, ReturnsReportsAndBehavesAlikeOnBothBuilds) {
  const BoardRow &r = GetParam();
  Scenario scenario;
  r.board(scenario);
  RunBothWays(scenario, [&](Session &s) {
    EXPECT_EQ(r.run(s), r.status);
    const std::string console = Console(s);
    EXPECT_EQ(AssertSites(console), r.sites) << console;
    EXPECT_NE(console.find(EndLine(r.status)), std::string::npos) << console;
    EXPECT_EQ(Console(s, 1), console);
    EXPECT_EQ(s.platform().UnexpectedCalls(), 0u);
    r.check(s);
  });
}

uint64_t Frequency(Session &s) { return *s.Variable<uint64_t>("mPerformanceCounterFrequency"); }
uint64_t HobCache(Session &s) { return *s.Variable<uint64_t>("mSmmHobLibHobList"); }
size_t PmReads(Session &s) {
  size_t n = 0;
  for (const auto &e : s.platform().machine().Trace())
    if (e.kind == sim::TraceKind::IoRead && e.part == sim::Part::PmTimer) n += e.count;
  return n;
}

// Boots, signals End of DXE, then looks the frequency HOB up in the list now in use,
// as later SMM code would; the lookup must come back NULL, and neither it nor the
// notification may read memory outside SMRAM.
uint64_t BootEndOfDxeAndLookUp(Session &s) {
  const uint64_t status = s.Boot();
  const uint64_t guid = s.platform().AllocSmmCore(sizeof(EFI_GUID), 8);
  *s.platform().HostAs<EFI_GUID>(guid) = kFrequencyGuid;
  s.WatchOutsideSmram(true);
  s.SignalEndOfDxe();
  EXPECT_EQ(s.platform().Describe(s.Call("GetFirstGuidHob", {guid})), "NULL");
  s.WatchOutsideSmram(false);
  EXPECT_EQ(s.OutsideSmramReads(), 0u);
  return status;
}

// The measurement gave up: 65537 reads are the first and 65536 of the same count;
// 1048577 the first and 2^20 of a count that changes but never ends the window.
void TimerGaveUp(Session &s, bool interrupts, size_t reads = 65537) {
  EXPECT_EQ(Frequency(s), 0u);
  EXPECT_EQ(PmReads(s), reads);
  EXPECT_EQ(s.platform().machine().InterruptsEnabled(), interrupts);
  EXPECT_NE(Console(s).find("\r\nASSERT_EFI_ERROR (Status = Time out)\r\n"), std::string::npos);
}

void SmmListDamaged(Scenario &s, const char *damage) {
  s.smm_hobs.damage = damage;
  s.smm_hobs.frequency_hob = false;  // a lookup walks the whole list
}

const BoardRow kBoardRows[] = {
    {.name = "CetOnWithoutShadowStack",
     .board = [](Scenario &s) { s.cet = true; },
     .status = EFI_SUCCESS,
     .sites = {},
     .run = [](Session &s) { return s.Boot(); },
     .check =
         [](Session &s) {
           EXPECT_NE(s.platform().machine().ReadCr4() & sim::Machine::kCr4Cet, 0u);
           EXPECT_EQ(s.Variable<BASE_LIBRARY_JUMP_BUFFER>("mEntryJumpBuffer")->Ssp, 0u) << "no shadow stack to unwind";
           EXPECT_EQ(Console(s), kFourLines);
         }},
    {.name = "PmTimerReadsAllOnes",
     .board =
         [](Scenario &s) {
           s.uefi_hobs.frequency_hob = false;
           s.pm_timer_stuck = 0xFFFFFFFF;
         },
     .status = EFI_SUCCESS,
     .sites = {"AutoGen(581)"},
     .run = [](Session &s) { return s.Boot(); },
     .check = [](Session &s) { TimerGaveUp(s, true); }},
    {.name = "PmTimerStuckWithInterruptsOff",
     .board =
         [](Scenario &s) {
           s.uefi_hobs.frequency_hob = false;
           s.pm_timer_stuck = 0x00ABCDEF;
           s.interrupts_enabled = false;
         },
     .status = EFI_SUCCESS,
     .sites = {"AutoGen(581)"},
     .run = [](Session &s) { return s.Boot(); },
     .check = [](Session &s) { TimerGaveUp(s, false); }},
    {.name = "PmTimerFlickers",
     .board =
         [](Scenario &s) {
           s.uefi_hobs.frequency_hob = false;
           s.pm_timer_fault = "flicker";
         },
     .status = EFI_SUCCESS,
     .sites = {"AutoGen(581)"},
     .run = [](Session &s) { return s.Boot(); },
     .check = [](Session &s) { TimerGaveUp(s, true, 1048577); }},
    {.name = "PmTimerWrapsAfter0xFFWithInterruptsOff",
     .board =
         [](Scenario &s) {
           s.uefi_hobs.frequency_hob = false;
           s.pm_timer_fault = "wrap";
           s.interrupts_enabled = false;
         },
     .status = EFI_SUCCESS,
     .sites = {"AutoGen(581)"},
     .run = [](Session &s) { return s.Boot(); },
     .check = [](Session &s) { TimerGaveUp(s, false, 1048577); }},
    {.name = "PmTimerRunsBackwards",
     .board =
         [](Scenario &s) {
           s.uefi_hobs.frequency_hob = false;
           s.pm_timer_fault = "backwards";
         },
     .status = EFI_SUCCESS,
     .sites = {"AutoGen(581)"},
     .run = [](Session &s) { return s.Boot(); },
     .check = [](Session &s) { TimerGaveUp(s, true, 1048577); }},
    {.name = "ProviderWithNullInterface",
     .board =
         [](Scenario &s) {
           s.provider.present = true;
           s.provider.null_interface = true;
         },
     .status = EFI_SUCCESS,
     .sites = {},
     .run = [](Session &s) { return s.Boot(); },
     .check =
         [](Session &s) {
           EXPECT_EQ(Console(s), kFourLines);
           EXPECT_TRUE(Provider(s).Calls().empty());
           EXPECT_EQ(s.Call("ReportCheckpoint", {0xD4, 0}), kNotFound);
         }},
    {.name = "ProviderWithNullSlots",
     .board =
         [](Scenario &s) {
           s.provider.present = true;
           s.provider.null_slots = true;
         },
     .status = EFI_SUCCESS,
     .sites = {},
     .run = [](Session &s) { return s.Boot(); },
     .check =
         [](Session &s) {
           EXPECT_EQ(Console(s), kFourLines);
           EXPECT_TRUE(Provider(s).Calls().empty());
           EXPECT_EQ(s.Call("ReportCheckpoint", {0xD4, 0}), kNotFound);
         }},
    {.name = "NullBootServices",
     .board = [](Scenario &) {},
     .status = kNotFound,
     .sites = {"UefiBootServicesTableLib(59)", kBase2Pointer, kSmst, kRegister, kHobStep},
     .run =
         [](Session &s) {
           s.platform().HostSystemTable()->BootServices = nullptr;
           return s.Boot();
         }},
    {.name = "NullRuntimeServices",
     .board = [](Scenario &) {},
     .status = EFI_SUCCESS,
     .sites = {"UefiRuntimeServicesTableLib(42)"},
     .run =
         [](Session &s) {
           s.platform().HostSystemTable()->RuntimeServices = nullptr;
           return s.Boot();
         }},
    // The lookups of steps 8 and 9 find no configuration table; step 9 hands the NULL
    // list to the walk, and measures.
    {.name = "NullSystemTable",
     .board = [](Scenario &) {},
     .status = kNotFound,
     .sites = {"UefiBootServicesTableLib(53)", "UefiBootServicesTableLib(59)", kBase2Pointer, kSmst,
               "UefiRuntimeServicesTableLib(42)", "SmmHobLib(49)", "SmmHobLib(50)", kRegister, kHobStep,
               "SmmHobLib(49)", "SmmHobLib(50)", "SmmHobLib(164)"},
     .run =
         [](Session &s) {
           return s.Call("ImageEntryPoint", {s.platform().image_handle(), 0}, true);
         },
     .check = [](Session &s) { EXPECT_GT(PmReads(s), 0u); }},
    {.name = "SmmHobListOutsideSmram",
     .board = [](Scenario &s) { s.smm_hobs.outside_smram = true; },
     .status = EFI_SUCCESS,
     .sites = {"SmmHobLib(83)"},
     .run =
         [](Session &s) {
           const uint64_t status = s.Boot();
           s.SignalEndOfDxe();
           return status;
         },
     .check = [](Session &s) { EXPECT_EQ(HobCache(s), 0u) << "a list outside SMRAM is not taken"; }},
    // After End of DXE nothing goes back to the boot list: not without an SMM list, not
    // when the notification could not be registered (the boot list is dropped as
    // start-up ends), and not when the SMM configuration table cannot be read.
    {.name = "LookupAfterEndOfDxeWithoutSmmList",
     .board = [](Scenario &s) { s.smm_hobs.present = false; },
     .status = EFI_SUCCESS,
     .sites = {"SmmHobLib(83)", "SmmHobLib(164)"},
     .run = BootEndOfDxeAndLookUp},
    {.name = "LookupAfterAFailedRegistration",
     .board = [](Scenario &s) { s.faults["SmmRegisterProtocolNotify"] = EFI_OUT_OF_RESOURCES; },
     .status = EFI_SUCCESS,
     .sites = {kRegister, kHobStep, "SmmHobLib(164)"},
     .run = BootEndOfDxeAndLookUp,
     .check = [](Session &s) { EXPECT_EQ(Frequency(s), 2400000000u) << "the start-up's own lookup is unchanged"; }},
    {.name = "SmmConfigurationTableNull",
     .board = [](Scenario &s) { s.smm_hobs.table = "null"; },
     .status = EFI_SUCCESS,
     .sites = {"SmmHobLib(83)", "SmmHobLib(164)"},
     .run = BootEndOfDxeAndLookUp},
    {.name = "SmmConfigurationTableOutsideSmram",
     .board = [](Scenario &s) { s.smm_hobs.table = "outside-smram"; },
     .status = EFI_SUCCESS,
     .sites = {"SmmHobLib(83)", "SmmHobLib(164)"},
     .run = BootEndOfDxeAndLookUp},
    {.name = "SmmConfigurationTableRunsPastSmram",
     .board = [](Scenario &s) { s.smm_hobs.table = "too-long"; },
     .status = EFI_SUCCESS,
     .sites = {"SmmHobLib(83)", "SmmHobLib(164)"},
     .run = BootEndOfDxeAndLookUp},
    // A broken descriptor ahead of the real range: the walk of a list without an end HOB
    // at the end of SMRAM still stops there.
    {.name = "SmramDescriptorEndWraps",
     .board =
         [](Scenario &s) {
           s.smram_descriptor = "wrap";
           SmmListDamaged(s, "no-end");
         },
     .status = EFI_SUCCESS,
     .sites = {},
     .run = BootEndOfDxeAndLookUp,
     .check =
         [](Session &s) { EXPECT_EQ(s.Call("SmramRangeEnd", {HobCache(s)}), s.platform().smram().base + 0x800000); }},
    {.name = "SmramDescriptorEmpty",
     .board =
         [](Scenario &s) {
           s.smram_descriptor = "empty";
           SmmListDamaged(s, "no-end");
         },
     .status = EFI_SUCCESS,
     .sites = {},
     .run = BootEndOfDxeAndLookUp,
     .check =
         [](Session &s) {
           EXPECT_EQ(s.Call("SmramRangeEnd", {s.platform().smram().base}), s.platform().smram().base + 0x800000);
         }},
    // Damaged SMM lists end at the end of SMRAM: a walk that ran on would leave it.
    {.name = "SmmHobListOddLength",
     .board = [](Scenario &s) { SmmListDamaged(s, "odd-length"); },
     .status = EFI_SUCCESS,
     .sites = {},
     .run = BootEndOfDxeAndLookUp},
    {.name = "SmmHobListLengthOverTheEnd",
     .board = [](Scenario &s) { SmmListDamaged(s, "over-end"); },
     .status = EFI_SUCCESS,
     .sites = {},
     .run = BootEndOfDxeAndLookUp},
    {.name = "SmmHobListWithoutEndHob",
     .board = [](Scenario &s) { SmmListDamaged(s, "no-end"); },
     .status = EFI_SUCCESS,
     .sites = {},
     .run = BootEndOfDxeAndLookUp},
    // The boot list's damage hides the frequency HOB: the timer measures instead.
    {.name = "BootHobListOddLength",
     .board = [](Scenario &s) { s.uefi_hobs.damage = "odd-length"; },
     .status = EFI_SUCCESS,
     .sites = {},
     .run = [](Session &s) { return s.Boot(); },
     .check = [](Session &s) { EXPECT_GT(PmReads(s), 0u); }},
};

INSTANTIATE_TEST_SUITE_P(Boards, BrokenBoard, ::testing::ValuesIn(kBoardRows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- registers across the jump buffer and the entry call ----

ImageEngine::NonVolatile Pattern(uint64_t seed, uint32_t mxcsr) {
  ImageEngine::NonVolatile s{};
  uint64_t *gprs[8] = {&s.rbx, &s.rbp, &s.rdi, &s.rsi, &s.r12, &s.r13, &s.r14, &s.r15};
  for (int i = 0; i < 8; ++i) *gprs[i] = seed * (i + 1) ^ 0x0123456789ABCDEFull;
  for (int i = 0; i < 10; ++i) {
    s.xmm[i][0] = seed + 0x1111111111111111ull * (i + 1);
    s.xmm[i][1] = ~s.xmm[i][0];
  }
  s.mxcsr = mxcsr;
  return s;
}

// The image's entry call leaves every register the convention makes it preserve as it
// found them, CET on or off.
TEST(Registers, ImageEntryCallPreservesTheNonVolatileOnes) {
  for (bool cet : {false, true}) {
    SCOPED_TRACE(cet ? "CET on" : "CET off");
    Scenario scenario;
    scenario.cet = cet;
    TestSession s(scenario, EngineKind::Image);
    ImageEngine &engine = *ImageEngine::Of(s.platform());
    const auto before = Pattern(0x5A5A, 0x3F80);  // round down, every exception masked
    engine.WriteNonVolatile(before);
    ASSERT_EQ(s.Boot(), EFI_SUCCESS);
    EXPECT_TRUE(engine.ReadNonVolatile() == before);
  }
}

// SetJump, other values everywhere, LongJump: the values of the SetJump come back. In
// the emulator both calls start from the same stack top, so the long jump returns
// like a call.
TEST(Registers, ImageLongJumpRestoresWhatSetJumpSaved) {
  for (bool cet : {false, true}) {
    SCOPED_TRACE(cet ? "CET on" : "CET off");
    Scenario scenario;
    scenario.cet = cet;
    TestSession s(scenario, EngineKind::Image);
    ImageEngine &engine = *ImageEngine::Of(s.platform());
    const uint64_t buffer = s.platform().AllocSmmCore(sizeof(BASE_LIBRARY_JUMP_BUFFER), 16);
    const auto saved = Pattern(0x1234, 0x3F80);
    engine.WriteNonVolatile(saved);
    ASSERT_EQ(s.Call("SetJump", {buffer}), 0u);
    EXPECT_EQ(s.platform().HostAs<BASE_LIBRARY_JUMP_BUFFER>(buffer)->Ssp, 0u);
    engine.WriteNonVolatile(Pattern(0x9876, 0x1F80));
    EXPECT_EQ(s.Call("LongJump", {buffer, 7}), 7u);
    EXPECT_TRUE(engine.ReadNonVolatile() == saved);
  }
}

// With a shadow stack in use the start-up's SetJump saves the shadow-stack pointer as it
// is after SetJump returns, and the long jump unwinds to it: every later return matches
// its call (a mismatch is a control-protection fault that stops the run).
TEST(Registers, ImageLongJumpUnwindsALiveShadowStack) {
  Scenario scenario;
  scenario.shadow_stack = true;
  Session s(scenario, EngineKind::Image);
  ImageEngine &engine = *ImageEngine::Of(s.platform());
  ASSERT_EQ(s.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Console(s), kFourLines);
  EXPECT_EQ(engine.ShadowStackDepth(), 0u);
  // Two entries below the base of SMRAM: the entry call's and ImageEntryPoint's call of
  // RunModuleEntryPoints.
  EXPECT_EQ(s.Variable<BASE_LIBRARY_JUMP_BUFFER>("mEntryJumpBuffer")->Ssp, s.platform().smram().base - 16);

  // Called directly: SetJump saves the pointer with its own entry popped; LongJump,
  // two calls deep, pops both its entries and the one SetJump's caller pushed.
  const uint64_t buffer = s.platform().AllocSmmCore(sizeof(BASE_LIBRARY_JUMP_BUFFER), 16);
  ASSERT_EQ(s.Call("SetJump", {buffer}), 0u);
  EXPECT_EQ(s.platform().HostAs<BASE_LIBRARY_JUMP_BUFFER>(buffer)->Ssp, s.platform().smram().base);
  EXPECT_EQ(s.Call("LongJump", {buffer, 7}), 7u);
  EXPECT_EQ(engine.ShadowStackDepth(), 0u);
}

}  // namespace
}  // namespace vantrel::test

// The host build's round trip, in assembly so that no compiled code holds the
// registers: set RBX, RBP, R12-R15 and MXCSR, SetJump, change them all, LongJump; at
// the resume point store what they hold into out[0..6].
//   uint64_t VantrelJumpRoundTrip(set_jump, long_jump, buffer, out)
asm(R"(
    .text
    .p2align 4
    .type VantrelJumpRoundTrip, @function
VantrelJumpRoundTrip:
    push    %rbx
    push    %rbp
    push    %r12
    push    %r13
    push    %r14
    push    %r15
    sub     $40, %rsp
    mov     %rsi, 0(%rsp)
    mov     %rdx, 8(%rsp)
    mov     %rcx, 16(%rsp)
    stmxcsr 32(%rsp)
    movl    $0x3F80, 24(%rsp)
    ldmxcsr 24(%rsp)
    mov     %rdi, %rax
    movabs  $0x1111111111111111, %rbx
    movabs  $0x2222222222222222, %rbp
    movabs  $0x3333333333333333, %r12
    movabs  $0x4444444444444444, %r13
    movabs  $0x5555555555555555, %r14
    movabs  $0x6666666666666666, %r15
    mov     8(%rsp), %rdi
    call    *%rax
    test    %rax, %rax
    jnz     1f
    movabs  $0xAAAAAAAAAAAAAAAA, %rbx
    movabs  $0xBBBBBBBBBBBBBBBB, %rbp
    movabs  $0xCCCCCCCCCCCCCCCC, %r12
    movabs  $0xDDDDDDDDDDDDDDDD, %r13
    movabs  $0xEEEEEEEEEEEEEEEE, %r14
    movabs  $0xFFFFFFFFFFFFFFFF, %r15
    movl    $0x1F80, 24(%rsp)
    ldmxcsr 24(%rsp)
    mov     8(%rsp), %rdi
    mov     $7, %esi
    mov     0(%rsp), %rax
    call    *%rax
    ud2
1:
    mov     16(%rsp), %rcx
    mov     %rbx, 0(%rcx)
    mov     %rbp, 8(%rcx)
    mov     %r12, 16(%rcx)
    mov     %r13, 24(%rcx)
    mov     %r14, 32(%rcx)
    mov     %r15, 40(%rcx)
    stmxcsr 48(%rcx)
    ldmxcsr 32(%rsp)
    add     $40, %rsp
    pop     %r15
    pop     %r14
    pop     %r13
    pop     %r12
    pop     %rbp
    pop     %rbx
    ret
    .size VantrelJumpRoundTrip, . - VantrelJumpRoundTrip
)");
extern "C" uint64_t VantrelJumpRoundTrip(void *set_jump, void *long_jump, void *buffer, uint64_t *out);

namespace vantrel::test {
namespace {

// The host build keeps what its convention makes callee-saved: RBX, RBP, R12-R15 and
// MXCSR, CET on or off (the host has no shadow stack).
TEST(Registers, HostLongJumpRestoresWhatSetJumpSaved) {
  for (bool cet : {false, true}) {
    SCOPED_TRACE(cet ? "CET on" : "CET off");
    Scenario scenario;
    scenario.cet = cet;
    TestSession s(scenario, EngineKind::Host);
    alignas(16) static BASE_LIBRARY_JUMP_BUFFER buffer;
    uint64_t out[7] = {};
    EXPECT_EQ(VantrelJumpRoundTrip(reinterpret_cast<void *>(s.Symbol("SetJump")),
                                   reinterpret_cast<void *>(s.Symbol("LongJump")), &buffer, out),
              7u);
    const uint64_t expected[6] = {0x1111111111111111ull, 0x2222222222222222ull, 0x3333333333333333ull,
                                  0x4444444444444444ull, 0x5555555555555555ull, 0x6666666666666666ull};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], expected[i]) << "register " << i;
    EXPECT_EQ(uint32_t(out[6]), 0x3F80u) << "MXCSR";
    EXPECT_EQ(buffer.Ssp, 0u);
  }
}

}  // namespace
}  // namespace vantrel::test

// ---- the broken boards in `vantrel boot` ----

namespace vantrel::test {
namespace {

struct CommandRun {
  int exit_code;
  std::vector<std::string> lines;
};

CommandRun Vantrel(const std::string &arguments) {
  const std::string command = std::string(VANTREL_BUILD_DIR) + "/vantrel boot " + arguments + " 2>&1";
  CommandRun run{-1, {}};
  FILE *out = popen(command.c_str(), "r");
  if (!out) return run;
  std::string line;
  for (int c; (c = fgetc(out)) != EOF;) {
    if (c != '\n') {
      line += char(c);
      continue;
    }
    run.lines.push_back(line);
    line.clear();
  }
  if (!line.empty()) run.lines.push_back(line);
  run.exit_code = pclose(out);
  return run;
}

// Each broken board as a user would boot it: the host build and the image print the
// same status, reports, UART contents and trace; only the engine's name in the first
// line and the figures line tell them apart.
TEST(BrokenBoardBoot, HostAndImageShowTheSame) {
  const char *const boards[] = {
      "--fail LocateProtocol=EFI_NOT_FOUND",
      "--fail SmmBase2.GetSmstLocation=EFI_DEVICE_ERROR",
      "--fail LocateProtocol#1=Success,null",
      "--cet",
      "--fail 'SmmAccess2.GetCapabilities#2=Device Error,32000'",
      "--hob no-frequency --pm-timer-stuck 0xFFFFFFFF",
      "--hob-damage odd-length",
      "--smm-hob no-frequency --smm-hob-damage no-end --end-of-dxe",
      "--smm-hob-damage over-end --end-of-dxe",
      "--smm-hob-damage odd-length --end-of-dxe",
      "--smm-hob-outside-smram --end-of-dxe",
      "--hob no-frequency --pm-timer-fault flicker",
      "--hob no-frequency --pm-timer-fault backwards",
      "--smm-table null --end-of-dxe",
      "--smm-table outside-smram --end-of-dxe",
      "--smm-table too-long --end-of-dxe",
      "--smram-descriptor wrap --smm-hob-damage no-end --smm-hob no-frequency --end-of-dxe",
      "--smm-hob none --end-of-dxe",
      "--fail SmmRegisterProtocolNotify=EFI_OUT_OF_RESOURCES --end-of-dxe",
      "--provider-interface null",
      "--provider-interface null-slots",
      "--platform-mode 4 --rate 9600",
      "--primary lcr=0x43,divisor=1",
  };
  for (const char *board : boards) {
    SCOPED_TRACE(board);
    const CommandRun host = Vantrel(std::string(board) + " --trace");
    const CommandRun image = Vantrel(std::string(board) + " --trace --image " + Session::DefaultImagePath());
    ASSERT_GT(host.lines.size(), 3u);
    EXPECT_EQ(host.lines[0], "Vantrel on the simulated platform (host build)");
    EXPECT_EQ(image.lines.at(0), "Vantrel on the simulated platform (emulated image)");
    EXPECT_EQ(host.exit_code, image.exit_code);
    if (std::string(board).find("--end-of-dxe") != std::string::npos)
      EXPECT_NE(std::find(host.lines.begin(), host.lines.end(),
                          "reads of memory outside SMRAM after End of DXE (the notification and the lookup): 0"),
                host.lines.end());
    ASSERT_EQ(host.lines.size(), image.lines.size());
    for (size_t i = 1; i < host.lines.size(); ++i) {
      if (host.lines[i].rfind("figures: ", 0) == 0) continue;
      if (host.lines[i] != image.lines[i]) {
        ADD_FAILURE() << "line " << i << " differs\n  host:  " << host.lines[i] << "\n  image: " << image.lines[i];
        break;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::test
