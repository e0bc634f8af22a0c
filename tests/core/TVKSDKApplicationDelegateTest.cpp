// The launch: the SDK's resources come from inside the library, settings go over them before
// launch, and resources it cannot use make the launch fail with a reason instead of sending every
// request astray.
#include "quarra/TVKSDKApplicationDelegate.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/TVKSDKLimits.h"
#include "log/LDLog.h"
#include "quarra/Bundle.h"
#include "quarra/QuarraMobileSDK.h"
#include "quarra/TVKErrors.h"
#include "support/KeepingLogger.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

using test::KeepingLogger;

TVKSDKApplicationDelegate& delegate() {
    return TVKSDKApplicationDelegate::sharedInstance();
}

void expectConfigurationError(const ErrorPtr& error) {
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(TVKQuarraErrorDomain, TVKQuarraInvalidConfigurationErrorCode))
        << error->description();
}

TEST(TVKSDKApplicationDelegateTest, ResourcesAreCompiledInAndSettingsGoOverThemBeforeLaunch) {
    unsetenv("QUARRA_SDK_RESOURCES");
    const Bundle& sdk = Bundle::sdk();
    EXPECT_TRUE(sdk.resourcePath().empty());
    EXPECT_EQ(sdk.objectForInfoDictionaryKey(BundleShortVersionKey), QuarraMobileSDKVersionString);
    auto key = sdk.resourceData("rsa_public_key.der");
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->empty());
    EXPECT_FALSE(sdk.resourceData("missing.der"));

    const Json refused[] = {
        Json::array(),
        {{"com.tovik.Unknown", "x"}},
        {{"com.tovik.APIVersion", ""}},
        {{"com.tovik.QuarraUrl", 443}},
        {{TVKSDKThumbnailDiskCapacityKey, 0}},
        {{TVKSDKThumbnailDiskCapacityKey, "150MB"}},
    };
    for (const Json& settings : refused) {
        SCOPED_TRACE(settings.dump());
        expectConfigurationError(TVKSDKApplicationDelegate::setSDKSettings(settings));
    }
    EXPECT_EQ(jsonString(sdk.infoDictionary(), "com.tovik.APIVersion"), "1");
    EXPECT_FALSE(TVKSDKApplicationDelegate::setSDKSettings(
        {{"com.tovik.QuarraUrl", "sign-in.example.test:8443"},
         {"com.tovik.APIVersion", "2"},
         {TVKSDKThumbnailDiskCapacityKey, 1u << 20}}));
    EXPECT_EQ(jsonString(sdk.infoDictionary(), "com.tovik.QuarraUrl"), "sign-in.example.test:8443");
    EXPECT_EQ(jsonString(sdk.infoDictionary(), "com.tovik.APIVersion"), "2");

    EXPECT_TRUE(delegate().didFinishLaunchingWithOptions());
    EXPECT_FALSE(TVKSDKApplicationDelegate::launchError());
    // Read at launch already: a later change would take effect only in part.
    expectConfigurationError(
        TVKSDKApplicationDelegate::setSDKSettings({{"com.tovik.APIVersion", "3"}}));
}

// Each in a process of its own: the SDK's bundle is read once.
TEST(TVKSDKApplicationDelegateTest, AnUnreadableInfoInAResourceFolderFailsTheLaunch) {
    test::TempDir resources;
    test::writeFile(resources / "Info.json", "{ not JSON");
    setenv("QUARRA_SDK_RESOURCES", resources.path().c_str(), 1);
    EXPECT_FALSE(delegate().didFinishLaunchingWithOptions());
    ErrorPtr error = TVKSDKApplicationDelegate::launchError();
    expectConfigurationError(error);
    ASSERT_TRUE(error && error->underlyingError());
}

TEST(TVKSDKApplicationDelegateTest, AMissingAPIVersionFailsTheLaunch) {
    test::TempDir resources;
    test::writeFile(resources / "Info.json", R"({"com.tovik.QuarraUrl": "localhost"})");
    setenv("QUARRA_SDK_RESOURCES", resources.path().c_str(), 1);
    EXPECT_FALSE(delegate().didFinishLaunchingWithOptions());
    expectConfigurationError(TVKSDKApplicationDelegate::launchError());
    // Set now, the launch goes ahead.
    EXPECT_FALSE(TVKSDKApplicationDelegate::setSDKSettings({{"com.tovik.APIVersion", "1"}}));
    EXPECT_TRUE(delegate().didFinishLaunchingWithOptions());
    EXPECT_FALSE(TVKSDKApplicationDelegate::launchError());
}

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

// A limit the environment sets badly is refused by setSDKSettings and, read from the environment,
// replaced by its default with one log line that says so.
TEST(TVKSDKApplicationDelegateTest, ABadLimitIsRefusedOrLoggedOnceAndReplacedByItsDefault) {
    struct Case {
        const char* key;
        Json value;
        long long taken;
    };
    const Case cases[] = {
        {TVKSDKMaximumReplyLengthKey, -1, TVKSDKDefaultMaximumReplyLength},
        {TVKSDKRequestTimeLimitKey, -300, TVKSDKDefaultRequestTimeLimit},
        {TVKSDKMinimumReplySpeedKey, "fast", TVKSDKDefaultMinimumReplySpeed},
        {TVKSDKTransferStallLimitKey, 1.5, TVKSDKDefaultTransferStallLimit},
    };
    auto logger = std::make_shared<KeepingLogger>();
    LDLog::sharedInstance().addLogger(logger);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        expectConfigurationError(TVKSDKApplicationDelegate::setSDKSettings({{c.key, c.value}}));
        Bundle::sdk().addInfoValues({{c.key, c.value}});
        EXPECT_EQ(sdklimits::limit(c.key), c.taken);
        EXPECT_EQ(sdklimits::limit(c.key), c.taken);
    }
    const std::string text = logger->text();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(occurrences(text, c.key), 1u) << text;
        EXPECT_NE(text.find(c.value.dump() + "; " + std::to_string(c.taken) + " is taken instead"),
                  std::string::npos)
            << text;
    }
}

// 0 turns off the speed floor and the time in all, each of which another limit backs; the stall
// limit and the sizes have no such backing and take no 0.
TEST(TVKSDKApplicationDelegateTest, ZeroTurnsOffOnlyALimitThatAnotherBacks) {
    const std::pair<const char*, bool> cases[] = {
        {TVKSDKMinimumReplySpeedKey, true},      {TVKSDKRequestTimeLimitKey, true},
        {TVKSDKTransferStallLimitKey, false},    {TVKSDKMaximumReplyLengthKey, false},
        {TVKSDKThumbnailDiskCapacityKey, false},
    };
    for (const auto& [key, off] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(sdklimits::isValidLimit(key, Json(0)), off);
        EXPECT_EQ(sdklimits::isValidLimit(key, Json::parse("0")), off);
    }
}

}  // namespace
}  // namespace quarra
