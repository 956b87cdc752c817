/*
 * Turns the outcome of a run into JSON for scripts to read. ReportJson works from the finished
 * RunReport, while StoppedRunJson reads the live session of a run that broke off; both use
 * UartsJson and FiguresJson, so the shared parts have the same shape. TraceJson makes an array of
 * the trace, with the name tables turning enumerators into text or null. Text that may hold raw
 * bytes goes through JsonBytes, and PrintJson writes the document in ASCII.
 */
#include "JsonReport.h"

#include "Host/Text.h"

namespace vantrel::cli {

using namespace vantrel::runner;

namespace {

// Virtual time in µs as a number.
double Us(uint64_t ps) { return double(ps) / 1e6; }

// The figures the engine has; the emulated image's alone are null on the host build.
Json FiguresJson(const RunFigures &f, bool emulated) {
  Json j;
  j["port_accesses"] = f.port_accesses;
  j["instructions"] = emulated ? Json(f.instructions) : Json(nullptr);
  j["peak_stack_bytes"] = emulated ? Json(f.peak_stack_bytes) : Json(nullptr);
  return j;
}

// An absent UART is listed too, with only its name and present set to false, so a reader must test
// present before it looks for rate or text.
Json UartsJson(const std::vector<UartReport> &uarts) {
  Json list = Json::array();
  for (const auto &u : uarts) {
    Json j;
    j["name"] = u.name;
    j["present"] = u.present;
    if (u.present) {
      j["rate"] = u.rate;
      j["divisor"] = u.divisor;
      j["format"] = u.format;
      j["fifos"] = u.fifos;
      j["transmitting"] = u.transmitting;
      j["lost"] = u.lost;
      j["discarded"] = u.discarded;
      j["text"] = JsonBytes(u.bytes);
    }
    list.push_back(j);
  }
  return list;
}

// The enumerators' own names: what a script compares against.
const char *KindName(sim::TraceKind kind) {
  // There is no default label, so a compiler that checks enum switches can point at an enumerator
  // added without a name; the return below serves values outside the enum.
  switch (kind) {
    case sim::TraceKind::IoRead: return "io_read";
    case sim::TraceKind::IoWrite: return "io_write";
    case sim::TraceKind::MmioRead: return "mmio_read";
    case sim::TraceKind::MmioWrite: return "mmio_write";
    case sim::TraceKind::Call: return "call";
    case sim::TraceKind::Cpu: return "cpu";
  }
  return "";
}

const char *PartName(sim::Part part) {
  switch (part) {
    case sim::Part::None: return nullptr;
    case sim::Part::Checkpoint: return "checkpoint";
    case sim::Part::Cmos: return "cmos";
    case sim::Part::PciExpress: return "pci_express";
    case sim::Part::PmTimer: return "pm_timer";
    case sim::Part::SuperIo: return "super_io";
    case sim::Part::Uart: return "uart";
  }
  return nullptr;
}

// Tells apart registers that share a port: on a 16550, RBR, THR and DLL sit at one offset, so the
// address alone does not name them.
const char *RegisterName(sim::Register reg) {
  using R = sim::Register;
  switch (reg) {
    case R::None: return nullptr;
    case R::UartRbr: return "RBR";
    case R::UartThr: return "THR";
    case R::UartDll: return "DLL";
    case R::UartDlm: return "DLM";
    case R::UartIer: return "IER";
    case R::UartIir: return "IIR";
    case R::UartFcr: return "FCR";
    case R::UartLcr: return "LCR";
    case R::UartMcr: return "MCR";
    case R::UartLsr: return "LSR";
    case R::UartMsr: return "MSR";
    case R::UartScr: return "SCR";
    case R::SioIndex: return "SIO_INDEX";
    case R::SioData: return "SIO_DATA";
    case R::CmosIndex: return "CMOS_INDEX";
    case R::CmosData: return "CMOS_DATA";
    case R::PmTimer: return "PM_TIMER";
    case R::PciConfig: return "PCI_CONFIG";
    case R::PlatformMode: return "PLATFORM_MODE";
    case R::Delay: return "DELAY";
    case R::Checkpoint: return "CHECKPOINT";
    case R::Display: return "DISPLAY";
  }
  return nullptr;
}

const char *CpuEventName(sim::CpuEvent event) {
  switch (event) {
    case sim::CpuEvent::None: return nullptr;
    case sim::CpuEvent::ReadTsc: return "rdtsc";
    case sim::CpuEvent::Pause: return "pause";
    case sim::CpuEvent::Breakpoint: return "int3";
    case sim::CpuEvent::ReadEflags: return "pushfq";
    case sim::CpuEvent::DisableInterrupts: return "cli";
    case sim::CpuEvent::EnableInterrupts: return "sti";
  }
  return nullptr;
}

// Keeps a null pointer away from the string constructor, which must not be given one.
Json OrNull(const char *name) { return name ? Json(name) : Json(nullptr); }

}  // namespace

Json JsonBytes(const std::string &bytes) {
  std::string utf8;
  // The byte must be unsigned: as a signed char, 0xE9 would be negative and pass the ASCII test.
  // As it is, it becomes 0xC3 0xA9, the UTF-8 form of U+00E9. Input that already is UTF-8 gets no
  // special treatment: a two-byte character comes out as two characters.
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      utf8 += char(c);
    } else {
      utf8 += char(0xC0 | c >> 6);
      utf8 += char(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

Json TraceJson(const std::vector<sim::TraceEntry> &trace, size_t from, uint64_t origin_ps, const TraceChoice &choice) {
  Json list = Json::array();
  for (size_t i = from; i < trace.size(); ++i) {
    const sim::TraceEntry &e = trace[i];
    // choice.groups holds one bit per group, at the position of the group's number.
    if (!(choice.groups & (1u << unsigned(GroupOf(e))))) continue;
    Json j;
    // The subtraction is unsigned: origin_ps must not be later than the start of an entry shown,
    // or its time wraps to a huge number.
    j["time_us"] = Us(e.start_ps - origin_ps);
    j["duration_us"] = Us(e.end_ps - e.start_ps);
    j["count"] = e.count;
    j["kind"] = KindName(e.kind);
    j["group"] = GroupName(GroupOf(e));
    j["part"] = OrNull(PartName(e.part));
    j["unit"] = e.part == sim::Part::Uart ? Json(e.unit) : Json(nullptr);
    j["register"] = OrNull(RegisterName(e.reg));
    j["index"] = e.index;
    // Calls and processor events have no width or address; a processor event still carries a
    // value.
    const bool access = e.kind != sim::TraceKind::Call && e.kind != sim::TraceKind::Cpu;
    j["width"] = access ? Json(e.width) : Json(nullptr);
    j["address"] = access ? Json(e.address) : Json(nullptr);
    j["value"] = e.kind != sim::TraceKind::Call ? Json(e.value) : Json(nullptr);
    // ServiceId::Count means no service here and must not be looked up.
    j["service"] = e.kind == sim::TraceKind::Call && e.service != sim::ServiceId::Count
                       ? Json(sim::Info(e.service).Name)
                       : Json(nullptr);
    j["cpu"] = OrNull(CpuEventName(e.cpu));
    j["text"] = JsonBytes(e.Text());
    list.push_back(j);
  }
  return list;
}

Json ReportJson(const RunReport &r) {
  const bool emulated = r.engine == EngineName(EngineKind::Image);
  Json j;
  j["engine"] = r.engine;
  j["variant"] = r.variant;
  j["board"] = {{"name", r.board}, {"acpi_io_base", r.acpi_io_base}, {"pci_express_base", r.pci_express_base}};
  // Bit 63 marks an error, as in 0x8000000000000007 (Device Error). Written as a plain number, a
  // value this large would be rounded by a reader that keeps numbers as doubles.
  j["status"] = {{"name", sim::StatusName(r.status)}, {"value", host::Hex(r.status)}, {"error", bool(r.status >> 63)}};
  j["exit_status"] = r.exit_status;
  Json database = Json::array();
  for (const auto &d : r.database)
    database.push_back({{"handle", d.handle}, {"protocol", d.protocol}, {"interface", d.interface}});
  j["database"] = database;
  j["uarts"] = UartsJson(r.uarts);
  Json settings;
  // Both settings come from one optional byte, so they are null together.
  settings["cmos_rate_byte"] = r.cmos_rate_byte ? Json(*r.cmos_rate_byte) : Json(nullptr);
  settings["rate"] = r.cmos_rate_byte ? Json(RateOfCmosByte(*r.cmos_rate_byte)) : Json(nullptr);
  settings["console_level"] = r.console_level;
  settings["console_level_source"] = r.console_level_source;
  settings["provider_mask"] = r.provider_mask ? Json(*r.provider_mask) : Json(nullptr);
  settings["platform_mode"] = r.platform_mode ? Json(*r.platform_mode) : Json(nullptr);
  j["settings"] = settings;
  Json messages = Json::array();
  for (const auto &m : r.messages) {
    Json message;
    message["level"] = m.level;
    message["text"] = JsonBytes(m.text);
    message["console"] = {{"admitted", m.console_admits}, {"received", m.on_console}};
    // Null means there was no provider, which differs from a provider that did not admit the
    // message.
    message["provider"] =
        m.provider_present ? Json{{"admitted", m.provider_admits}, {"received", m.at_provider}} : Json(nullptr);
    messages.push_back(message);
  }
  j["messages"] = messages;
  Json hob;
  hob["at_start"] = r.hob_list_at_start;
  // Without End of DXE these keys are left out, not set to null.
  if (r.end_of_dxe) {
    hob["after_end_of_dxe"] = r.hob_list_after_end_of_dxe;
    hob["frequency_hob_after_end_of_dxe"] = r.frequency_hob_after_end_of_dxe;
    hob["reads_outside_smram_after_end_of_dxe"] = r.reads_outside_smram_after_end_of_dxe;
  }
  j["hob_list"] = hob;
  Json unanswered = Json::array();
  for (const auto &u : r.unanswered) unanswered.push_back({{"port", u.port}, {"reads", u.reads}, {"writes", u.writes}});
  j["unanswered_ports"] = unanswered;
  Json figures = FiguresJson(r.figures, emulated);
  // Added here and not in FiguresJson, so a stopped run's figures do not have it.
  figures["performance_counter_frequency"] = r.frequency;
  j["figures"] = figures;
  Json phases = Json::array();
  for (const auto &p : r.phases) phases.push_back({{"name", JsonBytes(p.name)}, {"us", Us(p.ps)}});
  j["time"] = {{"total_us", Us(r.total_ps)}, {"phases", phases}};
  Json notes = Json::array();
  for (const auto &n : r.notes) notes.push_back(JsonBytes(n));
  j["notes"] = notes;
  return j;
}

// Reads the UARTs, figures and clock as they stand in the session, so the session must still
// exist. The exit status is fixed at 3, and the time has no phases.
Json StoppedRunJson(Session &session, const RunError &error, uint64_t origin_ps) {
  Json j;
  j["engine"] = EngineName(session.kind());
  j["exit_status"] = 3;
  j["error"] = JsonBytes(error.what());
  j["stopped_in"] = error.where.empty() ? Json(nullptr) : Json(error.where);
  j["uarts"] = UartsJson(UartReports(session.platform()));
  j["figures"] = FiguresJson(session.Figures(), session.kind() == EngineKind::Image);
  j["time"] = {{"total_us", Us(session.platform().machine().NowPs() - origin_ps)}};
  return j;
}

void PrintJson(const Json &document, std::ostream &out) {
  out << document.dump(2, ' ', true, Json::error_handler_t::replace) << "\n";
}

}  // namespace vantrel::cli
