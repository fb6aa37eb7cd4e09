/*
 * Tests VLIBCListFind and VLIBCListBSearch. Find scans in order in an unsorted list, searches
 * binary in a LIST_SORT_CASE list, and refuses a LIST_SORT_NOCASE list with ERR_BAD_PARAMETERS.
 * Not finding a text answers -1 without touching the error record. BSearch answers the index of a
 * match or the complement of the insertion point.
 */
#include <gtest/gtest.h>

#include "core/list_support.h"
#include "core/vlibc.h"

namespace {

using vela::UniqueList;

TEST(ListFind, UnsortedScansInOrder)
{
    UniqueList list;
    for (const char *sz : {"b", "a", "b"}) {
        ASSERT_GE(VLIBCListAppend(list.address(), sz), 0);
    }
    // Among duplicates the scan answers the first, index 0 rather than 2.
    EXPECT_EQ(0, VLIBCListFind(list.get(), "b"));
    EXPECT_EQ(1, VLIBCListFind(list.get(), "a"));
    // Not found is no failure: the record keeps what it had.
    VLIBCErrorSet(ERR_WRITE_FAILED, "earlier", 3);
    EXPECT_EQ(-1, VLIBCListFind(list.get(), "c"));
    // Comparison is by bytes, so case matters.
    EXPECT_EQ(-1, VLIBCListFind(list.get(), "B"));
    EXPECT_EQ(ERR_WRITE_FAILED, VLIBCErrorGetCode());
}

TEST(ListFind, SortedSearchesBinary)
{
    UniqueList list;
    // Set before the appends, so each append places its text in order: a, d, m, t, x.
    list->sortMode = LIST_SORT_CASE;
    for (const char *sz : {"m", "d", "t", "a", "x"}) {
        ASSERT_GE(VLIBCListAppend(list.address(), sz), 0);
    }
    EXPECT_EQ(0, VLIBCListFind(list.get(), "a"));
    EXPECT_EQ(2, VLIBCListFind(list.get(), "m"));
    EXPECT_EQ(4, VLIBCListFind(list.get(), "x"));
    EXPECT_EQ(-1, VLIBCListFind(list.get(), "n"));
}

TEST(ListFind, Refusals)
{
    UniqueList list;
    EXPECT_EQ(-1, VLIBCListFind(nullptr, "a"));
    EXPECT_EQ(-1, VLIBCListFind(list.get(), nullptr));
    list->sortMode = LIST_SORT_NOCASE;
    ASSERT_GE(VLIBCListAppend(list.address(), "a"), 0);
    // Clears the record so the code checked below comes from this call only.
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(-1, VLIBCListFind(list.get(), "a"));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
    EXPECT_STREQ("list_find", VLIBCErrorGetFile());
}

TEST(ListBSearch, ReturnsIndexOrComplementOfInsertionPoint)
{
    UniqueList list;
    // An empty range (-1, 0) finds nothing and answers ~0, insertion at index 0, which equals -1.
    EXPECT_EQ(-1, VLIBCListBSearch(list.get(), -1, 0, "x", 0));
    for (const char *sz : {"b", "d", "f"}) {
        ASSERT_GE(VLIBCListAppend(list.address(), sz), 0);
    }
    struct Case {
        const char *text;
        int result;
    } cases[] = {{"a", ~0}, {"b", 0}, {"c", ~1}, {"d", 1}, {"e", ~2}, {"f", 2}, {"g", ~3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.result, VLIBCListBSearch(list.get(), 2, 0, c.text, 0));
        // The last argument 1 selects the case-insensitive comparison. For plain lower-case
        // letters it agrees with the byte comparison.
        EXPECT_EQ(c.result, VLIBCListBSearch(list.get(), 2, 0, c.text, 1));
    }
    // Case-insensitive: B equals b; a failing comparison (invalid UTF-8)
    // answers the current insertion point.
    EXPECT_EQ(0, VLIBCListBSearch(list.get(), 2, 0, "B", 1));
    EXPECT_EQ(~0, VLIBCListBSearch(list.get(), 2, 0, "\xFF", 1));
}

}  // namespace
