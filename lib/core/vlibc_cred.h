// Switching the process to the identity of a user: fully (real, effective
// and saved ids) or effective-only (the superuser can be taken back later).
// Every function returns 1 for success and 0 for failure.
#pragma once

#include <pwd.h>
#include <string>
#include <sys/types.h>

int InitGroupsForUser(const char *szName, gid_t gid);
int SetEffectiveIds(uid_t uid, gid_t gid);
int IsEffectiveOnlyGroup(gid_t gid);

int ResetCredentialsImpl(struct passwd pw, bool fEffectiveOnly);
int ResetCredentialsByNameImpl(const char *szName, bool fEffectiveOnly);
// fFollow non-zero: the owner of the file a symbolic link points to (stat);
// 0: the owner of the link itself (lstat).
int ResetCredentialsByExecutableImpl(const char *szPath, int fFollow);

// Guarded forms: take the superuser's effective ids back first and refuse
// when that is impossible.
int ResetCredentials(struct passwd pw, bool fEffectiveOnly);
int ResetCredentialsByName(const char *szName, bool fEffectiveOnly);
int ResetCredentialsByExecutable(const char *szPath, int fFollow);

int ResetCredentialsByNameImplStr(const std::string &strName, bool fEffectiveOnly);
int ResetCredentialsByExecutableImplStr(const std::string &strPath, int fFollow);
int ResetCredentialsByNameStr(const std::string &strName, bool fEffectiveOnly);
int ResetCredentialsByExecutableStr(const std::string &strPath, int fFollow);
