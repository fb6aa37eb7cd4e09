// An owner for a string list that the updater obtains and must release on
// every path; operations that may grow the list get its address.
#pragma once

#include "core/vlibc_list.h"

class UPDTListOwner {
public:
    explicit UPDTListOwner(int cbSize = 0) : pList_(VLIBCListAlloc(cbSize)) {}
    ~UPDTListOwner() { VLIBCListFree(pList_); }
    UPDTListOwner(const UPDTListOwner &) = delete;
    UPDTListOwner &operator=(const UPDTListOwner &) = delete;

    explicit operator bool() const { return pList_ != nullptr; }
    STR_LIST *get() const { return pList_; }
    STR_LIST **address() { return &pList_; }
    int count() const { return pList_ != nullptr ? pList_->count : 0; }

private:
    STR_LIST *pList_;
};
