// Yes/no platform settings of /etc.defaults/velainfo.conf.
#pragma once

inline constexpr const char SZF_VELAINFO_CONF[] = "/etc.defaults/velainfo.conf";
inline constexpr const char SZF_DUAL_HEAD_MARKER[] = "/tmp/.dualhead";
inline constexpr const char SZF_NOT_DUAL_HEAD_MARKER[] = "/tmp/.not.dualhead";

// 1 when the setting szKey is "yes" in any letter case; read on every call.
int VELAConfSupportCheck(const char *szKey);

// The answers below are read once and kept for the life of the process.
int VELAConfIsKestrelbox();
int VELAConfSupportRaid();
// Exactly "yes", letter case included.
int VELAConfSupportUart2();
// Also kept across runs in the marker files; the first deciding call
// creates one of them. A marker counts only as a file of the effective
// user's own with no other name.
int VELAConfSupportDualHead();
