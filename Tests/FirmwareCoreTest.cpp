// The firmware core on its own, as both the simulator and the QEMU harness run it: what
// each service answers where the module's contract leaves room, the SMM core's
// capacities, and the HOB-list writer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FirmwareCore/Firmware.h"
#include "FirmwareCore/HobList.h"
#include "FirmwareCore/SymbolMap.h"
#include "FirmwareCore/Text.h"
#include "Guids.h"

namespace vantrel::test {
namespace {

using FirmwareCore::Refusal;
using FirmwareCore::ServiceId;

// Drives the firmware core directly, with plain host memory in place of a machine. The service
// tests build a Core, which carves one buffer into boot memory and SMRAM, put arguments there with
// Slot and Guid, call through Serve as a module would, and then read statuses, out slots and the
// core's counters back. State builds up within a test, so later expectations depend on the calls
// before them. Notifications are only recorded by TestEnvironment, not run. The HOB writer, text
// and map reader tests need no Core and work on local buffers.
constexpr EFI_GUID kMarker = XELOR_SMM4V0_READY_PROTOCOL_GUID;
constexpr EFI_GUID kEndOfDxe = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;

// Memory of the core's own: one host buffer, module addresses are host addresses.
class TestEnvironment : public FirmwareCore::Environment {
 public:
  // The identity mapping lets a test and the core use the same number for a location: what Slot
  // returns can be passed as a service argument and dereferenced by At.
  void *Map(UINT64 address, UINT64) override { return reinterpret_cast<void *>(address); }
  // Gives each service its own nonzero address, 16 bytes apart, so a table slot's value tells
  // which service it leads to: id 3 gives 0xF030. Nothing here executes these addresses.
  UINT64 ServiceAddress(ServiceId id) override { return 0xF000 + 16 * UINT64(id); }
  // Stands in for running module code: it records the arguments in call order and picks the status
  // from the function address alone, so a test chooses a failing notification by registering
  // kFailingNotify.
  EFI_STATUS CallNotify(UINT64 function, UINT64 protocol, UINT64 interface, UINT64 handle) override {
    calls.push_back({function, protocol, interface, handle});
    return function == kFailingNotify ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }
  static constexpr UINT64 kFailingNotify = 0xBAD;
  struct Call {
    UINT64 function, protocol, interface, handle;
  };
  std::vector<Call> calls;
};

struct Core {
  // Must stay declared before base, whose initializer takes the address of this buffer. The buffer
  // must not be resized or the Core copied, because base and the addresses given to the firmware
  // would still point at the old storage.
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x40000);
  TestEnvironment env;
  FirmwareCore::Firmware firmware;
  UINT64 base = reinterpret_cast<UINT64>(memory.data());

  // Lays out the 0x40000 bytes as boot memory in the first 0x10000 and SMRAM in the remaining
  // 0x30000. The ranges argument sets only how many descriptors SMRAM is reported in, not its
  // size.
  Core(UINT32 ranges = 1) {
    FirmwareCore::BootLayout layout{};
    layout.Memory = {base, base + 0x10000};
    layout.SmramBase = base + 0x10000;
    layout.SmramSize = 0x30000;
    layout.SmramRanges = ranges;
    // Both ranges lie inside SMRAM. The second is only 0x400 bytes, which the pool test relies on:
    // a request for 0x400 bytes after two of 32 has to run out.
    firmware.Build(env, layout, {base + 0x10000, base + 0x20000}, {base + 0x20000, base + 0x20400});
  }
  // A module variable: 8 bytes of boot memory.
  UINT64 Slot(UINT64 value = 0) {
    const UINT64 at = firmware.Boot.Allocate(8);
    *reinterpret_cast<UINT64 *>(at) = value;
    return at;
  }
  // Each call makes a new copy, so two calls with one GUID give equal contents at different
  // addresses.
  UINT64 Guid(const EFI_GUID &guid) {
    const UINT64 at = firmware.Boot.Allocate(sizeof(EFI_GUID));
    *reinterpret_cast<EFI_GUID *>(at) = guid;
    return at;
  }
  EFI_STATUS Serve(ServiceId id, std::vector<UINT64> args) {
    // Arguments a test leaves out become zero, so a short list still gives the core a full array.
    // The vector is taken by value, which leaves the caller's list as it was.
    args.resize(FirmwareCore::kMaxServiceArgs);
    EFI_STATUS status = 0;
    // Serve's own result says whether the core offers the service at all, apart from the status.
    // Without this check, an unoffered service could pass for EFI_SUCCESS, because status starts
    // at 0.
    EXPECT_TRUE(firmware.Serve(id, args.data(), &status));
    return status;
  }
  static UINT64 At(UINT64 address) { return *reinterpret_cast<UINT64 *>(address); }
};

TEST(FirmwareCore, TablesLeadEverySlotToItsServiceAndTheReservedOneNowhere) {
  Core c;
  auto *st = reinterpret_cast<EFI_SYSTEM_TABLE *>(c.firmware.Boot.SystemTable());
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  auto *bs = st->BootServices;
  EXPECT_EQ(reinterpret_cast<UINT64>(bs->LocateProtocol), 0xF000 + 16 * UINT64(ServiceId::BsLocateProtocol));
  EXPECT_EQ(reinterpret_cast<UINT64>(bs->Reserved), 0u);
  // CreateEventEx is the last member of the boot services table, far behind Reserved, so a table
  // filled one slot off after the gap would show here.
  EXPECT_EQ(reinterpret_cast<UINT64>(bs->CreateEventEx), 0xF000 + 16 * UINT64(ServiceId::BsCreateEventEx));
  auto *smst = reinterpret_cast<EFI_SMM_SYSTEM_TABLE2 *>(c.firmware.Smm.Smst());
  EXPECT_EQ(reinterpret_cast<UINT64>(smst->SmmLocateProtocol), 0xF000 + 16 * UINT64(ServiceId::SmmLocateProtocol));
  EXPECT_EQ(reinterpret_cast<UINT64>(smst->SmmIo.Io.Write), 0xF000 + 16 * UINT64(ServiceId::SmmIoIoWrite));
  EXPECT_EQ(smst->NumberOfCpus, 1u);
  ServiceId id;
  ASSERT_TRUE(FirmwareCore::FindService("SmmAccess2.GetCapabilities", &id));
  EXPECT_EQ(id, ServiceId::SmmAccess2GetCapabilities);
  // A protocol's name alone is no service; the member after the dot is needed.
  EXPECT_FALSE(FirmwareCore::FindService("SmmAccess2", &id));
  // Offered services are few; the rest are the caller's to report as unexpected.
  EFI_STATUS status;
  const UINT64 none[6] = {};
  // Calls the core directly because Core::Serve would count the expected false as a failure.
  EXPECT_FALSE(c.firmware.Serve(ServiceId::BsAllocatePool, none, &status));
}

// Where the module's contract leaves a choice, the core decides once for every runner.
TEST(FirmwareCore, PoolFreesAndLookupsAnswerAsDecided) {
  Core c;
  // Both successful allocations write to this one slot, so after the loop it holds the second
  // buffer and the first one's address is lost. That is why one allocation is still outstanding at
  // the end.
  const UINT64 out = c.Slot();
  // The status is what the module would see, while the refusal is the core's own note on the call.
  // They vary separately: an exhausted pool fails with Refusal::None, since the request itself was
  // well formed.
  struct Case {
    const char *what;
    ServiceId id;
    std::vector<UINT64> args;
    EFI_STATUS status;
    Refusal refusal;
  } cases[] = {
      {.what = "boot FreePool outside SMRAM succeeds",
       .id = ServiceId::BsFreePool,
       .args = {c.base + 8},
       .status = EFI_SUCCESS,
       .refusal = Refusal::None},
      {.what = "boot FreePool of an SMRAM buffer",
       .id = ServiceId::BsFreePool,
       .args = {c.base + 0x20008},
       .status = EFI_INVALID_PARAMETER,
       .refusal = Refusal::Unexpected},
      {.what = "runtime data pool",
       .id = ServiceId::SmmAllocatePool,
       .args = {EfiRuntimeServicesData, 32, out},
       .status = EFI_SUCCESS,
       .refusal = Refusal::None},
      {.what = "runtime code pool",
       .id = ServiceId::SmmAllocatePool,
       .args = {EfiRuntimeServicesCode, 32, out},
       .status = EFI_SUCCESS,
       .refusal = Refusal::None},
      {.what = "boot-services data is no SMRAM pool type",
       .id = ServiceId::SmmAllocatePool,
       .args = {EfiBootServicesData, 32, out},
       .status = EFI_INVALID_PARAMETER,
       .refusal = Refusal::BadArguments},
      {.what = "no buffer pointer",
       .id = ServiceId::SmmAllocatePool,
       .args = {EfiRuntimeServicesData, 32, 0},
       .status = EFI_INVALID_PARAMETER,
       .refusal = Refusal::BadArguments},
      {.what = "more than the pool holds",
       .id = ServiceId::SmmAllocatePool,
       .args = {EfiRuntimeServicesData, 0x400, out},
       .status = EFI_OUT_OF_RESOURCES,
       .refusal = Refusal::None},
      {.what = "free of no allocation",
       .id = ServiceId::SmmFreePool,
       .args = {c.base + 0x20008},
       .status = EFI_INVALID_PARAMETER,
       .refusal = Refusal::None},
      {.what = "lookup with a registration",
       .id = ServiceId::SmmLocateProtocol,
       .args = {c.Guid(kMarker), c.Slot(), c.Slot(7)},
       .status = EFI_NOT_FOUND,
       .refusal = Refusal::Unexpected},
      {.what = "lookup without an out pointer",
       .id = ServiceId::SmmLocateProtocol,
       .args = {c.Guid(kMarker), 0, 0},
       .status = EFI_INVALID_PARAMETER,
       .refusal = Refusal::BadArguments},
      {.what = "boot lookup of another protocol",
       .id = ServiceId::BsLocateProtocol,
       .args = {c.Guid(kMarker), 0, c.Slot(7)},
       .status = EFI_NOT_FOUND,
       .refusal = Refusal::None},
  };
  // The cases share one Core and run in order, so each also shows that the refusal of the case
  // before it does not linger: the runtime data pool expects None right after an Unexpected.
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(c.Serve(k.id, k.args), k.status);
    EXPECT_EQ(c.firmware.LastRefusal(), k.refusal);
  }
  EXPECT_EQ(c.firmware.Smm.PoolAllocations(), 2u);
  // Counts only the SmmFreePool case. The boot FreePool of the same SMRAM address was refused as
  // Unexpected and is not a bad pool free.
  EXPECT_EQ(c.firmware.Smm.PoolBadFrees(), 1u);
  // Works only if the failed allocations left the slot alone, so that it still holds the second
  // buffer.
  EXPECT_EQ(c.Serve(ServiceId::SmmFreePool, {Core::At(out)}), EFI_SUCCESS);
  EXPECT_EQ(c.Serve(ServiceId::SmmFreePool, {Core::At(out)}), EFI_INVALID_PARAMETER) << "freed twice";
  EXPECT_EQ(c.firmware.Smm.PoolOutstanding(), 1u);
  // Refused calls count too: one from the table and the two just above.
  EXPECT_EQ(c.firmware.Calls(ServiceId::SmmFreePool), 3u);
}

TEST(FirmwareCore, SmramRangesComeInTwoCallsAndCoverSmram) {
  Core c(3);
  const UINT64 size = c.Slot(0), access2 = c.firmware.Boot.SmmAccess2();
  // With a size of 0 the call fails but writes the needed size to the slot, 3 descriptors here.
  // The next two steps allocate by that value and pass the same slot again.
  EXPECT_EQ(c.Serve(ServiceId::SmmAccess2GetCapabilities, {access2, size, 0}), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Core::At(size), 3 * sizeof(EFI_SMRAM_DESCRIPTOR));
  const UINT64 map = c.firmware.Boot.Allocate(Core::At(size));
  EXPECT_EQ(c.Serve(ServiceId::SmmAccess2GetCapabilities, {access2, size, map}), EFI_SUCCESS);
  auto *d = reinterpret_cast<EFI_SMRAM_DESCRIPTOR *>(map);
  EXPECT_EQ(d[0].CpuStart, c.base + 0x10000);
  EXPECT_EQ(d[1].CpuStart, d[0].CpuStart + d[0].PhysicalSize);
  // SMRAM starts at base + 0x10000 and is 0x30000 long, so the last range has to end at base +
  // 0x40000.
  EXPECT_EQ(d[2].CpuStart + d[2].PhysicalSize, c.base + 0x40000);
  // The size slot and the map are still good from the call before, so the wrong This is all there
  // is to refuse.
  EXPECT_EQ(c.Serve(ServiceId::SmmAccess2GetCapabilities, {c.firmware.Boot.SmmBase2(), size, map}),
            EFI_INVALID_PARAMETER)
      << "another protocol's record as This";
  EXPECT_EQ(c.firmware.LastRefusal(), Refusal::BadArguments);
}

TEST(FirmwareCore, InstallationRunsMatchingNotificationsWithTheDatabaseCopyOfTheGuid) {
  Core c;
  const UINT64 guid = c.Guid(kEndOfDxe), registration = c.Slot(), other = c.Slot();
  ASSERT_EQ(c.Serve(ServiceId::SmmRegisterProtocolNotify, {guid, 0x1234, registration}), EFI_SUCCESS);
  ASSERT_EQ(c.Serve(ServiceId::SmmRegisterProtocolNotify, {c.Guid(kMarker), 0x5678, other}), EFI_SUCCESS);
  // Registered last on purpose: its error is then the LastStatus expected below, while the first
  // notification has succeeded.
  ASSERT_EQ(c.Serve(ServiceId::SmmRegisterProtocolNotify, {guid, TestEnvironment::kFailingNotify, c.Slot()}),
            EFI_SUCCESS);
  UINT64 handle = 0;
  // Installation succeeds even though a notification fails; the failure shows only in
  // LastNotifications. Of the three registrations two match this GUID, hence two calls.
  ASSERT_EQ(c.firmware.Smm.Install(kEndOfDxe, 0x99, &handle), EFI_SUCCESS);
  ASSERT_EQ(c.env.calls.size(), 2u);
  EXPECT_EQ(c.env.calls[0].function, 0x1234u);
  EXPECT_EQ(c.env.calls[0].interface, 0x99u);
  // The handle is made before the notifications run, so they receive the same value the installer
  // gets back.
  EXPECT_EQ(c.env.calls[0].handle, handle);
  EXPECT_NE(c.env.calls[0].protocol, guid) << "the database's own copy, not the caller's";
  EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(c.env.calls[0].protocol), &kEndOfDxe, 16), 0);
  const auto outcome = c.firmware.Smm.LastNotifications();
  EXPECT_EQ(outcome.Calls, 2u);
  EXPECT_FALSE(outcome.AllSucceeded);
  EXPECT_EQ(outcome.LastStatus, EFI_DEVICE_ERROR);

  // Removal needs the token and the GUID it was registered for.
  EXPECT_EQ(c.Serve(ServiceId::SmmRegisterProtocolNotify, {c.Guid(kMarker), 0, registration}), EFI_NOT_FOUND);
  // A function of 0 asks for removal, with the token from the registration as the third argument.
  // The token is spent by this: the same call again finds nothing, and two of the three
  // registrations remain.
  EXPECT_EQ(c.Serve(ServiceId::SmmRegisterProtocolNotify, {guid, 0, registration}), EFI_SUCCESS);
  EXPECT_EQ(c.Serve(ServiceId::SmmRegisterProtocolNotify, {guid, 0, registration}), EFI_NOT_FOUND);
  EXPECT_EQ(c.firmware.Smm.NotificationCount(), 2u);
}

TEST(FirmwareCore, HandlesAreNumberedAndCheckedAndTheDatabaseHasAnEnd) {
  Core c;
  const UINT64 handle = c.Slot(0), guid = c.Guid(kMarker);
  // A handle slot holding 0 asks for a new handle, which the core writes back. The next call
  // passes the same slot, now nonzero, and so names the existing handle.
  ASSERT_EQ(c.Serve(ServiceId::SmmInstallProtocolInterface, {handle, guid, EFI_NATIVE_INTERFACE, 0}), EFI_SUCCESS);
  EXPECT_NE(Core::At(handle), 0u);
  EXPECT_EQ(c.Serve(ServiceId::SmmInstallProtocolInterface, {handle, guid, EFI_NATIVE_INTERFACE, 0}),
            EFI_INVALID_PARAMETER)
      << "the same protocol twice on one handle";
  EXPECT_EQ(c.Serve(ServiceId::SmmInstallProtocolInterface, {c.Slot(c.base + 0x10), guid, EFI_NATIVE_INTERFACE, 0}),
            EFI_INVALID_PARAMETER)
      << "a handle that was never made";
  EXPECT_EQ(c.Serve(ServiceId::SmmInstallProtocolInterface, {c.Slot(0), guid, 1, 0}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c.firmware.LastRefusal(), Refusal::BadArguments);
  UINT64 same = Core::At(handle);
  ASSERT_EQ(c.firmware.Smm.Install(kEndOfDxe, 0, &same), EFI_SUCCESS);
  // Index 1 directly follows the first installation, so the three refused calls left no entry
  // behind. The number is 1 because the handle was reused; the fresh one below gets 2.
  EXPECT_EQ(c.firmware.Smm.Database()[1].HandleNumber, 1u);
  UINT64 fresh = 0;
  ASSERT_EQ(c.firmware.Smm.Install(kEndOfDxe, 0, &fresh), EFI_SUCCESS);
  EXPECT_EQ(c.firmware.Smm.Database()[2].HandleNumber, 2u);
  while (c.firmware.Smm.DatabaseCount() < FirmwareCore::SmmCore::kDatabaseCapacity) {
    UINT64 h = 0;
    // Has to be an ASSERT: if an installation failed early, the count would stop growing and the
    // loop would never end.
    ASSERT_EQ(c.firmware.Smm.Install(kMarker, 0, &h), EFI_SUCCESS);
  }
  UINT64 h = 0;
  EXPECT_EQ(c.firmware.Smm.Install(kMarker, 0, &h), EFI_OUT_OF_RESOURCES);
  // A full database hands out no handle, so the caller's variable keeps its 0.
  EXPECT_EQ(h, 0u);
}

TEST(FirmwareCore, HobListWriterNamesTheEndAndRefusesWhatDoesNotFit) {
  FirmwareCore::HobListWriter w;
  const UINT64 frequency = 2'500'000'000ull;
  w.Handoff(0x800000, 0xC00000).Guid(kEndOfDxe, &frequency, 8).End();
  ASSERT_FALSE(w.Overflowed());
  // The handoff HOB takes 56 bytes, the GUID HOB 8 of header, 16 of GUID and 8 of data, and the
  // end HOB 8.
  ASSERT_EQ(w.Size(), 56u + 32u + 8u);
  std::vector<uint8_t> out(w.Size());
  // The list is written to out but addressed as if it lay at 0x1000, so the handoff fields must
  // come from the second argument: the end HOB at 56 + 32 = 88 and free memory right behind it at
  // 96.
  w.Place(out.data(), 0x1000);
  EFI_HOB_HANDOFF_INFO_TABLE handoff;
  std::memcpy(&handoff, out.data(), sizeof(handoff));
  EXPECT_EQ(handoff.EfiEndOfHobList, 0x1000u + 88);
  EXPECT_EQ(handoff.EfiFreeMemoryBottom, 0x1000u + 96);
  EXPECT_EQ(handoff.EfiMemoryTop, 0xC00000u);
  // The data starts 24 bytes into the HOB, after the 8-byte header and the 16-byte GUID.
  EXPECT_EQ(out[w.Offset(1) + 24], 0x00);  // 2.5e9 = 0x9502F900, little-endian
  EXPECT_EQ(out[w.Offset(1) + 25], 0xF9);

  FirmwareCore::HobListWriter full;
  // The limit of 100 ends the loop even if the writer never reports overflow. The HOB that did not
  // fit is not counted, so Count stays at the maximum.
  for (int i = 0; i < 100 && !full.Overflowed(); ++i) full.Other(EFI_HOB_TYPE_CPU, 8);
  EXPECT_TRUE(full.Overflowed());
  EXPECT_EQ(full.Count(), FirmwareCore::HobListWriter::kMaxHobs);
  FirmwareCore::HobListWriter big;
  // With 24 bytes of header and GUID the length would be 0x10010, more than 0xFFFF.
  big.Guid(kEndOfDxe, nullptr, 0xFFF8);
  EXPECT_TRUE(big.Overflowed()) << "a length the 16-bit field cannot hold";
}

TEST(FirmwareCore, TextOfGuidsAndNumbers) {
  char guid[FirmwareCore::kGuidTextSize];
  EXPECT_STREQ(FirmwareCore::GuidText(kMarker, guid), "3FA98BD4-D452-40FF-9320-DB4DE9CF6643");
  EXPECT_STREQ(FirmwareCore::KnownGuidName(kEndOfDxe), "gEfiSmmEndOfDxeProtocolGuid");
  char hex[FirmwareCore::kHexTextSize];
  EXPECT_STREQ(FirmwareCore::HexText(0, hex), "0x0");
  // The third argument is a minimum number of digits, filled with leading zeros; without it, zero
  // still prints one digit.
  EXPECT_STREQ(FirmwareCore::HexText(0xABC, hex, 8), "0x00000ABC");
  EXPECT_STREQ(FirmwareCore::HexText(~0ull, hex), "0xFFFFFFFFFFFFFFFF");
  UINT64 value = 7;
  const std::string good = "00000001400010aF", long17 = "00000001400010aF0", bad = "12G4";
  EXPECT_TRUE(FirmwareCore::ParseHex(good.data(), good.data() + good.size(), &value));
  EXPECT_EQ(value, 0x1400010AFu);
  // The limit is on digits, not on the value: leading zeros count, so this is refused although
  // 0x1400010AF0 would fit in 64 bits.
  EXPECT_FALSE(FirmwareCore::ParseHex(long17.data(), long17.data() + long17.size(), &value)) << "17 digits";
  EXPECT_FALSE(FirmwareCore::ParseHex(bad.data(), bad.data() + bad.size(), &value));
  EXPECT_FALSE(FirmwareCore::ParseHex(bad.data(), bad.data(), &value)) << "nothing";
}

// Both layouts lld-link writes; absolute symbols and lines outside the symbol tables are
// no symbols.
TEST(FirmwareCore, MapReaderReadsBothLinkerMapLayouts) {
  // The texts also carry a CRLF line end, a last line with no line end, a second table under
  // "Static symbols", and section and object lines with no symbol name.
  struct Case {
    const char *what;
    const char *text;
    std::vector<std::pair<std::string, UINT64>> symbols;
  } cases[] = {
      {"/MAP",
       " Preferred load address is 0000000140000000\n"
       "  0001:00000010  NotASymbol  0000000140001010  before the table\n"
       "  Address         Publics by Value              Rva+Base               Lib:Object\n"
       " 0000:00000000   __ImageBase                0000000140000000     <linker-defined>\n"
       " 0001:00000000   ImageEntryPoint            0000000140001000 f   Driver.obj\r\n"
       " 0002:00000128   mSmmHobLibHobList          0000000140003128     Hob.obj\n"
       " Static symbols\n"
       " 0001:00000040   StaticHelper               0000000140001040 f   Driver.obj",
       {{"ImageEntryPoint", 0x1000}, {"mSmmHobLibHobList", 0x3128}, {"StaticHelper", 0x1040}}},
      {"/LLDMAP",
       "             Address             Size     Align Out     In      Symbol\n"
       "                1000             0040      4096 .text\n"
       "                1000             0010        16         Driver.obj:(.text)\n"
       "                1000             0000         0                 ImageEntryPoint\n"
       "                3128             0008         8                 mSmmHobLibHobList\n",
       {{"ImageEntryPoint", 0x1000}, {"mSmmHobLibHobList", 0x3128}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, UINT64>> seen;
    // The base matters only for /MAP, whose column holds base plus RVA: 0x140003128 becomes
    // 0x3128. The /LLDMAP addresses are RVAs already and come through unchanged, though the same
    // base is passed.
    FirmwareCore::ForEachMapSymbol(c.text, std::strlen(c.text), 0x140000000, [&](const FirmwareCore::MapSymbol &m) {
      // The name comes with a length, so the string is built from both and copied for use after
      // the callback.
      seen.emplace_back(std::string(m.Name, m.NameLength), m.Rva);
    });
    EXPECT_EQ(seen, c.symbols);
  }
}

}  // namespace
}  // namespace vantrel::test
