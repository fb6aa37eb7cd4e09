// Cached yes/no platform settings of /etc.defaults/velainfo.conf.
#pragma once

inline constexpr const char SZF_VELAINFO_CONF[] = "/etc.defaults/velainfo.conf";

// 1 when the setting szKey is "yes" in any letter case; read on every call.
int VELAConfSupportCheck(const char *szKey);
