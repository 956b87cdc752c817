// Start-up chain and marker protocol: constructor and destructor order, the status
// tests after each step, the merge of the entry status, the trace lines.
#include <gtest/gtest.h>

#include "BothEngines.h"
#include "Guids.h"
#include "ImageEngine.h"
#include "Library/BaseLib.h"
#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

using sim::Scenario;
using sim::TraceKind;

const EFI_GUID kMarker = XELOR_SMM4V0_READY_PROTOCOL_GUID;

// Names of the firmware services called, in order, leaving out the debug facility's
// lookup of the debug message protocol that comes with every message.
std::vector<std::string> Calls(Session &s) {
  std::vector<std::string> out;
  for (const auto &e : s.platform().machine().Trace())
    if (e.kind == TraceKind::Call && e.service != sim::ServiceId::SmmLocateProtocol)
      out.insert(out.end(), e.count, sim::Info(e.service).Name);
  return out;
}

size_t IndexOf(const std::vector<std::string> &v, const std::string &what, size_t from = 0) {
  for (size_t i = from; i < v.size(); ++i)
    if (v[i] == what) return i;
  return v.size();
}

const char kFourLines[] =
    "[VANTREL] VantrelEntryPoint BEGIN\r\n"
    "[XELOR_SMM] XelorSmm4v0EntryPoint BEGIN\r\n"
    "[XELOR_SMM] XelorSmm4v0EntryPoint END (Success)\r\n"
    "[VANTREL] VantrelEntryPoint END (Success)\r\n";

TEST(Startup, DefaultBootPublishesMarkerAndPrintsFourLinesOnBothUarts) {
  RunBothWays(Scenario{}, [](Session &s) {
    EXPECT_EQ(s.Boot(), EFI_SUCCESS);
    const sim::ProtocolEntry *marker = s.platform().FindSmmProtocol(kMarker);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->Interface, 0u);
    EXPECT_EQ(s.platform().SmmDatabase().size(), 1u);
    EXPECT_EQ(Console(s, 0), kFourLines);
    EXPECT_EQ(Console(s, 1), kFourLines);
    // Resident: the notification and the SMRAM range list stay.
    EXPECT_EQ(s.platform().SmmNotifyRegistrations(), 1u);
    EXPECT_EQ(s.platform().PoolOutstanding(), 1u);
    EXPECT_EQ(s.platform().UnexpectedCalls(), 0u);
  });
}

// The steps that touch the platform show the chain's order: the serial console (step 2)
// before SMM Base2 (step 4), SMM Access2 and the pool (step 5), the End-of-DXE
// registration (step 8), the timer (step 9, measuring without the frequency HOB), then
// the module entry point; after a failed entry the two destructors in their order.
TEST(Startup, ConstructorsThenEntryThenDestructorsInOrder) {
  Scenario scenario;
  scenario.uefi_hobs.frequency_hob = false;
  scenario.faults["SmmInstallProtocolInterface"] = EFI_DEVICE_ERROR;
  RunBothWays(scenario, [](Session &s) {
    EXPECT_EQ(s.Boot(), EFI_DEVICE_ERROR);
    const auto &trace = s.platform().machine().Trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front().part, sim::Part::SuperIo) << "the Super I/O set-up comes first";
    size_t first_call = 0, first_timer = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
      if (!first_call && trace[i].kind == TraceKind::Call) first_call = i;
      if (!first_timer && trace[i].kind == TraceKind::IoRead && trace[i].part == sim::Part::PmTimer) first_timer = i;
    }
    EXPECT_EQ(trace[first_call].Text().rfind("LocateProtocol(gEfiSmmBase2ProtocolGuid)", 0), 0u);
    const std::vector<std::string> expected = {
        "LocateProtocol",               // step 4
        "SmmBase2.GetSmstLocation",     // step 4
        "LocateProtocol",               // step 5
        "SmmAccess2.GetCapabilities",   // step 5
        "SmmAllocatePool",              // step 5
        "SmmAccess2.GetCapabilities",   // step 5
        "SmmRegisterProtocolNotify",    // step 8
        "SmmInstallProtocolInterface",  // module entry point
        "SmmRegisterProtocolNotify",    // destructor 1: removal
        "SmmFreePool",                  // destructor 2
    };
    EXPECT_EQ(Calls(s), expected);
    // The timer measures after the registration and before the entry point.
    size_t registration = 0, install = 0;
    for (size_t i = 0; i < trace.size(); ++i)
      if (trace[i].kind == TraceKind::Call) {
        if (!registration && trace[i].service == sim::ServiceId::SmmRegisterProtocolNotify) registration = i;
        if (!install && trace[i].service == sim::ServiceId::SmmInstallProtocolInterface) install = i;
      }
    EXPECT_LT(registration, first_timer);
    EXPECT_LT(first_timer, install);
    EXPECT_EQ(s.platform().SmmNotifyRegistrations(), 0u);
    EXPECT_EQ(s.platform().PoolOutstanding(), 0u);
  });
}

// On the real image even the steps that touch nothing show: each routine of the chain
// is entered once, in the chain's order, and the destructors only after an error.
TEST(Startup, ImageEntersEveryStepOnceInOrder) {
  const char *const constructors_and_entry[] = {"BaseLibNullConstructor",
                                                "BaseDebugLibSerialPortConstructor",
                                                "UefiBootServicesTableLibConstructor",
                                                "SmmServicesTableLibConstructor",
                                                "SmmMemoryAllocationLibConstructor",
                                                "UefiRuntimeServicesTableLibConstructor",
                                                "UefiLibConstructor",
                                                "SmmHobLibConstructor",
                                                "AcpiTimerLibConstructor",
                                                "VantrelEntryPoint"};
  const char *const destructors[] = {"SmmHobLibDestructor", "SmmMemoryAllocationLibDestructor"};
  for (uint64_t install : {uint64_t(0), uint64_t(EFI_DEVICE_ERROR)}) {
    SCOPED_TRACE(sim::StatusName(install));
    Scenario scenario;
    if (install) scenario.faults["SmmInstallProtocolInterface"] = install;
    TestSession s(scenario, EngineKind::Image);
    EXPECT_EQ(s.Boot(), install);
    const ImageEngine *engine = ImageEngine::Of(s.platform());
    ASSERT_NE(engine, nullptr);
    uint64_t previous = 0;
    auto entered_once_after_previous = [&](const char *name) {
      const uint64_t first = engine->FirstRun(s.Symbol(name));
      EXPECT_GT(first, previous) << name;
      EXPECT_EQ(engine->Executions(s.Symbol(name)), 1u) << name;
      previous = first;
    };
    for (const char *name : constructors_and_entry) entered_once_after_previous(name);
    for (const char *name : destructors) {
      if (install)
        entered_once_after_previous(name);
      else
        EXPECT_EQ(engine->FirstRun(s.Symbol(name)), 0u) << name;
    }
  }
}

struct EntryCase {
  const char *name;
  uint64_t install_status;  // injected into SmmInstallProtocolInterface; 0: none
  bool destructors;
};

class EntryStatus : public ::testing::TestWithParam<EntryCase> {};

// The installation's status is the module's status, exactly; destructors run for an
// error only. EFI_LOAD_ERROR comes back only when the entry point returned it.
TEST_P(EntryStatus, ReturnedExactlyWithDestructorsOnlyForErrors) {
  const EntryCase c = GetParam();
  Scenario scenario;
  if (c.install_status) scenario.faults["SmmInstallProtocolInterface"] = c.install_status;
  RunBothWays(scenario, [&](Session &s) {
    EXPECT_EQ(s.Boot(), c.install_status);
    auto calls = Calls(s);
    const size_t install = IndexOf(calls, "SmmInstallProtocolInterface");
    ASSERT_LT(install, calls.size());
    const std::vector<std::string> after(calls.begin() + install + 1, calls.end());
    if (c.destructors)
      EXPECT_EQ(after, (std::vector<std::string>{"SmmRegisterProtocolNotify", "SmmFreePool"}));
    else
      EXPECT_TRUE(after.empty());
    // Only an error gets the error line; a warning shows in the END lines alone.
    const std::string console = Console(s);
    EXPECT_EQ(console.find("Error: Failed to execute") != std::string::npos, c.destructors) << console;
    EXPECT_NE(console.find("[VANTREL] VantrelEntryPoint END (" + sim::StatusName(c.install_status) + ")\r\n"),
              std::string::npos)
        << console;
  });
}

// At a console level of DEBUG_ERROR alone, a failed installation shows its error line
// and nothing else: the BEGIN and END lines are DEBUG_INFO and DEBUG_VERBOSE.
TEST(Startup, FailedInstallationAtErrorOnlyConsoleLevel) {
  Scenario scenario = WithCmosLevel({0x00, 0x00, 0x00, 0x80});
  scenario.faults["SmmInstallProtocolInterface"] = EFI_DEVICE_ERROR;
  RunBothWays(scenario, [](Session &s) {
    EXPECT_EQ(s.Boot(), EFI_DEVICE_ERROR);
    EXPECT_EQ(Console(s),
              "[VANTREL] VantrelEntryPoint Error: Failed to execute XelorSmm4v0EntryPoint (Device Error)\r\n");
  });
}

INSTANTIATE_TEST_SUITE_P(Startup, EntryStatus,
                         ::testing::Values(EntryCase{"Success", 0, false},
                                           EntryCase{"DeviceError", EFI_DEVICE_ERROR, true},
                                           EntryCase{"LoadError", EFI_LOAD_ERROR, true},
                                           EntryCase{"WarningStaleData", EFI_WARN_STALE_DATA, false},
                                           EntryCase{"NonStandardWarning", 0x1234, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Startup, FailedInstallationPrintsFiveLines) {
  Scenario scenario;
  scenario.faults["SmmInstallProtocolInterface"] = EFI_OUT_OF_RESOURCES;
  RunBothWays(scenario, [](Session &s) {
    EXPECT_EQ(s.Boot(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(s.platform().FindSmmProtocol(kMarker), nullptr);
    const char expected[] =
        "[VANTREL] VantrelEntryPoint BEGIN\r\n"
        "[XELOR_SMM] XelorSmm4v0EntryPoint BEGIN\r\n"
        "[XELOR_SMM] XelorSmm4v0EntryPoint END (Out of Resources)\r\n"
        "[VANTREL] VantrelEntryPoint Error: Failed to execute XelorSmm4v0EntryPoint (Out of Resources)\r\n"
        "[VANTREL] VantrelEntryPoint END (Out of Resources)\r\n";
    EXPECT_EQ(Console(s, 0), expected);
    EXPECT_EQ(Console(s, 1), expected);
  });
}

// A failing constructor (the End-of-DXE registration of step 8) is reported by its own
// library and then by the chain's status test at AutoGen line 578; step 9 and the
// module entry point still run.
TEST(Startup, FailingConstructorReportedAndChainGoesOn) {
  Scenario scenario;
  scenario.uefi_hobs.frequency_hob = false;  // step 9 then shows in the trace
  scenario.faults["SmmRegisterProtocolNotify"] = EFI_OUT_OF_RESOURCES;
  RunBothWays(scenario, [](Session &s) {
    EXPECT_EQ(s.Boot(), EFI_SUCCESS);
    EXPECT_EQ(s.platform().machine().Breakpoints(), 2u);
    const std::string console = Console(s);
    const std::string report =
        "\r\nASSERT_EFI_ERROR (Status = Out of Resources)\r\n"
        "ASSERT [Vantrel] SmmHobLib(112): !(((INTN)(RETURN_STATUS)(Status)) < 0)\r\n"
        "\r\nASSERT_EFI_ERROR (Status = Out of Resources)\r\n"
        "ASSERT [Vantrel] AutoGen(578): !(((INTN)(RETURN_STATUS)(Status)) < 0)\r\n";
    EXPECT_EQ(console, report + kFourLines);
    size_t timer_reads = 0;
    for (const auto &e : s.platform().machine().Trace())
      if (e.part == sim::Part::PmTimer) timer_reads += e.count;
    EXPECT_GT(timer_reads, 0u);
    EXPECT_NE(s.platform().FindSmmProtocol(kMarker), nullptr);
  });
}

// With assertions disabled by the build setting, a failing step prints nothing at all.
TEST(Startup, DisabledAssertionsPrintNothingForAFailingStep) {
  Scenario scenario;
  scenario.faults["SmmRegisterProtocolNotify"] = EFI_OUT_OF_RESOURCES;
  RunBothWays(
      scenario,
      [](Session &s) {
        EXPECT_EQ(s.Boot(), EFI_SUCCESS);
        EXPECT_EQ(Console(s), kFourLines);
        EXPECT_EQ(s.platform().machine().Breakpoints(), 0u);
      },
      "noassert");
}

}  // namespace
}  // namespace vantrel::test
