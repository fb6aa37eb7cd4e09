// The process-wide last-error record and the append-a-line log writer.
#pragma once

enum VLIBC_ERROR_CODE : int {
    ERR_BUFFER_TOO_SMALL = 0x0100,
    ERR_OUT_OF_MEMORY = 0x0200,
    ERR_FILE_NOT_EXIST = 0x0700,
    ERR_ALREADY_EXISTS = 0x0800,
    ERR_OPEN_FAILED = 0x0900,
    ERR_READ_FAILED = 0x0A00,
    ERR_WRITE_FAILED = 0x0B00,
    ERR_BAD_PARAMETERS = 0x0D00,
    ERR_KEY_NOT_FOUND = 0x2000,
    ERR_SEEK_FAILED = 0x2600,
    ERR_STAT_FAILED = 0x2700,
    ERR_RENAME_FAILED = 0x2800,
    ERR_SYSTEM_CALL = 0x2A00,
    ERR_EMPTY_PATH = 0x3100,
    ERR_OUT_OF_RANGE = 0x3200,
    ERR_CHECKSUM_MISMATCH = 0x3800,
    ERR_MKDIR_FAILED = 0x3C00,
    ERR_JSON_FORMAT = 0x4000,
    ERR_UNICODE_CONVERSION = 0x8000,
    ERR_GENERIC_FAILURE = 0x8100,
    ERR_FORK_FAILED = 0x9700,
    ERR_NOT_DIRECTORY = 0xA100,
    ERR_NO_SPACE = 0xBF00,
    ERR_CHILD_NOT_FOUND = 0xE300,
};

void VLIBCErrorSet(int code, const char *szFile, int line);
int VLIBCErrorGetCode();
const char *VLIBCErrorGetFile();
int VLIBCErrorGetLine();

// Appends szText and a line feed to szPath, flushed and synced. 0 or -1.
int VLIBCErrorLogSet(const char *szPath, const char *szText);

// Records a failure at the current line of the calling source file, whose
// name each source keeps in its own kSourceName.
#define VLIBC_SET_ERROR(code) VLIBCErrorSet((code), kSourceName, __LINE__)

// The "[0x%04X %s:%d]" suffix that callers print after a failed call.
#define VLIBC_ERR_FMT "[0x%04X %s:%d]"
#define VLIBC_ERR_ARGS VLIBCErrorGetCode(), VLIBCErrorGetFile(), VLIBCErrorGetLine()
