// Core library of the platform: last-error record, key=value files, string
// lists, Unicode helpers, child processes, pipe streams, lock-file table and
// credential switching.
#pragma once

#include "core/vlibc_error.h"
#include "core/vlibc_file.h"
#include "core/vlibc_list.h"
#include "core/vlibc_unicode.h"
#include "core/vlibc_proc.h"
#include "core/vlibc_lock.h"
#include "core/vlibc_cred.h"
