/*
 * Tests the process-wide main bundle and standalone bundles built from a resource folder. The main
 * bundle's info merges the folder's Info.json with values passed to setMainBundle or taken from
 * the environment, and its identifier names the host's data folder under the sandbox. Once a
 * process has asked for the main bundle, its host is fixed, so the environment case runs in a
 * child process. Localized strings are looked up in JSON tables, with a language subfolder chosen
 * by $LANG laid over the base table.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "quarra/Bundle.h"
#include "platform/Directories.h"
#include "support/TestSupport.h"

using namespace quarra;
using namespace quarra::test;

TEST(BundleTest, HostSetByCallHasIdentifierInfoAndDirectoriesUnderDataHome) {
    TempDir resources;
    writeFile(resources / "Info.json", R"({"CFBundleShortVersionString": "2.1", "a": 1})");
    Bundle::setMainBundle("com.example.notes", {{"a", 2}}, resources.path());
    EXPECT_EQ(Bundle::main().bundleIdentifier(), "com.example.notes");
    EXPECT_EQ(Bundle::main().objectForInfoDictionaryKey("a"), 2);  // the call wins over Info.json
    EXPECT_EQ(Bundle::main().objectForInfoDictionaryKey("CFBundleShortVersionString"), "2.1");
    // Info.json names no identifier here, yet the identifier key reads back the one given by call.
    EXPECT_EQ(Bundle::main().objectForInfoDictionaryKey(BundleIdentifierKey), "com.example.notes");
    EXPECT_TRUE(Bundle::main().objectForInfoDictionaryKey("missing").is_null());

    // The data folder takes the identifier as its name; Application Support sits directly inside
    // it and Documents is named beneath it.
    const auto host = sandbox() / "data" / "com.example.notes";
    EXPECT_EQ(hostDataDirectory(), host);
    EXPECT_EQ(applicationSupportDirectory().parent_path(), host);
    EXPECT_EQ(documentsDirectory(), host / "Documents");
}

// The host is taken from the environment once, when the process first asks for it, and this
// process's earlier tests have set one by call; the check runs in a process of its own.
TEST(BundleTest, HostComesFromTheEnvironmentWhenNotSetByCall) {
    expectEachPassesInAProcessOfItsOwn({"BundleHost.HostComesFromTheEnvironmentWhenNotSetByCall"},
                                       "QUARRA_BUNDLEHOST");
}

TEST(BundleHost, HostComesFromTheEnvironmentWhenNotSetByCall) {
    // Outside the child started with QUARRA_BUNDLEHOST the body is skipped, since this process's
    // main bundle is already set.
    if (!runsAsHost("QUARRA_BUNDLEHOST"))
        GTEST_SKIP() << hostOnly("BundleTest.HostComesFromTheEnvironmentWhenNotSetByCall");
    TempDir resources;
    writeFile(resources / "Info.json", R"({"CFBundleIdentifier": "from.file", "b": "file"})");
    // Both variables are set before this process's first Bundle::main() call, since the host is
    // read from the environment only then.
    setenv("QUARRA_HOST_RESOURCES", resources.path().c_str(), 1);
    setenv("QUARRA_HOST_INFO", R"({"b": "env"})", 1);
    EXPECT_EQ(Bundle::main().bundleIdentifier(), "from.file");
    // The file gives the identifier, and the environment's info overrides the file's "b".
    EXPECT_EQ(Bundle::main().objectForInfoDictionaryKey("b"), "env");
}

TEST(BundleTest, IdentifierThatIsNoFolderNameIsRefused) {
    // An empty name, a parent reference and a name holding a separator each fail to name one
    // folder under the data folder.
    for (const char* bad : {"", "..", "a/b"}) {
        EXPECT_THROW(Bundle::setMainBundle(bad), std::invalid_argument) << bad;
    }
}

TEST(BundleTest, LocalizedStringUsesTableThenDefaultThenKey) {
    TempDir resources;
    writeFile(resources / "Localizable.strings.json", R"({"Continue": "Weiter", "Bad": 5})");
    writeFile(resources / "Other.strings.json", "not json");
    Bundle bundle(resources.path(), "b");
    EXPECT_EQ(bundle.localizedString("Continue"), "Weiter");
    EXPECT_EQ(bundle.localizedString("Missing"), "Missing");
    EXPECT_EQ(bundle.localizedString("Missing", "Fallback"), "Fallback");
    EXPECT_EQ(bundle.localizedString("Bad"), "Bad");  // non-text entry is ignored
    // The Other table is not JSON, so it yields no entry, and an empty default gives way to the
    // key.
    EXPECT_EQ(bundle.localizedString("Continue", "", "Other"), "Continue");

    // A translation for $LANG's language overrides the base table entry by entry.
    std::filesystem::create_directory(resources / "fr");
    writeFile(resources / "fr" / "Localizable.strings.json", R"({"Continue": "Continuer"})");
    writeFile(resources / "Localizable.strings.json", R"({"Continue": "Weiter", "Back": "Back!"})");
    setenv("LANG", "fr_FR.UTF-8", 1);
    Bundle french(resources.path(), "b");
    EXPECT_EQ(french.localizedString("Continue"), "Continuer");
    // French has no "Back" entry, so the base table's value comes through.
    EXPECT_EQ(french.localizedString("Back"), "Back!");
    setenv("LANG", "C.UTF-8", 1);
    // Under the C locale no language folder applies, so the base table's entry is read again.
    EXPECT_EQ(Bundle(resources.path(), "b").localizedString("Continue"), "Weiter");
}

TEST(BundleTest, SdkBundleNamesItselfAndItsServerSettings) {
    Bundle& sdk = Bundle::sdk();
    EXPECT_FALSE(sdk.bundleIdentifier().empty());
    EXPECT_TRUE(sdk.objectForInfoDictionaryKey("com.tovik.APIVersion").is_string());
    EXPECT_TRUE(sdk.objectForInfoDictionaryKey("com.tovik.QuarraUrl").is_string());
    EXPECT_TRUE(sdk.objectForInfoDictionaryKey(BundleShortVersionKey).is_string());
}
