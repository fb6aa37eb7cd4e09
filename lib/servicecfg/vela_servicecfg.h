// Layered JSON configuration of the appliance's services: a base file per
// service, an override layer and a run-time layer merged over it member by
// member, the queries built on the merged view, and atomic writing of a
// layer.
#pragma once

#include <cstdint>

#include "core/vlibc_list.h"

struct json_object;

// The layers, lowest first; the merged view takes each top-level member
// from the highest layer that has it.
enum SERVICE_CFG_TYPE : int32_t {
    SERVICE_CFG_TYPE_BASE = 0,
    SERVICE_CFG_TYPE_OVERRIDE = 1,
    SERVICE_CFG_TYPE_RUN = 2,
};

inline constexpr const char SZD_SERVICE_CFG_BASE[] = "/usr/vela/etc/velaservice.d";
inline constexpr const char SZD_SERVICE_CFG_ERROR[] = "/usr/vela/etc/velaservice.d/error";

// One rule of the base-layer validation: the member szKey of the top-level
// member szParent (NULL: of the top level) must have the json-c type `type`.
struct SERVICE_CFG_RULE {
    const char *szKey;
    const char *szParent;
    int32_t type;
    int32_t optional;
};

// Key bits of the lists a service names.
enum : int32_t {
    SERVICE_CFG_KEY_VOLUME = 1,
    SERVICE_CFG_KEY_SHARE = 2,
    SERVICE_CFG_KEY_UPSTART = 4,
    SERVICE_CFG_KEY_SYSV = 8,
    SERVICE_CFG_KEY_REQUIRED_SERVICE = 16,
    SERVICE_CFG_KEY_CONFLICT_SERVICE = 32,
    SERVICE_CFG_KEY_FIREWALL_SECTION = 64,
    SERVICE_CFG_KEY_CUSTOM = 128,
    SERVICE_CFG_KEY_REQUEST_SERVICE = 256,
};

// One list a service names: the array szMember of the top-level object
// szParent (NULL: at the top level), replaced in layer `layer`.
struct SERVICE_CFG_INFO_KEY {
    int32_t keyBit;
    const char *szMember;
    const char *szParent;
    SERVICE_CFG_TYPE layer;
};

// Prints the file of layer `type` of service szServ into szPath. 0, or -1.
int VELAServiceCfgConfigPathGet(SERVICE_CFG_TYPE type, const char *szServ, char *szPath, int cbPath);
// One layer's root object (the caller puts it), or NULL.
json_object *VELAServiceCfgRootObjectGetByType(const char *szServ, SERVICE_CFG_TYPE type);
// The merged view of the three layers (the caller puts it), or NULL.
json_object *VELAServiceCfgRootObjectGet(const char *szServ);
// Puts every top-level member of pSrc into pDst in place of its namesake.
void VELAServiceCfgObjectMerge(json_object *pSrc, json_object *pDst);
// 0 when the base-layer file szPath passes the rules, -1 otherwise.
int VELAServiceCfgValidate(const char *szPath);
// Replaces szPath by pObj as a whole, or leaves it as it was. 0, or -1.
int VELAServiceCfgRootObjectWrite(const char *szPath, json_object *pObj);
// Writes pObj as layer `type` of service szServ. 0, or -1.
int VELAServiceCfgRootObjectSet(const char *szServ, json_object *pObj, SERVICE_CFG_TYPE type);

// Appends the path of every valid base-layer file; invalid ones are moved
// into the error directory. 0, or -1.
int VELAServiceCfgEnum(STR_LIST **ppList);
// Appends the name of every service with a valid base-layer file. 0, or -1.
int VELAServiceEnum(STR_LIST **ppList);
// The list-key table, ended by a row whose szMember is NULL.
const SERVICE_CFG_INFO_KEY *VELAServiceCfgInfoKeyTable();
// Appends the distinct strings of the array member szKey of pObj. The
// list's item count, 0 when there is no such array, -1 on failure.
int VELAServiceCfgListGetFromArray(json_object *pObj, const char *szKey, STR_LIST **ppList);
// Appends the distinct strings of list keyBit of the merged view. 0, or -1.
int VELAServiceCfgConfigInfoGet(const char *szServ, int32_t keyBit, STR_LIST **ppList);
// Replaces list keyBit of service szServ by pList (NULL or empty: removes
// it) in the layer the key names. 0, or -1.
int VELAServiceCfgConfigInfoSet(const char *szServ, int32_t keyBit, STR_LIST *pList);
// Copies the top-level string szKey of the merged view into szValue (cut to
// fit). 1 when copied, 0 when missing, -1 on failure.
int VELAServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szValue, int cbValue);
// 1 when the service's "is_package" is "yes", else 0.
int VELAServiceIsPackage(const char *szService);
