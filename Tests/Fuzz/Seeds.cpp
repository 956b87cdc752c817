// Writes the starting inputs of the HOB-walk and board targets into a directory: the
// board's own HOB lists and the damaged lists of the HOB tests, and boards spelled in
// the board target's byte layout (the default board, one for each kind of knob, and one
// for each test board's build).
//   fuzz-seeds hob-walk|board DIR
#include "Guids.h"
#include "Uefi.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Sim/HobList.h"
#include "Sim/Services.h"

namespace {

using vantrel::sim::HobListBuilder;
using vantrel::sim::HobListPart;
using Bytes = std::vector<uint8_t>;

const EFI_GUID kFrequencyGuid = PERFORMANCE_COUNTER_FREQUENCY_HOB_GUID;
const EFI_GUID kA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

std::vector<std::pair<std::string, Bytes>> HobLists() {
  vantrel::sim::HobListSetup with, without;
  without.frequency_hob = false;
  std::vector<std::pair<std::string, HobListBuilder>> lists = {
      {"board", HobListPart::BoardList(with, 2'400'000'000ull)},
      {"board-no-frequency", HobListPart::BoardList(without, 0)},
  };
  HobListBuilder l;
  l.Handoff().Guid(kA, {1}).Other(EFI_HOB_TYPE_CPU).Guid(kA, {2}).End();
  lists.push_back({"same-name-twice", l});
  l = {};
  l.Handoff().Raw(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0, Bytes(8)).Guid(kA).End();
  lists.push_back({"zero-length", l});
  l = {};
  l.Handoff().Raw(EFI_HOB_TYPE_MEMORY_ALLOCATION, 4, Bytes(8)).Guid(kA).End();
  lists.push_back({"short-header", l});
  l = {};
  l.Handoff().Raw(EFI_HOB_TYPE_GUID_EXTENSION, 16, Bytes(8)).Guid(kA).End();
  lists.push_back({"short-guid-hob", l});
  l = {};
  l.Handoff().Guid64(kFrequencyGuid, 1'000'000'000ull);
  lists.push_back({"no-end", l});
  l = {};
  l.End();
  lists.push_back({"only-end", l});
  std::vector<std::pair<std::string, Bytes>> out;
  for (auto &[name, list] : lists) out.push_back({name, list.Bytes(0)});
  return out;
}

void Put(Bytes &b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

struct Board {
  uint8_t board = 0x08, hobs = 0x37;  // interrupts on; both lists with the frequency HOB
  uint8_t cmos6f = 0, level = 0xFF;
  uint8_t sio3 = 0, sio2 = 0;
  uint8_t uart_flags = 0, lcr = 0x03;
  uint8_t mode = 0;
  uint32_t provider_mask = 0xFFFFFFFFu;
  uint32_t tsc = 2'399'000'000u;  // 2.4 GHz
  std::vector<std::pair<uint8_t, uint8_t>> faults;
  uint8_t raw = 0;
  Bytes uefi_list, smm_list;
  uint8_t broken = 0, more = 0;
  uint32_t stuck_timer = 0xFFFFFFFFu;
  uint8_t build = 0;  // the default board's build; 1, 2... the test boards' in their order

  Bytes Encode() const {
    Bytes b = {board, hobs, cmos6f, level, level, level, level, sio3, sio2};
    for (int u = 0; u < 2; ++u) {
      b.push_back(uart_flags);
      b.push_back(lcr);
      Put(b, 1, 2);
    }
    b.push_back(mode);
    b.push_back(0);  // one SMRAM range
    Put(b, provider_mask, 4);
    Put(b, tsc, 4);
    Put(b, 0, 4);  // PM timer start
    Put(b, 2'400'000'000ull, 8);
    b.push_back(uint8_t(faults.size()));
    for (auto [id, status] : faults) {
      b.push_back(id);
      b.push_back(status);
    }
    b.push_back(raw);
    if (raw & 1) {
      Put(b, uefi_list.size(), 2);
      b.insert(b.end(), uefi_list.begin(), uefi_list.end());
    }
    if (raw & 2) {
      Put(b, smm_list.size(), 2);
      b.insert(b.end(), smm_list.begin(), smm_list.end());
    }
    b.push_back(broken);
    b.push_back(more);
    if (broken & 1) Put(b, stuck_timer, 4);
    if (build != 0) b.push_back(build);  // no one-call faults (more's bits 1-2 clear)
    return b;
  }
};

std::vector<std::pair<std::string, Bytes>> Boards() {
  std::vector<std::pair<std::string, Board>> boards;
  boards.push_back({"default", Board{}});
  Board b;
  b.hobs = 0x00;  // no lists: the PM-timer measurement runs
  boards.push_back({"no-hob-lists", b});
  b = {};
  b.board |= 0x10 | 0x20;  // provider, End of DXE
  boards.push_back({"provider-end-of-dxe", b});
  b = {};
  b.sio3 = b.sio2 = 0x01;
  b.uart_flags = 0x08;  // programmed by an earlier phase
  b.cmos6f = 0x07;
  b.mode = 4;
  boards.push_back({"active-programmed-mode4", b});
  b = {};
  using vantrel::sim::ServiceId;
  b.faults = {{uint8_t(ServiceId::SmmInstallProtocolInterface), 0x06}};  // EFI_DEVICE_ERROR
  boards.push_back({"install-fails", b});
  b = {};
  b.faults = {{uint8_t(ServiceId::SmmAccess2GetCapabilities), 0x04}};  // EFI_BUFFER_TOO_SMALL
  boards.push_back({"capabilities-fail", b});
  b = {};
  b.board |= 0x20;
  b.raw = 0x03;
  const auto lists = HobLists();
  b.uefi_list = lists[0].second;
  b.smm_list = lists[1].second;
  boards.push_back({"raw-hob-lists", b});
  b = {};
  b.hobs = 0x00;
  b.broken = 0x01;  // no frequency HOB and a PM timer that does not count
  boards.push_back({"stuck-pm-timer", b});
  b = {};
  b.broken = 0x02 | 0x04;  // CET on; a provider with a NULL interface
  b.board |= 0x10;
  boards.push_back({"cet-null-provider", b});
  b = {};
  b.board |= 0x20;
  b.broken = 0x10 | 0xC0;  // UEFI list with an odd length; SMM list without an end
  boards.push_back({"damaged-hob-lists", b});
  b = {};
  b.board |= 0x20;
  b.more = 0x01;  // the SMM list in boot memory
  boards.push_back({"smm-list-outside-smram", b});
  // Each test board's build, on a board without HOB lists, whose lookup asserts: the
  // halt build stops in its dead loop there, the others go on as their board says.
  for (uint8_t n = 1; n <= 4; ++n) {
    b = {};
    b.hobs = 0x00;
    b.build = n;
    boards.push_back({"no-hob-lists-build-" + std::to_string(n), b});
  }
  std::vector<std::pair<std::string, Bytes>> out;
  for (auto &[name, board] : boards) out.push_back({name, board.Encode()});
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: fuzz-seeds hob-walk|board DIR\n");
    return 2;
  }
  const std::string target = argv[1], dir = argv[2];
  std::vector<std::pair<std::string, Bytes>> seeds;
  if (target == "hob-walk") {
    seeds = HobLists();
  } else if (target == "board") {
    seeds = Boards();
  } else {
    fprintf(stderr, "fuzz-seeds: no seeds for %s\n", target.c_str());
    return 2;
  }
  for (const auto &[name, bytes] : seeds) {
    std::ofstream out(dir + "/seed-" + name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
      fprintf(stderr, "fuzz-seeds: cannot write %s/seed-%s\n", dir.c_str(), name.c_str());
      return 1;
    }
  }
  return 0;
}
