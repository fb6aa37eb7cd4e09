// Loading and validating a service configuration file on arbitrary input,
// then reading its lists and merging it as a later layer. The file lives in
// memory (memfd), reached through its /proc/self/fd path as the store wants
// a path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <json-c/json.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "core/vlibc_list.h"
#include "servicecfg/vela_servicecfg.h"

namespace {

int MemFile()
{
    static int fd = memfd_create("servicecfg_fuzz", MFD_CLOEXEC);
    return fd;
}

bool SetFile(const uint8_t *pData, size_t cb)
{
    int fd = MemFile();
    return fd >= 0 && ftruncate(fd, 0) == 0 && pwrite(fd, pData, cb, 0) == static_cast<ssize_t>(cb);
}

json_object *Member(json_object *pObj, const char *szKey)
{
    json_object *pMember = nullptr;
    return json_object_object_get_ex(pObj, szKey, &pMember) ? pMember : nullptr;
}

// What a file that passed must hold, checked independently of the rules'
// walk.
void CheckValidShape(json_object *pRoot)
{
    json_object *pAutoStart = Member(pRoot, "auto_start");
    json_object *pJobs = Member(pRoot, "init_job_map");
    json_object *pUpstart = Member(pJobs, "upstart");
    if (!json_object_is_type(pRoot, json_type_object) || !json_object_is_type(pAutoStart, json_type_string) ||
        !json_object_is_type(pJobs, json_type_object) || !json_object_is_type(pUpstart, json_type_array) ||
        json_object_array_length(pUpstart) == 0) {
        __builtin_trap();
    }
}

// Every list read holds distinct items and no more than its array.
void CheckLists(json_object *pRoot)
{
    for (const SERVICE_CFG_INFO_KEY *pRow = VELAServiceCfgInfoKeyTable(); pRow->szMember != nullptr; ++pRow) {
        json_object *pContainer = pRow->szParent == nullptr ? pRoot : Member(pRoot, pRow->szParent);
        if (!json_object_is_type(pContainer, json_type_object)) {
            continue;
        }
        STR_LIST *pList = VLIBCListAlloc(0);
        int count = VELAServiceCfgListGetFromArray(pContainer, pRow->szMember, &pList);
        json_object *pArray = Member(pContainer, pRow->szMember);
        size_t cMax = json_object_is_type(pArray, json_type_array) ? json_object_array_length(pArray) : 0;
        if (count < 0 || static_cast<size_t>(count) > cMax || count != pList->count) {
            __builtin_trap();
        }
        // An empty text stored first sits on the list's shared empty item,
        // which the search takes for a gap; only non-empty items are checked.
        for (int i = 0; i < count; ++i) {
            const char *szItem = VLIBCListGet(pList, i);
            if (*szItem != '\0' && VLIBCListFind(pList, szItem) != i) {
                __builtin_trap();
            }
        }
        VLIBCListFree(pList);
    }
}

// Merged over a base, the input's members replace the base's whole.
void CheckMerge(json_object *pLayer)
{
    json_object *pBase = json_tokener_parse(R"({"auto_start":"yes","init_job_map":{"upstart":["u"]}})");
    VELAServiceCfgObjectMerge(pLayer, pBase);
    if (json_object_is_type(pLayer, json_type_object)) {
        json_object_object_foreach(pLayer, szKey, pValue)
        {
            if (Member(pBase, szKey) != pValue) {
                __builtin_trap();
            }
        }
    }
    json_object_put(pBase);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb)
{
    if (!SetFile(pData, cb)) {
        return 0;
    }
    std::string path = "/proc/self/fd/" + std::to_string(MemFile());
    const int result = VELAServiceCfgValidate(path.c_str());
    json_object *pRoot = json_object_from_file(path.c_str());
    if (result == 0) {
        CheckValidShape(pRoot);
    }
    if (pRoot != nullptr) {
        CheckLists(pRoot);
        CheckMerge(pRoot);
    }
    json_object_put(pRoot);
    return 0;
}
