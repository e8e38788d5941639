// A product root laid out by tools/mkroot, with the driver vdbdrv of this
// build in it, in a fresh temporary directory: <base>/root is the root, and
// whatever a case keeps beside it (traces, logs) goes into <base>. The whole
// directory goes when the fixture does. Also the environment a child process
// of such a root starts from, and the small dictionary of the test tables
// the client cases write rows into.
#pragma once

#include "../al_1/product_root_fixture.h"

#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace driverroot {

// Runs tools/mkroot for root; packages are its further words (the packages
// whose dictionaries it generates). true when it succeeded.
inline bool mkroot(const std::string &root, const std::string &packages = "")
{
    std::string cmd = "VDB_BUILD_DIR=" + std::string(VDB_BIN_DIR) + "/.. " + VDB_SOURCE_DIR + "/tools/mkroot " +
                      root + (packages.empty() ? "" : " " + packages) + " >/dev/null";
    return std::system(cmd.c_str()) == 0;
}

struct DriverRoot {
    std::string base;
    std::string root;

    // prefix names the temporary directory, so that a root left behind by a
    // crashed case tells which test made it.
    explicit DriverRoot(const char *prefix = "vdbroot", const std::string &packages = "")
    {
        std::string name = std::string("/tmp/") + prefix + "_XXXXXX";
        if (mkdtemp(name.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        base = name;
        root = base + "/root";
        if (!mkroot(root, packages))
            throw std::runtime_error("mkroot failed");
    }
    ~DriverRoot()
    {
        std::error_code ignored;
        fixture::fs::remove_all(base, ignored);
    }
    DriverRoot(const DriverRoot &) = delete;
    DriverRoot &operator=(const DriverRoot &) = delete;

    std::string database() const { return root + "/data/visam.db"; }

    void write(const std::string &relative, const std::string &content) const
    {
        fixture::write_file(root + "/" + relative, content);
    }

    // In a child: the product environment of this root only, as user ptuser.
    void enter() const
    {
        for (const char *v : fixture::PRODUCT_VARIABLES)
            unsetenv(v);
        setenv("VSE", root.c_str(), 1);
        setenv("USER", "ptuser", 1);
        setenv("LOGNAME", "ptuser", 1);
    }

    // The domains of the test tables: pt.long and the 10-character pt.str10.
    void write_test_domains() const
    {
        write("dd/dpt.pd/dpt.pd", "D\n:NAME:pt.long\n:TYPE:l\n"
                                  "D\n:NAME:pt.str10\n:TYPE:s\n:CLEN:10\n");
    }

    // A test table of package ptabc: the long key "fld000" and the
    // 10-character "name", then the further fields and indexes given as
    // dictionary lines.
    void write_test_table(const std::string &table, const std::string &fields = "",
                          const std::string &indexes = "") const
    {
        write("dd/dptabc/d" + table, ":RELE:6.1\n:DESC:test table\n"
                                     "F\n:NAME:" + table + ".fld000\n:DOMA:pt.long\n"
                                     "F\n:NAME:" + table + ".name\n:DOMA:pt.str10\n" +
                                         fields + "I\n:IDNO:1\n:KEYF:" + table + ".fld000\n" + indexes);
    }
};

} // namespace driverroot
