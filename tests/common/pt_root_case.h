// A case that runs the built programs against a product root of its own:
// tools/mkroot lays it out as <temporary directory>/root, the programs start
// from the environment below, and what they stored in the tables of the
// performance test is read back from the root's database.
#pragma once

#include "../../bench/pt_rows.h"
#include "../e2e/run_process.h"
#include "driver_root.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

class PtRootCase : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path.empty());
        root_ = dir_.path + "/root";
        ASSERT_TRUE(driverroot::mkroot(root_));
    }

    std::vector<std::string> env() const { return {"VSE=" + root_, "USER=ptuser", "PATH=/usr/bin:/bin"}; }

    // The tables of layouts_ as stored, in that order.
    std::vector<ptrows::TableCheck> stored() const
    {
        std::vector<ptrows::TableCheck> checks;
        sqlite3 *db = nullptr;
        std::string path = ptrows::database_of(root_);
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
        for (const auto &layout : layouts_) {
            ptrows::TableCheck check;
            std::string why;
            EXPECT_EQ(ptrows::check_table(db, layout, 0, check, why), 0) << why;
            checks.push_back(check);
        }
        sqlite3_close(db);
        return checks;
    }

    TempDir dir_;
    std::string root_;
    std::vector<ptrows::RowLayout> layouts_;
};
