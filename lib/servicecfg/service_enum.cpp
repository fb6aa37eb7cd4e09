#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "servicecfg/servicecfg_internal.h"

namespace {
constexpr const char kSourceName[] = "service_enum";
constexpr int kListSize = 512;
constexpr size_t kCfgEndingLength = 4;  // ".cfg"

// The service of a base-layer path: its file name without ".cfg".
std::string_view ServiceOfPath(std::string_view path)
{
    std::string_view name = path.substr(path.rfind('/') + 1);
    return name.substr(0, name.size() >= kCfgEndingLength ? name.size() - kCfgEndingLength : 0);
}
}  // namespace

int VELAServiceEnum(STR_LIST **ppList)
{
    if (ppList == nullptr || *ppList == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    vela::UniqueList paths(kListSize);
    if (!paths || VELAServiceCfgEnum(paths.address()) != 0) {
        return -1;
    }
    for (int i = 0; i < paths.count(); ++i) {
        // A file name is at most NAME_MAX bytes, so the name always fits.
        char szName[NAME_MAX + 1] = {};
        std::string_view service = ServiceOfPath(VLIBCListGet(paths.get(), i));
        service.copy(szName, sizeof(szName) - 1);
        if (VLIBCListAppend(ppList, szName) < 0) {
            return -1;
        }
    }
    return 0;
}
