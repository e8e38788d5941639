// Report lines and error names of the test driver.
#include "pt.h"
#include "vdb_errno.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

// Each test gets a fresh temporary file as sOutFp, with both print options off and vdb_errno
// cleared, so a test turns on only the option it checks.
class ReportLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        sOutFp = std::tmpfile();
        ASSERT_NE(sOutFp, nullptr);
        pt_option_print_all = pt_option_print_err = 0;
        vdb_errno = 0;
    }
    void TearDown() override
    {
        std::fclose(sOutFp);
        sOutFp = nullptr;
    }
    std::string written()
    {
        std::string s;
        // Rewinding first makes written() return everything written since SetUp, wherever the file
        // position was left.
        std::rewind(sOutFp);
        for (int ch; (ch = std::fgetc(sOutFp)) != EOF;)
            s += static_cast<char>(ch);
        return s;
    }
    char name_[16] = "ptabc001";
    // Only the name is set here; the lines checked below use the table only for their "name:"
    // prefix.
    TestTable table_{name_, nullptr, nullptr, nullptr, 0};
};

TEST_F(ReportLine, ErrorOfATableIsNamedAndCleared)
{
    pt_option_print_err = 1;
    vdb_errno = E_VDB_DUPL;
    // With print_err on and an error pending, pt_print writes "table:action e NAME", returns -1
    // and resets vdb_errno to 0.
    EXPECT_EQ(pt_print(&table_, "Insert"), -1);
    EXPECT_EQ(vdb_errno, 0);
    EXPECT_EQ(written(), "ptabc001:Insert e E_VDB_DUPL\n");
}

TEST_F(ReportLine, ActionHeaderKeepsAPendingError)
{
    pt_option_print_err = 1;
    vdb_errno = E_VDB_LOCKED;
    // A null table makes the text an action header: "Action: " plus the text, return 0, and the
    // pending error is kept for a later line.
    EXPECT_EQ(pt_print(nullptr, "insert"), 0);
    EXPECT_EQ(vdb_errno, E_VDB_LOCKED);
    EXPECT_EQ(written(), "Action: insert\n");
}

TEST_F(ReportLine, PrintAllWritesTheActionAndClears)
{
    pt_option_print_all = 1;
    vdb_errno = 0;
    EXPECT_EQ(pt_print(&table_, "Open Table"), 0);
    EXPECT_EQ(written(), "ptabc001:Open Table\n");
}

TEST_F(ReportLine, NothingRequestedWritesNothing)
{
    vdb_errno = E_VDB_DUPL;
    // With both options off nothing is written and vdb_errno is left as it was, even with an error
    // pending.
    EXPECT_EQ(pt_print(&table_, "Insert"), 0);
    EXPECT_EQ(vdb_errno, E_VDB_DUPL);
    EXPECT_EQ(written(), "");
}

TEST(ErrorName, NamedNumbersAndTheRest)
{
    struct Case {
        int number;
        const char *name;
    } const cases[] = {
        {100, "E_VDB_DUPL"},      {103, "E_VDB_BADKEY"},        {106, "E_VDB_NOTEXCL"},
        {110, "E_VDB_ENDFILE"},   {113, "E_VDB_FLOCKED"},       {201, "E_VDB_ROW_CHANGED"},
        {205, "E_VDB_NOT_IN_RANGE"}, {208, "E_VDB_NO_PERMISSION"}, {501, "E_VDB_MEMORY"},
        {510, "E_VDB_DB_NOT_ON"}, {512, "E_VDB_DD_CORRUPT"},    {513, "E_VDB_NO_DD"},
        // Catalogue numbers outside the reported set appear as numbers.
        {104, "104"}, {109, "109"}, {209, "209"}, {511, "511"}, {520, "520"},
        {600, "600"}, {0, "0"},     {-1, "-1"},   {99999, "99999"},
    };
    // Listed numbers map to their names; any other value, including 0 and negatives, comes back as
    // its decimal text.
    for (const Case &c : cases)
        EXPECT_STREQ(get_vdb_err(c.number), c.name) << c.number;
}

} // namespace
