// The table of waits in the code is the one the README gives hosts.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/TVKSDKLimits.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

std::string readmeRow(const sdklimits::Wait& w) {
    char value[32];
    // %g drops trailing zeros, so a value of 30 with unit "s" prints as "30 s" and 0.5 prints as
    // "0.5".
    std::snprintf(value, sizeof value, "%g %s", w.value, w.unit);
    // rfind("com.", 0) is 0, and so false, only when the setting starts with "com.": such settings
    // are double-quoted, others get backticks, and a null setting reads "none".
    std::string setting = !w.setting ? "none"
                          : std::string(w.setting).rfind("com.", 0)
                              ? "`" + std::string(w.setting) + "`"
                              : "\"" + std::string(w.setting) + "\"";
    if (w.off)
        setting += " (0: off)";
    return std::string("| ") + w.name + " | " + w.start + " | " + w.reset + " | " + w.end + " | " +
           value + " | " + setting + " | " + w.error + " |\n";
}

TEST(TVKSDKLimitsTest, TheReadmesTableOfWaitsIsTheCodes) {
    const std::string readme = test::readFile(QUARRA_README);
    std::string table;
    for (const sdklimits::Wait& w : sdklimits::waits())
        table += readmeRow(w);
    // The rows must follow the seven-column separator row directly and end at an empty line, so an
    // extra, missing or reordered row fails.
    EXPECT_NE(readme.find("|---|---|---|---|---|---|---|\n" + table + "\n"), std::string::npos)
        << "the README's table should read:\n"
        << table;
}

}  // namespace
}  // namespace quarra
