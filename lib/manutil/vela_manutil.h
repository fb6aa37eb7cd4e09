// Manufacturing facts of the appliance.
#pragma once

inline constexpr const char SZF_SYS_HAS_DYN_MODULE[] = "/proc/sys/kernel/vela_dyn_module";

// 1 when the appliance boots from a USB boot device, else 0.
int VELAManutilIsUsbBoot();
