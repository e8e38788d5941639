// The error catalogue: messages, names, the lookup rules and errorstr.
#include "vdb_errno.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

struct Lookup {
    int number;
    const char *message;
};

TEST(ErrorCatalogue, MessagesByNumber)
{
    // Worked examples of the reduction: 11001 gives (11001 - 1000) / 100 = 100, since integer
    // division drops the trailing 1, so the text is "Duplicate value"; 52300 gives 51300 / 100 =
    // 513.
    const Lookup cases[] = {
        {100, "Duplicate value"},
        {105, "Bad KELDAR Base file format or file not closed correctly"},
        {113, "Table is locked"},
        {153, "Catalog related error"},
        {201, "Record changed after delayed lock"},
        {215, "Illegal state"},
        {254, "Commit transaction has failed in the audit server"},
        {313, "Query time out error"},
        {402, "Configuration error detected"},
        {505, "No server specified in tabledef6.1 or server cannot be started"},
        {540, "Database logon denied, please contact your system administrator"},
        {609, "Error when updating reference counter"},
        {700, "Error when setting locale"},
        // Range markers are stored before the row of the same number.
        {600, "E_VDB_REFERENCE_START"},
        {649, "E_VDB_REFERENCE_END"},
        {850, "E_VDB_FATAL_START"},
        {899, "E_VDB_FATAL_END"},
        // Above 1000 the number looked up is (n - 1000) / 100.
        {1000 + 100 * 100 + 1, "Duplicate value"},
        {1000 + 100 * 513, "Data dictionary not found"},
    };
    for (const Lookup &c : cases)
        EXPECT_STREQ(vdberrorstr(c.number), c.message) << c.number;
}

// Numbers without a catalogue row fall back to "vdb_errno " plus the value last set by vdb_error,
// so these checks only hold after the vdb_error(4711) call. Zero gives an empty string instead of
// the fallback.
TEST(ErrorCatalogue, FallbackNamesCurrentErrno)
{
    EXPECT_STREQ(vdberrorstr(0), "");
    vdb_error(4711);
    EXPECT_EQ(vdb_get_vdb_errno(), 4711);
    EXPECT_EQ(std::string(vdberrorstr(999)), "vdb_errno 4711");
    // 1505 reduces to 5, which has no row.
    EXPECT_EQ(std::string(vdberrorstr(1505)), "vdb_errno 4711");
    // 1000 is not above 1000, so it is looked up as 1000 itself, which has no row.
    EXPECT_EQ(std::string(vdberrorstr(1000)), "vdb_errno 4711");
    for (int gap : {115, 118, 200, 211, 299, 515, 603, 1000})
        EXPECT_EQ(std::string(vdberrorstr(gap)), "vdb_errno 4711") << gap;
    // Resets the shared error number so later cases do not see 4711.
    vdb_error(0);
}

TEST(ErrorCatalogue, NamesMatchConstants)
{
    EXPECT_EQ(E_VDB_DUPL, 100);
    EXPECT_EQ(E_VDB_NOT_IN_RANGE, 205);
    EXPECT_EQ(E_VDB_REFERENCE, E_VDB_REFERENCE_START);
    EXPECT_EQ(E_VDB_TRANS_ABORTED, 850);
    EXPECT_STREQ(vdberrorname(E_VDB_NO_DD), "E_VDB_NO_DD");
    EXPECT_STREQ(vdberrorname(E_VDB_LOGON_DENIED), "E_VDB_LOGON_DENIED");
    EXPECT_STREQ(vdberrorname(600), "E_VDB_REFERENCE_START");
    // Numbers without a name give a null pointer, not an empty string.
    EXPECT_EQ(vdberrorname(0), nullptr);
    EXPECT_EQ(vdberrorname(999), nullptr);
}

// errorstr must return the strerror text without changing errno, checked for both zero and ENOENT.
// errno is cleared at the end for later cases.
TEST(ErrorCatalogue, ErrorstrKeepsErrno)
{
    errno = 0;
    std::string zero = errorstr();
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(zero, std::strerror(0));
    errno = ENOENT;
    EXPECT_STREQ(errorstr(), std::strerror(ENOENT));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
}

} // namespace
