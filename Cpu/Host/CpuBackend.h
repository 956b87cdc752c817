// Host backend of the CPU seam: the primitives are calls into the simulated machine,
// defined in CpuHost.cpp. Included by Cpu.h; nothing else includes it.
#pragma once
